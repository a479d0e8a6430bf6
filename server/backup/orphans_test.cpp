// Orphan clean-up: the reference scanner and path containment as pure functions, then
// the listing and the three deletion routes against a real server and data directory.
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "testutil/live_server_fixture.h"
#include "backup/orphans.h"

namespace qirova {
namespace {
using testfix::LiveServer;
namespace fs = std::filesystem;
namespace json = boost::json;

// Tests the orphan clean-up first as plain functions, then over HTTP. The first two tests call the
// text scanner, the name trimming and the path check directly. The fixture tests plant database
// rows and backdated files in a running server's data directory, call the admin routes, and
// compare the JSON, the disk, the log and the audit table. Listing and deletions share one planted
// state, so the listing has to come first, and a changed fixture file shifts the sizes and counts
// expected further down.
TEST(UploadScan, FindsReferencesInRunningText) {
  // Each text goes through a strict and a broad pattern, so a plain name is reported twice. They
  // differ where a character stops just one of them: in caf%C3%A9.png the strict run ends at the
  // "%" as "caf", while the broad run goes on to the ")".
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"see /uploads/a.png.", {"/uploads/a.png.", "/uploads/a.png."}},
      {"<img src=\"/uploads/b.jpg\">", {"/uploads/b.jpg", "/uploads/b.jpg"}},
      {"[x](/uploads/caf%C3%A9.png)", {"/uploads/caf", "/uploads/caf%C3%A9.png"}},
      {"/uploads//uploads/c.gif", {"/uploads/c.gif", "/uploads//uploads/c.gif"}},
      {"/uploa/uploads/d", {"/uploads/d", "/uploads/d"}},
      {"no reference /uploads/ here", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    backup::ScanUploadReferences(c.text, got);
    // Hits of both patterns land in one list, so only the content is compared, not the order.
    // Sorting keeps duplicates, so a pattern that stops matching still fails the test.
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.text;
  }
}

// The containment half needs no real directory, because the check works on the text of the paths.
TEST(UploadScan, JudgedNamesAndContainment) {
  EXPECT_EQ(backup::judgedNames("a.png.."), (std::vector<std::string>{"a.png..", "a.png"}));
  // Trimming all three dots would leave an empty name, so only the original comes back.
  EXPECT_EQ(backup::judgedNames("..."), (std::vector<std::string>{"..."}));
  EXPECT_TRUE(backup::pathInRoot("/data/uploads", "x.png"));
  EXPECT_EQ(*backup::pathInRoot("/data/uploads/", "x.png"), "/data/uploads/x.png");
  EXPECT_FALSE(backup::pathInRoot("/data/uploads", "../.env"));
  // Joining an absolute name replaces the root altogether, so this is judged as /etc/passwd
  // itself.
  EXPECT_FALSE(backup::pathInRoot("/data/uploads", "/etc/passwd"));
  // Normalises to /data/uploads2/x, which shares the text of the root but not the folder; a prefix
  // test without the separator would let it through.
  EXPECT_FALSE(backup::pathInRoot("/data/uploads", "../uploads2/x"));
}

// Creates the parent folders and a file of `size` bytes, then sets its times `age_seconds` into
// the past. The backdating has to follow the write, which would otherwise set the modification
// time to now again.
void write_file(const fs::path& p, size_t size, int age_seconds) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  struct timeval tv[2];
  ::gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= age_seconds;
  tv[1] = tv[0];
  ::utimes(p.c_str(), tv);
}

// The fixture is built anew for each test, so rows and files never carry over from one to the
// next. "own" is the owner who may use the routes; "mem" serves as the refused caller and as the
// owner of rows.
class OrphansHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = std::make_unique<LiveServer>();
    srv->user("own", "owner");
    srv->user("mem");
  }
  fs::path data() { return srv->server->data_dir(); }
  std::unique_ptr<LiveServer> srv;
};

// Past the one hour default floor but well short of the 24 hours for pending uploads, so one age
// tells the two rules apart.
constexpr int kTwoHours = 2 * 3600;

