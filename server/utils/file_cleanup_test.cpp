/*
 * Checks which upload files and rows survive a dropped URL, and which upload URLs a caller may
 * store in a field. The tests run real calls against a StoreFixture, which supplies the database
 * and an uploads directory, then look at the disk, the rows, the response and the log. LogScope
 * diverts the log into memory for the length of a test. The last test ties database and disk
 * together: names come out of a transaction, and their files are removed only if it succeeded.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <mutex>

#include "common/log.h"
#include "db/attachments_test_fixture.h"
#include "db/message_delete.h"
#include "db/record.h"
#include "db/schema.h"
#include "utils/file_cleanup.h"
#include "utils/upload_gate.h"

using namespace qirova;
using qirova::db::testing::StoreFixture;
using V = std::vector<std::string>;

namespace {
// Lines are joined without a separator, and has() looks for a substring of everything logged so
// far, so a match does not tell which call wrote it.
class Capture : public log::Writer {
 public:
  void write(std::string_view line) override {
    std::lock_guard lk(mu);
    text += line;
  }
  bool has(std::string_view s) {
    std::lock_guard lk(mu);
    return text.find(s) != std::string::npos;
  }
  // Guards text, so a line logged from another thread cannot collide with a search.
  std::mutex mu;
  std::string text;
};

// Declare it before the fixture: locals are destroyed in reverse order, so what the fixture logs
// while closing still lands in cap. The destructor installs the stderr writer rather than the one
// that was set before, so scopes do not nest.
struct LogScope {
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  LogScope() { log::set_writer(cap); }
  ~LogScope() { log::set_writer(log::stderr_writer()); }
};
}  // namespace

TEST(FileCleanup, TargetsAndSingleFieldRules) {
  // The second a.png adds nothing, "../x" is dropped because it is not a plain name, and "b" has
  // no extension to replace, so the suffixes are appended to the whole name.
  EXPECT_EQ(utils::upload_file_targets({"a.png", "a.png", "../x", "b"}),
            (V{"a.png", "a_thumb.jpg", "a_preview.jpg", "b", "b_thumb.jpg", "b_preview.jpg"}));
  // The explicit length 3 keeps the NUL byte inside the name; built from the literal alone, the
  // string would end after "a".
  EXPECT_EQ(utils::upload_file_targets({"..", ".", "", "a/b.png", "a\\b.png", std::string("a\0b", 3)}), V{});
  // Only the last extension is cut: "x.tar.gz" becomes "x.tar" plus the suffix.
  EXPECT_EQ(utils::replace_ext("x.tar.gz", "_thumb.jpg"), "x.tar_thumb.jpg");

  EXPECT_TRUE(utils::sticker_thumbnail_allowed("/uploads/s.png", ""));
  EXPECT_TRUE(utils::sticker_thumbnail_allowed("/uploads/s.png", "/uploads/s.png"));
  EXPECT_TRUE(utils::sticker_thumbnail_allowed("/uploads/s.png", "/uploads/s_thumb.jpg"));
  // The only derived name accepted for s.png is s_thumb.jpg, so the thumbnail of t.png is refused.
  EXPECT_FALSE(utils::sticker_thumbnail_allowed("/uploads/s.png", "/uploads/t_thumb.jpg"));
  // The derived name matches here, but that rule holds only for addresses under /uploads/.
  EXPECT_FALSE(utils::sticker_thumbnail_allowed("https://x/s.png", "https://x/s_thumb.jpg"));

  // An upload path passes only when it equals the stored icon. Outside addresses and plain names
  // such as "shield" pass whatever was stored before.
  EXPECT_TRUE(utils::badge_icon_upload_allowed("/uploads/a.png", "/uploads/a.png"));
  EXPECT_TRUE(utils::badge_icon_upload_allowed("https://x/a.png", ""));
  EXPECT_TRUE(utils::badge_icon_upload_allowed("shield", "/uploads/a.png"));
  EXPECT_FALSE(utils::badge_icon_upload_allowed("/uploads/b.png", "/uploads/a.png"));
}

TEST(FileCleanup, RemovesOnlyOwnUnreferencedFilesWithTheirDerivatives) {
  LogScope logs;
  StoreFixture f("cleanup");
  auto& q = *f.db;
  const std::string dir = f.uploads.string();
  // Alice's old avatar, its derivatives, and a file outside the uploads directory.
  for (auto n : {"avatar_00000001_old.png", "avatar_00000001_old_thumb.jpg", "avatar_00000001_old_preview.jpg",
                 "avatar_00000002_shared.png", "avatar_00000002_shared_thumb.jpg", "banner_00000003.png",
                 "icon_deadbeef_srv.png", "msg_00000004.png", "avatar_00000005_bob.png"})
    f.file(n);
  std::filesystem::create_directories(f.dir / "outside");
  // Lies in f.dir, where the "../qiro.keep" URL below tries to reach; it must survive.
  std::ofstream(f.dir / "qiro.keep") << "x";
  f.upload("avatar_00000001_old.png", "alice", "avatar");
  f.upload("avatar_00000002_shared.png", "alice", "avatar");
  f.upload("banner_00000003.png", "alice", "banner");
  // The trailing 9 ties the row to a message. Owner and purpose match the drop below, so this
  // claim alone keeps the file.
  f.upload("msg_00000004.png", "alice", "msg", 9);
  f.upload("avatar_00000005_bob.png", "bob", "avatar");
  // Still referenced: by another user's avatar (in other case) and by a setting (the thumbnail).
  db::User other;
  other.id = "u2";
  other.username = "carol";
  other.avatar_url = "/uploads/AVATAR_00000002_SHARED.png";
  ASSERT_TRUE(db::insert(q, other));

  V avatar{"avatar"};
  // The first two drops name the same upload, once by its thumbnail and once by the original, so
  // the second meets files that may already be gone. The others each fail one condition, except
  // the icon: its empty owner accepts any uploader.
  utils::remove_dropped_uploads(q, dir, nullptr,
                                {utils::dropped("/uploads/avatar_00000001_old_thumb.jpg", "alice", avatar),
                                 utils::dropped("/uploads/avatar_00000001_old.png", "alice", avatar),
                                 utils::dropped("/uploads/avatar_00000002_shared.png", "alice", avatar),
                                 utils::dropped("/uploads/banner_00000003.png", "alice", avatar),
                                 utils::dropped("/uploads/msg_00000004.png", "alice", {"msg"}),
                                 utils::dropped("/uploads/avatar_00000005_bob.png", "alice", avatar),
                                 utils::dropped("/uploads/../qiro.keep", "", {"icon"}),
                                 utils::dropped("/uploads/icon_deadbeef_srv.png", "", {"icon"}),
                                 utils::dropped("https://cdn.example/a.png", "alice", avatar),
                                 utils::dropped("/builtin/avatar.png", "alice", avatar)});
  // All three files go, although neither URL mentioned the preview.
  EXPECT_FALSE(f.has_file("avatar_00000001_old.png"));
  EXPECT_FALSE(f.has_file("avatar_00000001_old_thumb.jpg"));
  EXPECT_FALSE(f.has_file("avatar_00000001_old_preview.jpg"));
  EXPECT_FALSE(f.has_file("icon_deadbeef_srv.png"));  // server-owned, generated name, no row
  // Each upload stays for its own reason: carol's avatar still shows the shared one, the banner
  // was stored for another purpose, the msg file belongs to a message, and the last one is bob's.
  for (auto n : {"avatar_00000002_shared.png", "avatar_00000002_shared_thumb.jpg", "banner_00000003.png",
                 "msg_00000004.png", "avatar_00000005_bob.png"})
    EXPECT_TRUE(f.has_file(n)) << n;
  EXPECT_TRUE(std::filesystem::exists(f.dir / "qiro.keep"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM uploads WHERE filename = 'avatar_00000001_old.png'"), 0);
  // Five rows were added and one was removed with its file; the icon never had a row.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM uploads"), 4);
  EXPECT_TRUE(logs.cap->has("[upload] keeping files the row cannot prove were its own"));
  EXPECT_TRUE(logs.cap->has("[upload] keeping files another row still shows"));
  EXPECT_FALSE(logs.cap->has("still present"));

  // A reference check that cannot run keeps everything.
  ASSERT_TRUE(q.exec_script("DROP TABLE users"));
  // The empty owner and the matching purpose let the file through the ownership check, and carol's
  // reference went with the table. Only the failing reference query is left to keep it.
  utils::remove_dropped_uploads(q, dir, nullptr, {utils::dropped("/uploads/avatar_00000002_shared.png", "", avatar)});
  EXPECT_TRUE(f.has_file("avatar_00000002_shared.png"));
  EXPECT_TRUE(logs.cap->has("[upload] reference check failed; keeping the files"));
}

TEST(UploadGate, PassesRejectsAndFails) {
  LogScope logs;
  StoreFixture f("gate");
  auto& q = *f.db;
  f.upload("avatar_00000001.png", "alice", "avatar");
  f.upload("avatar_00000002.png", "bob", "avatar");
  f.upload("msg_00000003.png", "alice", "msg", 4);
  V avatar{"avatar"};
  // Compares parsed JSON, so key order and spacing in the response do not matter.
  auto body = [](http::Ctx& c) { return boost::json::parse(c.res.body); };

  // The flag derivative picks the gate: the one that also accepts a thumbnail or preview of an
  // owned upload, or the strict one.
  struct Case {
    std::string new_url, old_url;
    bool derivative;
    bool pass;
  };
  // The same thumbnail URL appears twice, and only the derivative gate lets it pass. The unchanged
  // row is bob's file: alice may keep a value that is already stored, though she could not set it
  // anew, as a later row shows.
  for (const auto& c : std::vector<Case>{
           {"", "/uploads/avatar_00000001.png", false, true},
           {"/uploads/avatar_00000002.png", "/uploads/avatar_00000002.png", false, true},  // unchanged
           {"/uploads/avatar_00000001.png", "", false, true},
           {"/uploads/avatar_00000001_thumb.jpg", "", true, true},
           {"/uploads/avatar_00000001_thumb.jpg", "", false, false},
           {"/uploads/avatar_00000002.png", "", false, false},  // another user's
           {"/uploads/msg_00000003.png", "", false, false},     // claimed by a message
           {"https://cdn.example/x.png", "", false, false},
       }) {
    // A fresh context for each case, so a response written for an earlier one cannot satisfy the
    // checks.
    http::Ctx ctx;
    ctx.user_id = "alice";
    bool ok = c.derivative ? utils::require_owned_upload_or_derivative(ctx, q, "avatar_url", c.new_url, c.old_url,
                                                                      "alice", avatar)
                           : utils::require_owned_upload(ctx, q, "avatar_url", c.new_url, c.old_url, "alice", avatar);
    EXPECT_EQ(ok, c.pass) << c.new_url;
    if (!c.pass) {
      EXPECT_EQ(ctx.res.status, 400);
      EXPECT_EQ(body(ctx), boost::json::parse(R"({"error":{"code":"UPLOAD_NOT_OWNED","message":"The file was not )"
                                               R"(uploaded by you for this purpose","details":{"field":"avatar_url"}}})"));
    } else {
      // A passing gate leaves the response untouched, so the caller can still write its own.
      EXPECT_FALSE(ctx.res.written());
    }
  }
  // An "avatar" upload offered as a banner.
  http::Ctx banner;
  // Alice owns this file, so the purpose alone causes the refusal.
  EXPECT_FALSE(utils::require_owned_upload(banner, q, "banner_url", "/uploads/avatar_00000001.png", "", "alice",
                                           {"banner"}));
  EXPECT_EQ(banner.res.status, 400);

  // Empty and unchanged values never reach the lookup.
  int calls = 0;
  // This lookup fails whenever it is called, so a gate that passes cannot have asked it.
  utils::UploadLookup counting = [&](db::Querier&, std::string_view, std::string_view, const V&) -> Result<bool> {
    ++calls;
    return fail("database is locked");
  };
  http::Ctx quiet;
  EXPECT_TRUE(utils::gate_upload(quiet, q, counting, "value", "", "/uploads/a.png", "alice", avatar));
  EXPECT_TRUE(utils::gate_upload(quiet, q, counting, "value", "/uploads/a.png", "/uploads/a.png", "alice", avatar));
  EXPECT_EQ(calls, 0);
  http::Ctx broken;
  // A lookup that cannot answer refuses the value, but with 500 instead of 400: ownership is
  // unknown, not disproved. The database error text stays out of the response.
  EXPECT_FALSE(utils::gate_upload(broken, q, counting, "value", "/uploads/b.png", "", "alice", avatar));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(broken.res.status, 500);
  EXPECT_EQ(body(broken), boost::json::parse(R"({"error":{"code":"INTERNAL_ERROR","message":"Failed to verify the )"
                                             R"(uploaded file","details":{}}})"));
  EXPECT_TRUE(logs.cap->has("[upload] ownership lookup failed"));
  EXPECT_TRUE(logs.cap->has("[upload] rejected a file the caller does not own"));
}

// The deletion functions hand back names; files go only after the commit.
TEST(FileCleanup, MessageFilesGoOnlyAfterTheCommit) {
  StoreFixture f("commit-unlink");
  int64_t m = f.message("channel", "c1", "u");
  f.attachment(m, 0, "/uploads/msg_00000001.png", "/uploads/msg_00000001_thumb.jpg");
  f.file("msg_00000001.png");
  f.file("msg_00000001_thumb.jpg");
  std::vector<int64_t> ids{m};
  // Follows the order callers need: collect names inside the transaction, remove files once it has
  // returned success. With fail_after the rows are deleted first and the returned error then rolls
  // them back.
  auto run = [&](bool fail_after) {
    std::vector<std::string> names;
    auto st = f.db->transaction([&](db::Tx& tx) -> Status {
      auto r = db::delete_messages_with_attachments(tx, ids);
      if (!r) return fail(r.error());
      // Filled before the simulated failure, so names is not empty on that path either; the check
      // of st below is what spares the files.
      names = std::move(*r);
      if (fail_after) return fail("audit write failed");
      return {};
    });
    if (st) utils::remove_upload_files(f.uploads.string(), names);
    return bool(st);
  };
  // The failing run comes first because it must leave the message and its files in place for the
  // second run.
  EXPECT_FALSE(run(true));
  EXPECT_TRUE(f.has_file("msg_00000001.png"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_TRUE(run(false));
  EXPECT_FALSE(f.has_file("msg_00000001.png"));
  EXPECT_FALSE(f.has_file("msg_00000001_thumb.jpg"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages"), 0);
}
