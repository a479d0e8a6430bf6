// The members' sticker routes and the send-time sticker check, seen from outside.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "db/uploads.h"
#include "testutil/wait.h"

namespace qirova::packs {
namespace {
using namespace testfix;

// All tests in the suite share one live server, so its database and settings carry over from one
// test to the next. Tests therefore keep mostly to their own users, and those that change a
// setting put it back.
class StickerHttp : public ::testing::Test {
 protected:
  // Owned by the suite: created once before the first test and deleted after the last.
  static inline LiveServer* srv = nullptr;
  static inline std::string chan;
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    // The owner account creates the channel; the others hold the packs, so one test's personal
    // pack does not collide with another's.
    for (const char* u : {"alice", "bob", "carol", "dave", "erin", "fred", "gina"}) srv->user(u);
    chan = srv->channel("own", {{"name", "stickers"}, {"type", "text"}});
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static std::filesystem::path uploads() { return srv->server->data_dir() / "uploads"; }
  // A stored upload of `bytes` bytes for the user and purpose; its URL.
  static std::string upload(const std::string& user, const std::string& purpose, size_t bytes) {
    static std::atomic<int> n{0};
    char hex[9];
    // The counter gives each upload its own name, from 00001000 upwards. Eight hex digits and the
    // terminator fill the nine-byte buffer.
    std::snprintf(hex, sizeof hex, "%08x", 0x1000 + n++);
    std::string name = purpose + "_" + hex + "_s.png";
    std::filesystem::create_directories(uploads());
    // The stream closes at the end of the statement, so the file has its full size before a
    // request refers to it.
    std::ofstream(uploads() / name, std::ios::binary) << std::string(bytes, 'x');
    // Recording the owner and purpose is what lets the add route accept the file as the user's
    // own.
    must(db::record_upload(*srv->db, name, user, purpose));
    return "/uploads/" + name;
  }
  static void setting(const std::string& key, const std::string& value) {
    srv->setting(key, value);
  }
  static Reply add(const std::string& user, json::object body) {
    return srv->call("POST", "/api/stickers/personal/stickers", user, json::value(std::move(body)));
  }
  // Drops the nine characters of "/uploads/" to get the file name.
  static bool exists(const std::string& url) { return std::filesystem::exists(uploads() / url.substr(9)); }
};

// Follows one personal pack from creation to deletion and back. The steps depend on their order:
// the usage figures rest on the one accepted sticker, and the last create needs the pack to be
// gone.
TEST_F(StickerHttp, PersonalPackCreateAddAndDelete) {
  // Connected before the pack is created, so the update event cannot be missed.
  auto ws = srv->connect("alice");
  ASSERT_TRUE(ws);
  auto r = srv->call("POST", "/api/stickers/personal", "alice", json::object{});
  ASSERT_EQ(r.status, 201) << r.raw;
  // The pack's id is the user's id, which is why a user can have just one.
  EXPECT_EQ(r.at("pack").at("id").as_string(), "alice");
  EXPECT_EQ(r.at("pack").at("name").as_string(), "My Stickers");
  EXPECT_EQ(r.at("pack").at("visibility").as_string(), "personal");
  EXPECT_TRUE(r.at("stickers").as_array().empty());
  auto ev = LiveServer::until(*ws, "STICKER_PERSONAL_UPDATE");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("d").at("pack").at("id").as_string(), "alice");
  r = srv->call("POST", "/api/stickers/personal", "alice", json::object{});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(err_code(r), "ALREADY_EXISTS");
  EXPECT_EQ(err_message(r), "Personal pack already exists");

  // An unusual size, so that the same 1,234 can be recognised in the sticker's record and in the
  // usage total.
  const std::string url = upload("alice", "personal_sticker", 1234);
  r = add("alice", {{"name", " cat "}, {"file_url", url}});
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.at("sticker").at("size_bytes").as_int64(), 1234);
  EXPECT_EQ(r.at("sticker").at("name").as_string(), "cat");
  const std::string sid(r.at("sticker").at("id").as_string());
  // The add sends an update of its own, apart from the one for creating the pack.
  EXPECT_TRUE(LiveServer::until(*ws, "STICKER_PERSONAL_UPDATE"));