// Of the planted uploads only orphan.png is a true orphan; each other one is kept off the list by
// a different rule.
TEST_F(OrphansHttp, ListsAndDeletesOnlyTrueOrphans) {
  std::string chan = srv->channel("own", {{"name", "notes"}, {"type", "text"}});
  // The full stop ending the sentence is also a legal name character, so noted.png is protected
  // only if trailing dots are trimmed.
  ASSERT_TRUE(srv->db->exec("INSERT INTO note_contents (channel_id, content, version) VALUES (?, ?, 1)", chan,
                            "see /uploads/noted.png."));
  ASSERT_TRUE(srv->db->exec("UPDATE users SET avatar_url = '/uploads/photo.png' WHERE id = 'mem'"));
  // With no claimed_by value this upload counts as pending, so at two hours old it is still under
  // its 24 hour floor.
  ASSERT_TRUE(srv->db->exec("INSERT INTO uploads (filename, uploader_id, prefix, created_at) VALUES "
                            "('pending.png', 'mem', 'msg', ?)",
                            time::format_rfc3339(time::now())));
  write_file(data() / "uploads/orphan.png", 1234, kTwoHours);
  write_file(data() / "uploads/fresh.png", 10, 0);
  // 600 seconds is below the 3600 second floor, which makes this the too_young case of the
  // deletion below.
  write_file(data() / "uploads/young.png", 10, 600);
  write_file(data() / "uploads/pending.png", 10, kTwoHours);
  write_file(data() / "uploads/noted.png", 10, kTwoHours);
  // Differs from the avatar's photo.png in case alone, so the case-folded lookup has to protect
  // it.
  write_file(data() / "uploads/Photo.PNG", 10, kTwoHours);
  write_file(data() / "uploads/sub/inner.png", 10, kTwoHours);

  const std::string live_io = "0b7a3c1e-2f44-4d55-9a66-77889900aabb";
  const std::string dead_io = "1c8b4d2f-3a55-4e66-8b77-8899aabbccdd";
  const std::string live_page = "2d9c5e3a-4b66-4f77-9c88-99aabbccddee";
  const std::string dead_page = "3eAd6f4b-5c77-4a88-8d99-aabbccddeeff";
  const std::string dead_page2 = "4fbe7a5c-6d88-4b99-9eaa-bbccddeeff00";
  ASSERT_TRUE(srv->db->exec("INSERT INTO channels (id, name, type, created_at) VALUES (?, 'game', 'multi', ?)",
                            live_io, time::format_rfc3339(time::now())));
  ASSERT_TRUE(srv->db->exec("INSERT INTO pages (id, slug, title, created_by, created_at, updated_at) VALUES "
                            "(?, 'site', 'Site', 'own', ?, ?)",
                            live_page, time::format_rfc3339(time::now()), time::format_rfc3339(time::now())));
  write_file(data() / ("qiroIO/storage/" + live_io + ".json"), 5, 0);
  write_file(data() / ("qiroIO/storage/" + dead_io + ".json"), 7, 0);
  // Left out of the listed size, which stays 7, but expected to disappear together with its .json
  // file.
  write_file(data() / ("qiroIO/storage/" + dead_io + ".json.tmp"), 3, 0);
  write_file(data() / ("qiroPages/" + live_page + "/index.html"), 20, 0);
  // A staging folder changed just now, next to a page that exists, must be neither listed nor
  // deleted.
  write_file(data() / ("qiroPages/" + live_page + ".staging/index.html"), 20, 0);
  write_file(data() / ("qiroPages/" + dead_page + "/index.html"), 11, 0);
  write_file(data() / ("qiroPages/" + dead_page + "/js/app.js"), 13, 0);
  write_file(data() / ("qiroPages/" + dead_page2 + "/a.txt"), 1, 0);
  // A plain file among the page folders, which the listing must not report as a page.
  write_file(data() / "qiroPages/loose.txt", 1, 0);

  auto list = srv->call("GET", "/api/admin/orphan-files", "own");
  ASSERT_EQ(list.status, 200) << list.raw;
  const auto& o = list.body.as_object();
  EXPECT_EQ(o.at("orphan_files"), json::parse(R"([{"name":"orphan.png","size":1234}])")) << list.raw;
  EXPECT_EQ(o.at("total_size").as_int64(), 1234);
  EXPECT_EQ(o.at("orphan_io_storage"),
            json::parse(R"([{"channel_id":")" + dead_io + R"(","name":")" + dead_io + R"(.json","size":7}])"));
  EXPECT_EQ(o.at("io_orphan_size").as_int64(), 7);
  // 24 is 11 + 13, the files at both levels of the folder; with the 1 byte of the second page the
  // total is 25.
  EXPECT_EQ(o.at("orphan_page_dirs"), json::parse(R"([{"page_id":")" + dead_page + R"(","size":24},{"page_id":")" +
                                                  dead_page2 + R"(","size":1}])"));
  EXPECT_EQ(o.at("page_orphan_size").as_int64(), 25);
  EXPECT_EQ(srv->call("GET", "/api/admin/orphan-files", "mem").status, 403);

  std::string env_before = testutil::read_file(data() / ".env");
  // Six names, five counted: one deleted, three rejected, one too young. The missing file adds to
  // no counter.
  auto del = srv->call("DELETE", "/api/admin/orphan-files", "own",
                       json::parse(R"({"files":["orphan.png","../.env","-x",".hidden","missing.png","young.png"]})"));
  ASSERT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(del.body, json::parse(R"({"deleted":1,"rejected":3,"too_young":1,"still_referenced":0,"freed_bytes":1234})"));
  EXPECT_FALSE(fs::exists(data() / "uploads/orphan.png"));
  EXPECT_TRUE(fs::exists(data() / "uploads/young.png"));
  EXPECT_EQ(testutil::read_file(data() / ".env"), env_before);
  // Accepts the name with its quotes escaped or plain in the log line.
  EXPECT_TRUE(srv->server->wait_file_contains("qiro.log", "[security] delete_orphan_files rejected name=\\\"../.env\\\"") ||
              srv->server->wait_file_contains("qiro.log", "[security] delete_orphan_files rejected name=\"../.env\""));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "delete_orphan_files"), 1);
  // Being referenced is reported under a counter of its own, not as a rejection.
  auto ref = srv->call("DELETE", "/api/admin/orphan-files", "own", json::parse(R"({"files":["Photo.PNG"]})"));
  EXPECT_EQ(ref.body.at("still_referenced").as_int64(), 1);

  // The live channel's id is neither deleted nor rejected, so two of the three ids are counted.
  auto io = srv->call("DELETE", "/api/admin/orphan-io-storage", "own",
                      json::object{{"channel_ids", json::array{json::string(dead_io), json::string(live_io), "../x"}}});
  ASSERT_EQ(io.status, 200) << io.raw;
  EXPECT_EQ(io.body, json::parse(R"({"deleted":1,"rejected":1,"freed_bytes":7})"));
  EXPECT_TRUE(fs::exists(data() / ("qiroIO/storage/" + live_io + ".json")));
  EXPECT_FALSE(fs::exists(data() / ("qiroIO/storage/" + dead_io + ".json.tmp")));

  // An id with leading folders is accepted by its last element: the 25 freed bytes can only be 24
  // + 1, so the second dead page went too.
  auto pages = srv->call("DELETE", "/api/admin/orphan-page-dirs", "own",
                         json::object{{"page_ids", json::array{json::string(dead_page), json::string("a/b/" + dead_page2),
                                                               "bare", json::string(live_page),
                                                               json::string(live_page + ".staging")}}});
  ASSERT_EQ(pages.status, 200) << pages.raw;
  EXPECT_EQ(pages.body, json::parse(R"({"deleted":2,"rejected":1,"freed_bytes":25})"));
  EXPECT_FALSE(fs::exists(data() / ("qiroPages/" + dead_page)));
  EXPECT_TRUE(fs::exists(data() / ("qiroPages/" + live_page + "/index.html")));
  EXPECT_TRUE(fs::exists(data() / ("qiroPages/" + live_page + ".staging/index.html")));

  // An empty list and a body that is not JSON get the same kind of answer, a 400 naming the list
  // that is needed.
  struct Empty {
    std::string path, body, message;
  } empties[] = {
      {"/api/admin/orphan-files", R"({"files":[]})", "Files list required"},
      {"/api/admin/orphan-io-storage", R"({"channel_ids":[]})", "channel_ids list required"},
      {"/api/admin/orphan-page-dirs", "not json", "page_ids list required"},
  };
  for (const auto& e : empties) {
    auto r = srv->call("DELETE", e.path, "own", std::optional<std::string>(e.body));
    EXPECT_EQ(r.status, 400) << e.path;
    EXPECT_EQ(testfix::err_message(r), e.message) << e.path;
  }
}

