// The server-log viewer, download, clear and the log switches against the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "testutil/process.h"
#include "testutil/sanitizer.h"

namespace qirova::api {
namespace {
using namespace testfix;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, which the NUL check after a clear depends on. A
// file that does not exist reads as "", so the polling checks may call this before the log has
// been created.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// VmHWM is the kernel's high-water mark of resident memory in KiB. It does not drop when memory is
// freed, so the difference between two readings is growth beyond the earlier peak. For "VmHWM:
// 51200 kB" the text after the six-character label goes to stol, which skips the blanks and stops
// at the unit, giving 51200. A process that is gone gives -1.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The access log goes out in batches: lines are awaited.
using testutil::eventually;

// One server and one log file serve the whole suite, so lines written by earlier tests are still
// there for later ones. The tests therefore look for unique markers or lower bounds, and where an
// exact count is used the declaration order matters.
class AdminLogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    srv->user("mem");
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static fs::path log_path() { return srv->server->data_dir() / "qiro.log"; }
  // The query is appended as it stands and must bring its own "?". A wrong status is recorded
  // without stopping the test; a body that is no object becomes an empty one, and the caller's
  // at() then throws.
  static json::object logs(const std::string& query) {
    auto r = srv->call("GET", "/api/admin/logs" + query, "own");
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.is_object() ? r.body.as_object() : json::object{};
  }
  static LiveServer* srv;
};
LiveServer* AdminLogsTest::srv = nullptr;

TEST_F(AdminLogsTest, ListsAccessEntriesWithFilters) {
  // Six successes are one more than the page of five asked for below, so the size check shows that
  // the limit cuts. The same six lines satisfy the grep check further down.
  for (int i = 0; i < 6; ++i) srv->call("GET", "/api/admin/log-config", "own");
  // Supplies the entry that the error filter has to find; the wait below polls for it.
  srv->call("GET", "/api/admin/logs", "mem");  // 403
  ASSERT_TRUE(eventually([] { return logs("?level=error").at("total").as_int64() >= 1; }));
  auto ok = logs("?lines=5&level=2xx");
  const auto& es = ok.at("entries").as_array();
  EXPECT_EQ(es.size(), 5u);
  for (auto& e : es) {
    EXPECT_EQ(e.at("type"), "access");
    EXPECT_GE(e.at("status").as_int64(), 200);
    EXPECT_LE(e.at("status").as_int64(), 299);
    EXPECT_TRUE(e.as_object().contains("path"));
  }
  for (auto k : {"total", "file_size", "http_log_enabled", "voice_debug_enabled", "latest_entry_at"})
    EXPECT_TRUE(ok.contains(k)) << k;
  // The error filter starts at status 400, while "other" selects the entries that are not access
  // lines.
  const auto errors = logs("?level=error"), others = logs("?level=other&lines=50");
  for (auto& e : errors.at("entries").as_array()) EXPECT_GE(e.at("status").as_int64(), 400);
  for (auto& e : others.at("entries").as_array()) EXPECT_NE(e.at("type"), "access");
  // The requested paths hold "log-config" in lower case, so finding them with an upper-case
  // pattern shows that grep ignores case.
  EXPECT_GE(logs("?grep=LOG-CONFIG").at("total").as_int64(), 6);
  EXPECT_EQ(err_message(srv->call("GET", "/api/admin/logs", "mem")), "Missing permission: manage_system");
  EXPECT_EQ(err_message(srv->call("GET", "/api/admin/log-config", "mem")), "Missing permission: manage_system");
}

// Covers two separate layers: the token must be masked before an access line is written, and the
// viewer must mask secrets that are already in the file.
TEST_F(AdminLogsTest, SecretsNeverShowOrReachTheFile) {
  // Gateway and side-socket connections carry their tokens in the URL.
  const std::string tok = LiveServer::token("own");
  auto gw = srv->connect("own");
  ASSERT_TRUE(gw);
  auto side = testutil::ws_connect(srv->server->port(), "/ws/admin-monitor?token=" + tok);
  ASSERT_TRUE(side);
  // Status 101 means the upgrade succeeded, so the token was really carried and accepted in this
  // URL.
  EXPECT_EQ(side->status, 101);
  srv->call("GET", "/api/ping?token=" + tok, "own");
  // The ping line has to be in the file before the search for the token means anything; on a log
  // not yet flushed that search would pass with nothing to check.
  ASSERT_TRUE(eventually([] { return read_file(log_path()).find("/api/ping?token=") != std::string::npos; }));
  EXPECT_EQ(read_file(log_path()).find(tok), std::string::npos);

  {
    // Appending straight to the file bypasses the server's own logging, so these secrets can be
    // masked only on the way out through the viewer. Append mode also keeps the lines that are
    // already there.
    std::ofstream out(log_path(), std::ios::app);
    out << "leaked url /x?token=PLANTED-SECRET-1 and Authorization: Bearer PLANTED-SECRET-2\n";
  }
  const std::string shown = json::serialize(logs("?lines=50"));
  EXPECT_EQ(shown.find("PLANTED-SECRET"), std::string::npos);
  EXPECT_EQ(shown.find(tok), std::string::npos);
  // The two placeholders prove that the planted line was on the page. Without them, the checks for
  // missing secrets would also pass if the line had not been returned.
  EXPECT_NE(shown.find("token=[REDACTED]"), std::string::npos);
  EXPECT_NE(shown.find("Bearer [REDACTED]"), std::string::npos);
  gw.reset();
}

TEST_F(AdminLogsTest, DownloadAndClear) {
  ASSERT_TRUE(eventually([] { return fs::exists(log_path()) && fs::file_size(log_path()) > 0; }));
  testutil::HttpRequest req{.url = srv->server->url("/api/admin/logs/download"),
                            .headers = {{"Authorization", "Bearer " + LiveServer::token("own")}}};
  auto whole = testutil::http_do(req);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  const std::string disp = whole->header("Content-Disposition").value_or("");
  const std::string lead = "attachment; filename=\"qiro-";
  // The 20 characters are 8 for the date, 1 dash, 6 for the time and 5 for .log with the closing
  // quote. The assertion stops the test on a shorter header, which keeps the indexing below within
  // bounds.
  ASSERT_EQ(disp.size(), lead.size() + 20) << disp;  // YYYYMMDD-HHMMSS.log"
  EXPECT_EQ(disp.substr(0, lead.size()), lead);
  // Index 8 is left out because it holds the dash, which is checked on its own.
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) EXPECT_TRUE(std::isdigit(disp[lead.size() + i])) << disp;
  EXPECT_EQ(disp.substr(lead.size() + 8, 1), "-");
  EXPECT_EQ(disp.substr(lead.size() + 15), ".log\"");
  // The same request is sent again with one more header. Both ends of a byte range are inclusive,
  // so 0-9 asks for ten bytes.
  req.headers.push_back({"Range", "bytes=0-9"});
  auto part = testutil::http_do(req);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body.size(), 10u);

  auto cleared = srv->call("POST", "/api/admin/log-clear", "own");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, (json::value{{"ok", true}}));
  srv->call("GET", "/api/admin/log-config?after-clear=1", "own");
  ASSERT_TRUE(eventually([] { return read_file(log_path()).find("after-clear=1") != std::string::npos; }));
  const std::string after = read_file(log_path());
  // A writer that kept its old offset after the truncation would leave a hole at the front of the
  // file, and a hole reads back as NUL bytes.
  EXPECT_EQ(after.find('\0'), std::string::npos);
  EXPECT_EQ(after.find("/api/admin/logs/download"), std::string::npos);  // older lines are gone
  // The count is exact, so this test has to run before the big-file test, which clears the log on
  // the same server as well.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = ? AND target_type = 'log_config'",
                       "clear_log_file"),
            1);
}