  // The file exists and has the right purpose, but it is recorded for bob, so ownership alone
  // causes the refusal.
  r = add("alice", {{"name", "dog"}, {"file_url", upload("bob", "personal_sticker", 10)}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_code(r), "UPLOAD_NOT_OWNED");
  EXPECT_EQ(r.error().at("details").at("field").as_string(), "file_url");
  // A name of spaces is empty once trimmed and counts as missing.
  r = add("alice", {{"name", "  "}, {"file_url", url}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_message(r), "name and file_url are required");

  // Another user's sticker cannot be changed; the owner's PATCH answers the row.
  EXPECT_EQ(srv->call("PATCH", "/api/stickers/personal/stickers/" + sid, "bob", json::object{{"name", "x"}}).status, 404);
  // The name is trimmed on update as it is on add.
  r = srv->call("PATCH", "/api/stickers/personal/stickers/" + sid, "alice", json::object{{"name", " tabby "}, {"position", 4}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("sticker").at("name").as_string(), "tabby");
  EXPECT_EQ(r.at("sticker").at("position").as_int64(), 4);

  auto usage = srv->call("GET", "/api/stickers/personal/usage", "alice");
  // The two refused adds left no trace in the total.
  EXPECT_EQ(usage.at("used_bytes").as_int64(), 1234);
  EXPECT_EQ(usage.at("sticker_count").as_int64(), 1);
  // The default quota of 50 MiB is 52,428,800 bytes.
  EXPECT_EQ(usage.at("quota_bytes").as_int64(), 50 << 20);

  // A second user listens, because a deletion tells the owner and other members through different
  // events.
  auto other = srv->connect("bob");
  ASSERT_TRUE(other);
  r = srv->call("DELETE", "/api/stickers/personal", "alice");
  EXPECT_EQ(r.status, 204);
  Frames seen;
  ASSERT_TRUE(LiveServer::until(*ws, "STICKER_PERSONAL_ADMIN_DELETE", testutil::kPatience, &seen));
  auto del = LiveServer::until(*other, "STICKER_PACK_DELETE");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->at("d").at("pack_id").as_string(), "alice");
  // Deleting the pack also removes the files of its stickers from disk.
  EXPECT_FALSE(exists(url));
  EXPECT_EQ(srv->call("GET", "/api/stickers/personal", "alice").status, 404);
  // A new pack takes the same id again.
  EXPECT_EQ(srv->call("POST", "/api/stickers/personal", "alice", json::object{{"name", "  "}}).status, 201);
}

// Checks the pack's count limit, then the byte quota, then the count limit under concurrent adds.
// A refused sticker loses its uploaded file in the first two parts.
TEST_F(StickerHttp, LimitsHoldAndRemoveTheOfferedFile) {
  ASSERT_EQ(srv->call("POST", "/api/stickers/personal", "carol", json::object{}).status, 201);
  setting("max_stickers_per_pack", "1");
  ASSERT_EQ(add("carol", {{"name", "a"}, {"file_url", upload("carol", "personal_sticker", 100)}}).status, 201);
  // Kept in a variable so the test can look for the file after the refusal.
  const std::string second = upload("carol", "personal_sticker", 100);
  auto r = add("carol", {{"name", "b"}, {"file_url", second}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_message(r), "Pack has reached max 1 stickers");
  EXPECT_FALSE(exists(second));

  // The count limit is raised out of the way, so that the quota is the limit the next adds meet.
  setting("max_stickers_per_pack", "500");
  setting("personal_sticker_quota_mb", "1");
  // With the first sticker's 100 bytes this makes 1,048,476 of 1,048,576 used and leaves 100.
  ASSERT_EQ(add("carol", {{"name", "c"}, {"file_url", upload("carol", "personal_sticker", (1 << 20) - 200)}}).status, 201);
  // One byte more than the 100 that remain.
  const std::string big = upload("carol", "personal_sticker", 101);
  r = add("carol", {{"name", "d"}, {"file_url", big}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(err_code(r), "QUOTA_EXCEEDED");
  const auto& det = r.error().at("details");
  EXPECT_EQ(det.at("used_bytes").as_int64(), (1 << 20) - 100);
  EXPECT_EQ(det.at("quota_bytes").as_int64(), 1048576);
  EXPECT_EQ(det.at("remain").as_int64(), 100);
  EXPECT_FALSE(exists(big));
  // Exactly up to the quota is accepted.
  EXPECT_EQ(add("carol", {{"name", "e"}, {"file_url", upload("carol", "personal_sticker", 100)}}).status, 201);
  // The server is shared, so the quota goes back to the 50 MiB that other tests expect.
  setting("personal_sticker_quota_mb", "50");

  // One free slot, five adds at once: exactly one gets in.
  ASSERT_EQ(srv->call("POST", "/api/stickers/personal", "dave", json::object{}).status, 201);
  // The pack is empty, so a maximum of 1 leaves a single slot.
  setting("max_stickers_per_pack", "1");
  std::vector<std::string> urls;
  // Each request gets its own file, so removing a refused one cannot touch the file of the request
  // that succeeds.
  for (int i = 0; i < 5; ++i) urls.push_back(upload("dave", "personal_sticker", 10));
  std::atomic<int> created{0}, full{0};
  std::vector<std::thread> th;
  for (const auto& u : urls)
    th.emplace_back([&, u] {
      // Every status other than 201 counts as full, so the two counters add up to five.
      auto x = add("dave", {{"name", "z"}, {"file_url", u}});
      (x.status == 201 ? created : full)++;
    });
  // The counters and the stored rows are read only after all requests have finished.
  for (auto& t : th) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(full.load(), 4);
  // Confirms in the database what the answers say: a second insert would show here even if its
  // request had been answered with a refusal.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM stickers WHERE pack_id = ?", "dave"), 1);
  // Put back for the tests that follow on the same server.
  setting("max_stickers_per_pack", "500");
}

TEST_F(StickerHttp, VisiblePacksInOrderWithoutInactiveOnes) {
  // Rows are written straight to the database to get states side by side: erin holds v-priv-both
  // through a direct grant and through a group, has a grant to the inactive v-priv-off, and has
  // none to the active v-priv-none.
  must(srv->db->exec_script(
      "INSERT INTO sticker_packs (id, name, visibility, position, is_active, created_at, updated_at) VALUES"
      " ('v-pub', 'pub', 'public', 5, 1, '2026-01-01', '2026-01-01'),"
      " ('v-pub-off', 'off', 'public', 0, 0, '2026-01-01', '2026-01-01'),"
      " ('v-priv-both', 'both', 'private', 1, 1, '2026-01-01', '2026-01-01'),"
      " ('v-priv-off', 'poff', 'private', 0, 0, '2026-01-01', '2026-01-01'),"
      " ('v-priv-none', 'none', 'private', 0, 1, '2026-01-01', '2026-01-01'),"
      " ('erin', 'mine', 'personal', 0, 1, '2026-01-01', '2026-01-01');"
      "INSERT INTO stickers (id, pack_id, name, file_url, is_active, created_at, updated_at) VALUES"
      " ('v-s1', 'v-pub', 'a', '/x', 1, '2026-01-01', '2026-01-01'), ('v-s2', 'v-pub', 'b', '/x', 0, '2026-01-01', '2026-01-01');"
      "INSERT INTO user_groups (id, name, type, created_by) VALUES ('v-g', 'G', 'custom', '');"
      "INSERT INTO user_group_members (group_id, user_id) VALUES ('v-g', 'erin');"
      "INSERT INTO sticker_pack_users (pack_id, user_id) VALUES ('v-priv-both', 'erin'), ('v-priv-off', 'erin');"
      "INSERT INTO sticker_pack_user_groups (pack_id, user_group_id) VALUES ('v-priv-both', 'v-g');"));
  auto r = srv->call("GET", "/api/stickers/packs", "erin");
  ASSERT_EQ(r.status, 200) << r.raw;
  std::vector<std::string> ids;
  for (const auto& p : r.at("packs").as_array()) {
    std::string id(p.at("id").as_string());
    // Other tests leave packs on the shared server, so only known ids are kept for the order
    // checks.
    if (id.starts_with("v-") || id == "erin" || id == "system_builtin_stickers") ids.push_back(id);
  }
  // Stops the test here if the list is short, since the lines below index from its end.
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(ids.back(), "erin");
  // v-priv-both has position 1 and v-pub has 5, yet the private pack comes later: the kind of pack
  // outranks the position.
  EXPECT_EQ(ids[ids.size() - 2], "v-priv-both");
  // Two grants to the same pack must not list it twice.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "v-priv-both"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "v-pub-off"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "v-priv-off"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "v-priv-none"), 0);
  for (const auto& p : r.at("packs").as_array())
    if (p.at("id").as_string() == "v-pub") {
      // v-pub has two stickers, but v-s2 is inactive and is left out.
      EXPECT_EQ(p.at("stickers").as_array().size(), 1u);
      EXPECT_FALSE(p.at("is_personal").as_bool());
    } else if (p.at("id").as_string() == "erin") {
      EXPECT_TRUE(p.at("is_personal").as_bool());
    }
}

TEST_F(StickerHttp, ResolveCapsAndFiltersIds) {
  ASSERT_EQ(srv->call("POST", "/api/stickers/personal", "fred", json::object{}).status, 201);
  auto a = add("fred", {{"name", "f"}, {"file_url", upload("fred", "personal_sticker", 10)}});
  ASSERT_EQ(a.status, 201);
  const std::string own(a.at("sticker").at("id").as_string());
  json::array many;
  // One id repeated 201 times is still too many, so the cap counts entries and not distinct ids.
  for (int i = 0; i < 201; ++i) many.emplace_back(own);
  auto r = srv->call("POST", "/api/stickers/resolve", "gina", json::object{{"ids", many}});
  EXPECT_EQ(r.status, 400);
  // Compares the raw text, which pins the whole error body, including the absence of a details
  // member.
  EXPECT_EQ(r.raw, R"({"error":{"code":"TOO_MANY_IDS","message":"max 200 ids per request"}})");
  // Exactly 200 entries are accepted.
  many.pop_back();
  EXPECT_EQ(srv->call("POST", "/api/stickers/resolve", "gina", json::object{{"ids", many}}).status, 200);
  // Three characters and 65 characters fall outside the 4 to 64 an id may have. Such entries are
  // dropped without failing the request.
  r = srv->call("POST", "/api/stickers/resolve", "fred",
                json::object{{"ids", json::array{json::value(own), json::value("abc"), json::value(std::string(65, 'a'))}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.at("stickers").as_array().size(), 1u);
  EXPECT_EQ(r.at("stickers").at(0).at("id").as_string(), own);
  // Passed as a raw string so that the body reaches the server as malformed JSON.
  r = srv->call("POST", "/api/stickers/resolve", "fred", std::optional<std::string>("{not json"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_code(r), "INVALID_PAYLOAD");
}

// Drives the sticker check and the usage record through real message sends: first a sticker the
// sender may not use, then her own.
TEST_F(StickerHttp, SendChecksStickersAndRecordsUse) {
  // bob's personal sticker, and gina's own.
  ASSERT_EQ(srv->call("POST", "/api/stickers/personal", "bob", json::object{}).status, 201);
  auto b = add("bob", {{"name", "b"}, {"file_url", upload("bob", "personal_sticker", 10)}});
  ASSERT_EQ(b.status, 201);
  const std::string bobs(b.at("sticker").at("id").as_string());
  ASSERT_EQ(srv->call("POST", "/api/stickers/personal", "gina", json::object{}).status, 201);
  auto g = add("gina", {{"name", "g"}, {"file_url", upload("gina", "personal_sticker", 10)}});
  ASSERT_EQ(g.status, 201);
  const std::string ginas(g.at("sticker").at("id").as_string());

  auto ws = srv->connect("gina");
  ASSERT_TRUE(ws);
  // The first pass runs with bob's pack active. The update at the end of the pass makes it
  // inactive for the second, which must be refused just the same.
  for (int round = 0; round < 2; ++round) {
    // A separate id for each pass ties the error to the message that caused it.
    const std::string cid = "st-refuse-" + std::to_string(round);
    LiveServer::send(*ws, "MSG_SEND", {{"client_msg_id", cid}, {"channel_id", chan}, {"content", "hi {sticker:" + bobs + "}"}});
    auto e = LiveServer::until(*ws, "ERROR");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->at("d").at("code").as_string(), "STICKER_NOT_ACCESSIBLE");
    EXPECT_EQ(e->at("d").at("details").at("client_msg_id").as_string(), cid);
    EXPECT_EQ(e->at("d").at("details").at("sticker_id").as_string(), bobs);
    must(srv->db->exec("UPDATE sticker_packs SET is_active = 0 WHERE id = 'bob'"));  // still refused when inactive
  }
  const std::string tok = "{sticker:" + ginas + "}";
  // The token appears three times in one message, twice with nothing between, and each one counts
  // as a use.
  LiveServer::send(*ws, "MSG_SEND", {{"client_msg_id", "st-ok"}, {"channel_id", chan}, {"content", tok + tok + " x " + tok}});
  ASSERT_TRUE(LiveServer::until(*ws, "MSG_ACK"));
  // Starts at a value no count can have, so a failure message shows whether a count was ever read.
  int64_t n = -1;
  // The acknowledgement does not promise that the usage is stored already, so the count is polled
  // until it reaches 3.
  EXPECT_TRUE(testutil::eventually([&] {
    n = srv->count("SELECT usage_count FROM user_sticker_usages WHERE user_id = 'gina' AND sticker_id = ?", ginas);
    return n == 3;
  })) << n;
  auto recent = srv->call("GET", "/api/stickers/recent", "gina");
  ASSERT_EQ(recent.status, 200);
  ASSERT_FALSE(recent.at("sticker_ids").as_array().empty());
  // Asked only after the usage row has been seen, so the recent list has something to show.
  EXPECT_EQ(recent.at("sticker_ids").at(0).as_string(), ginas);
}

// The pack and sticker names here belong to nothing this suite creates, and pinning them still
// answers 204.
TEST_F(StickerHttp, FavouritesPinOnceReorderAndUnpin) {
  const std::string u = "erin";
  EXPECT_EQ(srv->call("PUT", "/api/stickers/favorites/packs/pA", u).status, 204);
  EXPECT_EQ(srv->call("PUT", "/api/stickers/favorites/packs/pA", u).status, 204);
  EXPECT_EQ(srv->call("PUT", "/api/stickers/favorites/packs/pB", u).status, 204);
  EXPECT_EQ(srv->call("PUT", "/api/stickers/favorites/packs/pC", u).status, 204);
  EXPECT_EQ(srv->call("PUT", "/api/stickers/favorites/stickers/sX", u).status, 204);
  // The repeated pin of pA succeeds without adding a second row.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM user_sticker_favorites WHERE user_id = ? AND pack_id = 'pA'", u), 1);
  // Gives every favourite the same position, so the order seen afterwards comes from the reorder
  // call.
  must(srv->db->exec("UPDATE user_sticker_favorites SET position = 5 WHERE user_id = ?", u));
  // pB is left out on purpose, to show that a partial list moves only the packs it names.
  EXPECT_EQ(srv->call("POST", "/api/stickers/favorites/reorder", u,
                      json::object{{"packs", json::array{json::value("pC"), json::value("pA")}}})
                .status,
            204);
  auto f = srv->call("GET", "/api/stickers/favorites", u);
  ASSERT_EQ(f.status, 200);
  EXPECT_EQ(json::serialize(f.at("pack_ids")), R"(["pC","pA","pB"])");  // pB kept its position 5
  EXPECT_EQ(json::serialize(f.at("sticker_ids")), R"(["sX"])");
  // Removing a favourite that was never pinned also answers 204, so the call can be repeated.
  EXPECT_EQ(srv->call("DELETE", "/api/stickers/favorites/packs/never", u).status, 204);
  EXPECT_EQ(srv->call("DELETE", "/api/stickers/favorites/packs/pA", u).status, 204);
  f = srv->call("GET", "/api/stickers/favorites", u);
  // The remaining packs keep their order after pA is gone.
  EXPECT_EQ(json::serialize(f.at("pack_ids")), R"(["pC","pB"])");
}

}  // namespace
}  // namespace qirova::packs