// A page asset too large to scan might name any upload, so both listing and deletion must stop
// instead of working from a partial protection. The page has no database row, yet its folder is
// still scanned.
TEST_F(OrphansHttp, OversizedPageAssetStopsBothRoutes) {
  std::string page = "5a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
  fs::path big = data() / ("qiroPages/" + page + "/huge.txt");
  fs::create_directories(big.parent_path());
  { std::ofstream(big) << "x"; }
  // Extends the one-byte file to 65 MiB, just over the 64 MiB scan limit.
  fs::resize_file(big, (65ull << 20));
  { std::ofstream(data() / ("qiroPages/" + page + "/movie.mp4")) << "x"; }
  // Equally large, but skipped by its extension; it stays in place when the listing works again at
  // the end.
  fs::resize_file(data() / ("qiroPages/" + page + "/movie.mp4"), (65ull << 20));
  write_file(data() / "uploads/orphan.png", 10, kTwoHours);
  auto list = srv->call("GET", "/api/admin/orphan-files", "own");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.body.at("error").at("details").at("source").as_string(), "page assets") << list.raw;
  auto del = srv->call("DELETE", "/api/admin/orphan-files", "own", json::parse(R"({"files":["orphan.png"]})"));
  EXPECT_EQ(del.status, 500);
  EXPECT_EQ(testfix::err_message(del), "Failed to read page assets; no files were deleted");
  EXPECT_TRUE(fs::exists(data() / "uploads/orphan.png"));
  fs::remove(big);
  auto again = srv->call("GET", "/api/admin/orphan-files", "own");
  EXPECT_EQ(again.status, 200) << again.raw;
}

}  // namespace
}  // namespace qirova
