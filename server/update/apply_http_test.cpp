// Apply and restart from outside: the server runs from a copy of the binary in a
// temporary folder on a fixed free port; the scripts it writes start real
// processes. This test process is a child subreaper, so the detached scripts and
// the servers they start become its children: it reaps the old server at once
// (a zombie still answers kill -0) and kills and reaps the new one at the end.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/crypto.h"
#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/raw_socket.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace std::chrono_literals;
using testutil::Account;
using testutil::TestServer;
using testutil::free_port;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {


std::string slurp(const fs::path& p) { return testutil::read_file(p); }

// Processes whose command line mentions `needle` (the scripts run as "bash <path>").
std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Process entries in /proc have purely numeric names; skipping the rest also keeps std::stoi
    // below from throwing on names such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = slurp(e.path() / "cmdline");
    // The kernel separates arguments with NUL bytes. Turning them into spaces lets a needle that
    // spans two arguments match as it would be typed in a shell.
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find(needle) != std::string::npos) out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

// Reads the descriptor links of a process, where a socket shows as "socket:[inode]". A script that
// inherited the old server's listening socket would keep the port bound after that server has
// gone, and the successor could not take it over. A process whose descriptor folder cannot be
// opened gives an empty range and so false.
bool holds_socket(pid_t pid) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code ec2;
    if (fs::read_symlink(e.path(), ec2).string().starts_with("socket:")) return true;
  }
  return false;
}

// A server on a fixed port whose successor this test owns.
struct Node {
  std::unique_ptr<TestServer> srv;
  // Chosen before the start and passed in as PORT, so that url() reaches the old server and its
  // successor alike.
  int port = 0;
  Account owner, admin;
  std::vector<pid_t> spawned;  // script and successor pids, reaped at the end