TEST_F(AdminLogsTest, NewestPageOfABigFileInBoundedMemory) {
  ASSERT_TRUE(eventually([] { return fs::exists(log_path()); }));
  {
    // The inner scope closes the stream, so the filler is flushed to the file before the server is
    // asked for a page.
    std::ofstream out(log_path(), std::ios::app | std::ios::binary);
    // The line is 20 + 7 + 200 + 1 = 228 bytes long, so reaching 48 MiB (50331648 bytes) takes
    // 220753 lines.
    std::string line = "2026/01/02 15:04:05 filler " + std::string(200, 'f') + "\n";
    for (size_t written = 0; written < 48u << 20; written += line.size()) out << line;
    out << "2026/01/02 15:04:06 newest marker\n";
  }
  auto page = logs("?lines=200");
  ASSERT_EQ(page.at("entries").as_array().size(), 200u);
  // Entries run from oldest to newest, so the marker comes last. Its message starts with "newest"
  // because the leading timestamp is not part of it.
  EXPECT_EQ(page.at("entries").as_array().back().at("message").as_string().subview().substr(0, 6), "newest");
  const pid_t pid = srv->server->process().pid();
  // Taken after the first page, so what that request needed is already in the baseline and only
  // further growth counts.
  const long before = peak_kib(pid);
  // The filler does not contain "marker", so the first query cannot collect 2000 entries from the
  // tail of the file and has to look further back. The replies are dropped because only the memory
  // they cost matters here.
  for (auto q : {"?grep=marker&lines=2000", "?level=other&lines=2000", "?level=2xx&lines=2000"}) logs(q);
  const long after = peak_kib(pid);
  // Rules out the -1 of a failed reading, which would make the difference meaningless.
  ASSERT_GT(before, 0);
  // The size passed in is that of the filler, 48 * 1024 = 49152 KiB, so the bound is derived from
  // the size of the file.
  EXPECT_LT(after - before, testutil::memory_bound_kib(48 * 1024)) << before << " -> " << after;
  // Clear the big file so later tests start small.
  EXPECT_EQ(srv->call("POST", "/api/admin/log-clear", "own").status, 200);
}