  // Runs before the members are destroyed, so srv can still name its folder. srv is null when
  // start_node gave up early; then there is no folder to search for and spawned is empty.
  ~Node() {
    // Whatever still runs from this node's folder (a script, a successor the test
    // never saw) goes too, so nothing outlives the test.
    if (srv) {
      std::string dir = srv->dir().string();
      for (pid_t p : processes_with(dir))
        if (p != ::getpid() && std::find(spawned.begin(), spawned.end(), p) == spawned.end()) spawned.push_back(p);
    }
    // Everything is killed before the first wait, so a script cannot go on to launch another
    // server while the next loop blocks on a different pid. The waits work on processes this test
    // did not start itself because the suite made it a subreaper.
    for (pid_t p : spawned) ::kill(p, SIGKILL);
    for (pid_t p : spawned) ::waitpid(p, nullptr, 0);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  fs::path data() const { return srv->data_dir(); }
  std::string exe() const { return srv->exe().string(); }

  testutil::HttpResponse call(const std::string& method, const std::string& path, const Account& who,
                              std::optional<std::string> body = std::nullopt) {
    return testutil::call_as(*srv, method, path, who, std::move(body));
  }
  // The old process ends by itself after answering; reap it so the script sees it gone.
  void expect_old_exits() {
    // Requires a normal exit with code 0; an end by signal or crash fails the test. A failed
    // ASSERT leaves this helper but not the calling test, which carries on with its next step.
    auto st = srv->process().wait_exit(testutil::kPatience);
    ASSERT_TRUE(st) << "old server still running";
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 0);
  }
  // The new process's pid once the pid file names a live process serving /health.
  pid_t wait_successor(std::chrono::milliseconds limit = testutil::kPatience) {
    // Polls every 100 ms and returns 0 once the limit has passed. A pid found here is added to
    // spawned once, which hands its killing and reaping to the destructor.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::string text = slurp(data() / "qiro.pid");
      pid_t pid = text.empty() ? 0 : pid_t(std::atoi(text.c_str()));
      // The pid file may still hold the old server's number, hence the comparison. Signal 0
      // delivers nothing and just tests that the pid exists. The /health check comes last because
      // a live process need not be serving yet.
      if (pid > 0 && pid != srv->process().pid() && ::kill(pid, 0) == 0) {
        auto h = testutil::http_get(url("/health"));
        if (h && h->status == 200) {
          if (std::find(spawned.begin(), spawned.end(), pid) == spawned.end()) spawned.push_back(pid);
          return pid;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  }
  bool wait_log(const std::string& text) {
    return testutil::eventually([&] { return slurp(data() / "qiro.log").find(text) != std::string::npos; });
  }
  // Reads the database file directly while a server may be using it; the busy timeout makes SQLite
  // wait up to 5 s for a lock instead of failing at once. Rows come back in insertion order, so
  // comparing the whole vector also proves that no extra row was written. A database that won't
  // open gives an empty list.
  std::vector<std::string> audit(const std::string& action) {
    std::vector<std::string> out;
    auto d = db::Db::open((data() / "qiro.db").string());
    if (!d) return out;
    (void)(*d)->exec_script("PRAGMA busy_timeout=5000");
    (void)(*d)->query("SELECT details FROM audit_logs WHERE action = ? ORDER BY id",
                      [&](const db::Row& r) { out.push_back(r.text(0)); }, action);
    return out;
  }
  // Puts a release where the server looks for a finished download, so no test needs the network.
  // The inner block closes the stream, so the file is complete before its mode changes and before
  // a request can install it.
  void stage(const std::string& bytes, bool marker = true) {
    { std::ofstream(exe() + ".new", std::ios::binary) << bytes; }
    fs::permissions(exe() + ".new", fs::perms(0755));
    // The marker holds the hex SHA-256 of the very bytes staged. Without it the release counts as
    // downloaded but unverified, which apply answers with NOT_VERIFIED.
    if (marker) std::ofstream(exe() + ".new.verified") << crypto::sha256_hex(bytes);
  }
};

// Returns null after recording a failure if the server does not start, so callers assert on the
// result before using it. PORT and QIRO_KEEP_ME replace values of the same name in `extra`.
std::unique_ptr<Node> start_node(testutil::Env extra = {}) {
  auto n = std::make_unique<Node>();
  n->port = free_port();
  extra["PORT"] = std::to_string(n->port);
  extra["QIRO_KEEP_ME"] = "kept";
  // The server must run from a copy because apply replaces its own executable and writes scripts
  // and backups beside it.
  auto s = TestServer::start({.env = extra, .copy_binary = true});
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  if (!s) return nullptr;
  n->srv = std::move(*s);
  n->owner = testutil::sign_up(*n->srv, "owner1", "10.8.0.1");
  n->admin = testutil::sign_up(*n->srv, "admin1", "10.8.0.2");
  auto d = db::Db::open((n->data() / "qiro.db").string());
  EXPECT_TRUE(d);
  (void)(*d)->exec_script("PRAGMA busy_timeout=5000");
  // The role is written straight into the database, while owner1 is used as sign-up left it. The
  // tests need both accounts to show that admin rights are not enough for these routes.
  EXPECT_TRUE((*d)->exec("UPDATE users SET role = 'admin' WHERE id = ?", n->admin.id));
  return n;
}

json::value body(const testutil::HttpResponse& r) { return testutil::json_body(r); }

// Polls /health every 50 ms until it answers again after having stopped; the
// longest time the port went unanswered, in seconds (bounded by `limit`).
double unanswered_gap(const std::string& url, std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + limit;
  // Starting from now means that a port already silent at the first poll is counted from the call.
  // Example: last answer at 1.00 s, failures from 1.05 s, next answer at 2.30 s gives 1.30. The
  // figure includes the pause between polls, so it slightly overstates the outage.
  auto last_ok = Clock::now();
  bool failed = false;
  while (Clock::now() < until) {
    auto h = testutil::http_do({.method = "GET", .url = url, .timeout = 1s});
    bool ok = h && h->status == 200;
    if (ok && failed) return std::chrono::duration<double>(Clock::now() - last_ok).count();
    if (ok) last_ok = Clock::now();
    else failed = true;
    std::this_thread::sleep_for(50ms);
  }
  // Reached when the port never stopped answering or did not come back within the limit; -1 cannot
  // be mistaken for a measured gap.
  return -1;
}
// Reads frames until one with `op`; a read that times out is read again while the
// connection is open (a busy machine may send it late).
bool announced(testutil::WsClient& c, std::string_view op) {
  // Quotes on both sides make the op match as a whole value, not as part of a longer one. The
  // match relies on frames being compact JSON, with no space after the colon.
  const std::string tag = "\"op\":\"" + std::string(op) + "\"";
  for (const auto end = std::chrono::steady_clock::now() + testutil::kPatience; std::chrono::steady_clock::now() < end;) {
    auto frames = c.read_frames(1s);
    if (!frames) {
      // A closed connection can bring no further frames, so the wait ends here instead of using up
      // the full patience.
      if (!c.open()) return false;
      continue;
    }
    for (auto& f : *frames)
      if (f.find(tag) != std::string::npos) return true;
  }
  return false;
}
// Gives an empty string for a reply without an error object, so a success shows up as a failed
// comparison rather than an exception.
std::string code_of(const testutil::HttpResponse& r) {
  auto b = body(r);
  return b.is_object() && b.as_object().contains("error") ? std::string(b.at("error").at("code").as_string()) : "";
}
std::string msg_of(const testutil::HttpResponse& r) {
  auto b = body(r);
  return b.is_object() && b.as_object().contains("error") ? std::string(b.at("error").at("message").as_string()) : "";
}

struct Apply : ::testing::Test {
  // Orphaned descendants are handed to the nearest subreaper instead of init. Without this setting
  // the detached scripts and their servers would not be children of this process, and waitpid in
  // ~Node could not collect them. The setting belongs to the process, so once per suite is enough.
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

}  // namespace

// The order of the cases matters: "No downloaded update" has to be checked before a later case
// stages a file. Version "1" is refused because at least one dotted part must follow the first
// number, as in "B9.9.9". The staged case also sends skip_verify, showing that the flag does not
// get an unmarked release installed.
TEST_F(Apply, RefusalsChangeNothing) {
  auto n = start_node();
  ASSERT_TRUE(n);
  struct Case {
    std::string path, body;
    int status;
    std::string code, message;
    bool staged_without_marker = false;
  } cases[] = {
      {"/api/admin/update/apply", "{}", 400, "BAD_REQUEST", "version is required"},
      {"/api/admin/update/apply", R"({"version":"1"})", 400, "BAD_REQUEST", "version is not a release version"},
      {"/api/admin/update/apply", R"({"version":"B9.9.9"})", 400, "BAD_REQUEST", "No downloaded update"},
      {"/api/admin/update/apply", R"({"version":"B9.9.9","skip_verify":true})", 409, "NOT_VERIFIED",
       "Update not verified; unverified updates are never installed \u2014 discard it and download again", true},
      {"/api/admin/server-action", "{}", 400, "BAD_REQUEST", "Action is required"},
      {"/api/admin/server-action", R"({"action":"x"})", 400, "BAD_REQUEST", "Unknown action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    if (c.staged_without_marker) n->stage("#!/bin/sh\nexit 0\n", false);
    auto r = n->call("POST", c.path, n->owner, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(code_of(r), c.code);
    EXPECT_EQ(msg_of(r), c.message);
  }
  // The staged file is still in place and no backup exists, so the refusal came before any file
  // was moved.
  EXPECT_TRUE(fs::exists(n->exe() + ".new"));
  EXPECT_FALSE(fs::exists(n->exe() + ".bak"));
  for (const char* path : {"/api/admin/update/apply", "/api/admin/server-action"}) {
    // One body carries the fields of both routes, so the refusal can be put down to the role and
    // not to a missing field.
    auto r = n->call("POST", path, n->admin, R"({"version":"B9.9.9","action":"restart"})");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(msg_of(r), "Owner only");
  }
  EXPECT_TRUE(n->srv->process().running());

  auto docker = start_node({{"QIRO_RUNTIME", "docker"}});
  ASSERT_TRUE(docker);
  auto r = docker->call("POST", "/api/admin/server-action", docker->owner, R"({"action":"restart"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(msg_of(r), "Restart is disabled in Docker \u2014 restart the container from the host (docker compose restart).");
  // Nothing is staged on this node, yet the answer is CONTAINER_MANAGED and not "No downloaded
  // update": the runtime is checked before the download.
  r = docker->call("POST", "/api/admin/update/apply", docker->owner, R"({"version":"B9.9.9"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(code_of(r), "CONTAINER_MANAGED");
}

TEST_F(Apply, RestartStartsANewProcessThroughTheScript) {
  // systemd sets this variable for the services it starts. Its presence alone must not convince
  // the server that systemd will bring it back, or it would exit with nobody to restart it; the
  // test expects the fallback to the script.
  auto n = start_node({{"INVOCATION_ID", "not-really-systemd"}});
  ASSERT_TRUE(n);
  // Connected before the request, since the restart announcement goes out to sockets open at that
  // moment.
  auto ws = testutil::ws_connect(n->port, "/ws?token=" + n->owner.token + "&p=B3");
  ASSERT_TRUE(ws && ws->status == 101);
  auto t0 = std::chrono::steady_clock::now();
  double gap = -1;
  std::thread watch([&] { gap = unanswered_gap(n->url("/health"), 25s); });
  auto r = n->call("POST", "/api/admin/server-action", n->owner, R"({"action":"restart"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::serialize(body(r)), R"({"message":"Restart initiated"})");
  std::string script = (fs::path(n->exe()).parent_path() / "restart.sh").string();
  // Looked up straight after the answer, while the script is still waiting for the old server to
  // end; later it deletes itself and exits.
  auto scripts = processes_with(script);
  ASSERT_FALSE(scripts.empty());
  n->spawned.insert(n->spawned.end(), scripts.begin(), scripts.end());
  for (pid_t p : scripts) EXPECT_FALSE(holds_socket(p)) << "script " << p << " holds a socket";
  EXPECT_TRUE(announced(*ws->client, "SERVER_RESTARTING"));
  EXPECT_NE(n->srv->process().out().find("could not confirm that systemd restarts this server, using the script"),
            std::string::npos);
  n->expect_old_exits();
  pid_t next = n->wait_successor();
  ASSERT_GT(next, 0) << slurp(n->data() / "qiro.log");
  auto down = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(n->wait_log("[RESTART] Server restarted successfully (PID=" + std::to_string(next) + ")"));
  // The new process's standard output is appended to qiro.log by the script: each line still
  // appears there once. A later request's line proves the earlier one's copy would be there by now.
  const std::string mark = "/restart-log-once-" + std::to_string(next), later = mark + "-later";
  ASSERT_TRUE(testutil::http_get(n->url(mark)));
  ASSERT_TRUE(n->wait_log(mark));
  ASSERT_TRUE(testutil::http_get(n->url(later)));
  ASSERT_TRUE(n->wait_log(later));
  {
    const std::string log = slurp(n->data() / "qiro.log");
    size_t seen = 0;
    // The path is counted with a space or a quote after it, the two ways it may end in a log line.
    // That leaves out the second request: with pid 412, "/restart-log-once-412-later" has a hyphen
    // at that place.
    for (size_t at = log.find(mark + " "); at != std::string::npos; at = log.find(mark + " ", at + 1)) ++seen;
    for (size_t at = log.find(mark + "\""); at != std::string::npos; at = log.find(mark + "\"", at + 1)) ++seen;
    EXPECT_EQ(seen, 1u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }
  EXPECT_TRUE(testutil::eventually([&] { return !fs::exists(script); }));
  // This file holds the environment the process was started with, as NUL-separated entries, which
  // std::string::find searches past. The script has to drop the systemd variable but pass the
  // operator's own settings on.
  std::string env = slurp(fs::path("/proc") / std::to_string(next) / "environ");
  EXPECT_EQ(env.find("INVOCATION_ID="), std::string::npos);
  EXPECT_NE(env.find("QIRO_KEEP_ME=kept"), std::string::npos);
  EXPECT_EQ(n->audit("server_restart"), std::vector<std::string>{"restart"});
  watch.join();
  std::printf("restart: request to a new process serving /health in %.1f s; port unanswered %.2f s\n",
              std::chrono::duration<double>(down).count(), gap);
}

TEST_F(Apply, VerifiedCopyIsInstalledOnce) {
  auto n = start_node();
  ASSERT_TRUE(n);
  // The release is the running binary itself, so it is sure to start. The result line still names
  // B9.9.9, which shows that the versions come from the request's record and not from the new
  // binary.
  n->stage(slurp(n->exe()));
  auto ws = testutil::ws_connect(n->port, "/ws?token=" + n->owner.token + "&p=B3");
  ASSERT_TRUE(ws && ws->status == 101);
  auto t0 = std::chrono::steady_clock::now();
  double gap = -1;
  std::thread watch([&] { gap = unanswered_gap(n->url("/health"), 25s); });
  // Two requests race for one staged file. The sum below must be exactly 1: 2 would mean two
  // scripts replacing the same executable, 0 that the requests blocked each other.
  std::optional<testutil::HttpResponse> a, b;
  std::thread ta([&] { a = n->call("POST", "/api/admin/update/apply", n->owner, R"({"version":"B9.9.9"})"); });
  std::thread tb([&] { b = n->call("POST", "/api/admin/update/apply", n->owner, R"({"version":"B9.9.9"})"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  int ok = (a->status == 200) + (b->status == 200);
  EXPECT_EQ(ok, 1) << a->body << " / " << b->body;
  const auto& win = a->status == 200 ? *a : *b;
  const auto& lose = a->status == 200 ? *b : *a;
  EXPECT_EQ(json::serialize(body(win)), R"({"message":"Updating to B9.9.9...","mode":"script"})");
  // Either refusal is right, depending on whether the loser arrives while the winner is still at
  // work or after the staged file has been taken.
  EXPECT_TRUE(code_of(lose) == "UPDATE_IN_PROGRESS" || msg_of(lose) == "No downloaded update") << lose.body;
  EXPECT_TRUE(announced(*ws->client, "SERVER_UPDATING"));
  auto scripts = processes_with((fs::path(n->exe()).parent_path() / "update.sh").string());
  n->spawned.insert(n->spawned.end(), scripts.begin(), scripts.end());
  n->expect_old_exits();
  pid_t next = n->wait_successor();
  ASSERT_GT(next, 0) << slurp(n->data() / "qiro.log");
  watch.join();
  std::printf("update: request to the new process serving /health in %.1f s; port unanswered %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), gap);
  EXPECT_TRUE(n->wait_log("[UPDATE] Update successful (PID " + std::to_string(next) + ")"));
  for (const char* suffix : {".bak", ".new", ".new.verified"}) EXPECT_FALSE(fs::exists(n->exe() + suffix)) << suffix;
  // The script logs its success, then removes itself: on a loaded host that takes a moment.
  auto update_script = fs::path(n->exe()).parent_path() / "update.sh";
  EXPECT_TRUE(testutil::eventually([&] { return !fs::exists(update_script); }));
  EXPECT_TRUE(n->wait_log("[UPDATE] Result: success (from B2.6.62 to B9.9.9)"));
  EXPECT_FALSE(fs::exists(n->data() / "update_result.json"));
  // A single row for two requests: the refused one leaves no server_update entry.
  EXPECT_EQ(n->audit("server_update"), std::vector<std::string>{"from B2.6.62 to B9.9.9 (skip_verify=false)"});
}

TEST_F(Apply, ReleaseThatExitsAtOnceIsRolledBack) {
  auto n = start_node();
  ASSERT_TRUE(n);
  std::string old_bytes = slurp(n->exe());
  // The marker matches these bytes, so the release passes verification and fails only when it is
  // run. That takes the script down its rollback path, which a bad checksum would never reach.
  n->stage("#!/bin/sh\nexit 3\n");
  auto r = n->call("POST", "/api/admin/update/apply", n->owner, R"({"version":"B9.9.8"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto scripts = processes_with((fs::path(n->exe()).parent_path() / "update.sh").string());
  n->spawned.insert(n->spawned.end(), scripts.begin(), scripts.end());
  n->expect_old_exits();
  // Waiting for the rollback line first ensures that the process looked for next is the restored
  // server and not the failed release.
  ASSERT_TRUE(n->wait_log("Rollback complete")) << slurp(n->data() / "qiro.log");
  pid_t next = n->wait_successor();
  ASSERT_GT(next, 0);
  EXPECT_TRUE(n->wait_log("[UPDATE] FAILED \u2014 rolling back"));
  // Compared byte for byte with the copy read before staging, so a truncated or half-restored
  // executable is caught as well.
  EXPECT_EQ(slurp(n->exe()), old_bytes);
  EXPECT_FALSE(fs::exists(n->exe() + ".bak"));
  EXPECT_TRUE(n->wait_log("[UPDATE] Result: rolled_back (from B2.6.62 to B9.9.8)"));
}

TEST_F(Apply, StartUpCleansTheLastRunsLeftovers) {
  auto n = start_node();
  ASSERT_TRUE(n);
  // The first server is stopped and reaped before the leftovers are planted, so that the next
  // start is what finds them and two servers never share the data folder.
  ASSERT_TRUE(n->srv->process().signal(SIGTERM));
  ASSERT_TRUE(n->srv->process().wait_exit(testutil::kPatience));
  { std::ofstream(n->exe() + ".new.tmp") << "half"; }
  { std::ofstream(n->exe() + ".bak") << "old"; }
  { std::ofstream(n->data() / "update_pending.json") << R"({"from_version":"B2.6.61","to_version":"B2.6.62","triggered_by":"x","mode":"systemd"})"; }
  testutil::ProcessOptions po;
  po.exe = n->exe();
  po.cwd = n->srv->dir();
  po.env = testutil::base_env();
  // Port 0 lets the system pick a free port; this test reads the process output and sends no
  // requests.
  po.env["PORT"] = "0";
  auto p = testutil::Process::start(po);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->wait_for("server listening", testutil::kPatience));
  // Checked without waiting, as the clean-up has to be done by the time the server reports that it
  // is listening. The update result below comes later, after the report delay (10 s by default),
  // and so needs a wait.
  EXPECT_NE((*p)->out().find("[Update] Cleaned up orphan " + n->exe() + ".new.tmp from previous run"), std::string::npos);
  EXPECT_FALSE(fs::exists(n->exe() + ".new.tmp"));
  EXPECT_TRUE((*p)->wait_for("[UPDATE] Result: success (from B2.6.61 to B2.6.62)", testutil::kPatience));
  // The backup and the records may go only once the outcome is settled, so these checks follow the
  // result line.
  EXPECT_FALSE(fs::exists(n->exe() + ".bak"));
  EXPECT_FALSE(fs::exists(n->data() / "update_pending.json"));
  EXPECT_FALSE(fs::exists(n->data() / "update_result.json"));
}