// Its own server with a data folder of the test's: the switch must survive a restart.
TEST(AdminLogSwitches, SavedAuditedAndKeptAcrossRestarts) {
  // Declared before the server, so it is destroyed after it and the folder outlives the process
  // using it.
  testutil::TempDir data;
  const std::map<std::string, std::string> env{{"DATA_DIR", data.path().string()}};
  auto srv = std::make_unique<LiveServer>(env);
  srv->user("own", "owner");
  EXPECT_EQ(srv->call("PUT", "/api/admin/log-config", "own", json::value{{"key", "nope"}, {"value", false}}).status, 400);
  EXPECT_EQ(err_message(srv->call("PUT", "/api/admin/log-config", "own", json::value{{"key", "nope"}, {"value", false}})),
            "Unknown log config key");
  EXPECT_EQ(err_message(srv->call("PUT", "/api/admin/log-config", "own", std::optional<std::string>("{not json"))),
            "Invalid request");
  auto r = srv->call("PUT", "/api/admin/log-config", "own", json::value{{"key", "http_request_log"}, {"value", false}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (json::value{{"ok", true}}));
  auto cfg = srv->call("GET", "/api/admin/log-config", "own");
  EXPECT_EQ(cfg.at("http_request_log"), false);
  EXPECT_EQ(cfg.at("voice_debug_log"), true);
  EXPECT_TRUE(cfg.at("file_size").is_int64());
  // The setting is stored under log_http_request although the API calls it http_request_log, and
  // the boolean is stored as text.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM server_settings WHERE key = 'log_http_request' AND value = ?", "false"), 1);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'update_log_config' AND target_id = "
                       "'http_request_log' AND details = ?",
                       "false"),
            1);
  const fs::path log = data.path() / "qiro.log";
  srv->call("GET", "/api/admin/log-config?quiet-marker=1", "own");
  // A line that must not appear cannot be polled for, so the test waits a fixed time instead.
  std::this_thread::sleep_for(300ms);  // longer than the access log's batching
  EXPECT_EQ(read_file(log).find("quiet-marker"), std::string::npos);

  // The first server must be gone before the second starts. Assigning the new one directly would
  // construct it while the old process still had the same data folder open.
  srv.reset();
  srv = std::make_unique<LiveServer>(env);
  EXPECT_EQ(srv->call("GET", "/api/admin/log-config", "own").at("http_request_log"), false);
  EXPECT_EQ(srv->call("GET", "/api/admin/logs", "own").at("http_log_enabled"), false);
  EXPECT_EQ(srv->call("PUT", "/api/admin/log-config", "own", json::value{{"key", "http_request_log"}, {"value", true}})
                .status,
            200);
  // Shows that switching on works without a restart, and that a marker of this kind does reach the
  // file when logging is on, which gives the earlier absence its meaning.
  srv->call("GET", "/api/admin/log-config?loud-marker=1", "own");
  EXPECT_TRUE(eventually([&] { return read_file(log).find("loud-marker") != std::string::npos; }));

  // Without a live file the download answers 404.
  fs::remove(log);
  auto gone = srv->call("GET", "/api/admin/logs/download", "own");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(err_message(gone), "Log file not found");
}

}  // namespace
}  // namespace qirova::api
