// The web terminal over a real WebSocket against the real binary: admission, input,
// resize and exit, the shell's environment and descriptors, nothing outliving the
// session, the session limit, revocation by the lists and by a ban, and a client
// that stops reading.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "common/encoding.h"
#include "terminal/message.h"
#include "terminal/pty.h"
#include "testutil/sanitizer.h"

namespace qirova {
namespace {
using testfix::LiveServer;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Marker values set in the server's environment. The shell must show neither their names nor their
// values, except for TERM, which it gets with a value of its own.
const std::map<std::string, std::string> kCanaries = {
    {"SECRET_CANARY", "canary-7d41f0"}, {"MAIL_PASS", "mail-canary-92ab"}, {"TMUX", "/tmp/tmux-canary,1,0"},
    {"TERM_PROGRAM", "canary-term"},     {"TERM", "dumb"}};

// The client's end of one terminal. Nothing is read in the background: messages are taken in only
// while until() or until_closed() runs, and `out` keeps growing until a test clears it.
struct Term {
  std::unique_ptr<testutil::WsClient> ws;
  std::string out;  // decoded output so far
  std::optional<std::string> exit_data;  // set once an "exit" arrived ("" without data)
  bool closed = false;
  int close_code = 0;
  std::string close_reason;

  void input(std::string_view text) {
    // A failed ASSERT_TRUE leaves only this method; the test records the failure and carries on.
    ASSERT_TRUE(ws->send_text(json::serialize(json::object{{"type", "input"}, {"data", enc::base64(text)}})));
  }
  void resize(int cols, int rows) {
    ASSERT_TRUE(ws->send_text(json::serialize(json::object{{"type", "resize"}, {"cols", cols}, {"rows", rows}})));
  }
  // Reads until `text` is in the output (or the session ended); bounded in time.
  bool until(std::string_view text, std::chrono::milliseconds limit = 60s) {
    auto end = Clock::now() + limit;
    for (int i = 0; i < 100000 && Clock::now() < end; ++i) {
      // Looks before it reads, so text that has already arrived returns at once. Clear `out` first
      // when the same text may be left over from an earlier command.
      if (out.find(text) != std::string::npos) return true;
      if (!step(end)) break;
    }
    return out.find(text) != std::string::npos;
  }
  // Reads until the connection closes.
  bool until_closed(std::chrono::milliseconds limit = 60s) {
    // Output and an exit message that come before the close are still collected on the way.
    auto end = Clock::now() + limit;
    for (int i = 0; i < 100000 && !closed && Clock::now() < end; ++i)
      if (!step(end)) break;
    return closed;
  }
  bool step(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // At least 1 ms, so that a deadline which has just passed does not give a zero or negative
    // time-out.
    auto m = ws->read(std::max(left, 1ms));
    if (!m) {
      // A time-out leaves the connection counted as open; any other read error counts as closed,
      // with close_code still 0.
      if (m.error().message != "timeout") closed = true;
      return false;
    }
    if (m->kind == testutil::WsMessage::Close) {
      closed = true;
      close_code = m->close_code;
      close_reason = m->close_reason;
      return false;
    }
    auto v = json::parse(m->data).as_object();
    // Decoded pieces are joined because a pty read may cut the output anywhere, even inside the
    // text a test waits for.
    if (v.at("type") == "output") out += *enc::unbase64(v.at("data").as_string());
    if (v.at("type") == "exit") exit_data = v.contains("data") ? std::string(v.at("data").as_string()) : "";
    return true;
  }
};

std::vector<pid_t> processes_with(std::string_view cmdline_part) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    // Names that are not numbers, such as "self", convert to 0 and are skipped.
    pid_t pid = pid_t(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::string c = terminal::ReadProcFile(pid, "cmdline").value_or("");
    // /proc separates the arguments with NUL bytes; as spaces, a search for "sleep 300000" can
    // match across two arguments.
    for (auto& ch : c)
      if (ch == '\0') ch = ' ';
    const std::string stat = terminal::ReadProcFile(pid, "stat").value_or("");
    // A zombie has already ended and only waits to be reaped, so it does not count as running.
    bool zombie = stat.find(") Z ") != std::string::npos;
    if (!zombie && c.find(cmdline_part) != std::string::npos) out.push_back(pid);
  }
  if (d) ::closedir(d);
  return out;
}
// Polls every 50 ms and tries once more after the limit. The condition can be anything: some tests
// use it to wait for a process or a row to appear.
bool gone_within(std::function<bool()> gone, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (gone()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return gone();
}
int64_t rss_kb(pid_t pid, std::string_view key = "VmRSS:") {
  std::istringstream f(terminal::ReadProcFile(pid, "status").value_or(""));
  std::string line;
  // For a line "VmRSS:", a tab and "5120 kB", the key and one more character are skipped and stoll
  // stops at the space, giving 5120. The result is -1 when the process is gone or has no such
  // line.
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::stoll(line.substr(key.size() + 1));
  return -1;
}

class TerminalWs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A HOME of its own: the shells read no start-up files of the machine's user.
    auto env = kCanaries;
    env["HOME"] = home.path().string();
    srv = std::make_unique<LiveServer>(env);
    // "own" may open a terminal as the owner; "mem" is refused until a test puts it on the
    // terminal list.
    srv->user("own", "owner");
    srv->user("mem");
  }
  Result<testutil::WsConnectResult> connect(const std::string& query) {
    return testutil::ws_connect(srv->server->port(), "/ws/terminal" + query);
  }
  // On a refusal `ws` stays null, which is why callers assert it before they send anything.
  Term open(const std::string& uid) {
    auto r = connect("?token=" + LiveServer::token(uid));
    Term t;
    EXPECT_TRUE(r && r->status == 101) << (r ? r->body : r.error().message);
    if (r) t.ws = std::move(r->client);
    return t;
  }
  // The shell's pid, asked through the shell itself.
  static pid_t shell_pid(Term& t) {
    t.out.clear();
    // The terminal echoes the typed line, which contains "$((1+1))" and not "=2D", so the wait
    // ends only on the shell's own answer. The other tests use sums in their markers for the same
    // reason.
    t.input("echo PID=$$=$((1+1))D\n");
    if (!t.until("=2D")) {
      ADD_FAILURE() << "no pid in: " << t.out;
      return -1;
    }
    // Searching backwards from "=2D" finds the answer rather than the echoed command:
    // "PID=4321=2D" gives 4321, as atol stops at the second '='.
    auto at = t.out.rfind("PID=", t.out.find("=2D"));
    return pid_t(std::atol(t.out.c_str() + at + 4));
  }
  testutil::TempDir home;
  std::unique_ptr<LiveServer> srv;
};

TEST_F(TerminalWs, AdmissionRefusalsAndUpgrade) {
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"", 401, "missing token"},
      {"?token=not-a-token", 401, "invalid token"},
      {"?token=" + LiveServer::token("mem"), 403, "terminal access denied"},
  };
  for (const auto& c : cases) {
    auto r = connect(c.query);
    ASSERT_TRUE(r);
    // Refusals come as ordinary HTTP responses with a JSON body, before any upgrade to a
    // WebSocket.
    EXPECT_EQ(r->status, c.status) << c.query;
    EXPECT_EQ(json::parse(r->body), (json::object{{"error", c.error}})) << r->body;
  }
  auto t = open("own");
  ASSERT_TRUE(t.ws);
  // The token travels in the query string, so the log is watched for half a second to see that it
  // does not turn up there.
  EXPECT_FALSE(srv->server->wait_file_contains("qiro.log", LiveServer::token("own"), 500ms));
}

TEST_F(TerminalWs, InputResizeAndExit) {
  auto t = open("own");
  ASSERT_TRUE(t.ws);
  t.input("echo hi-$((6*7))\n");
  EXPECT_TRUE(t.until("hi-42")) << t.out;
  t.resize(120, 40);
  t.input("stty size\n");
  // stty prints rows before columns, so cols 120 and rows 40 read as "40 120".
  EXPECT_TRUE(t.until("40 120")) << t.out;
  t.out.clear();
  // Both sizes must be ignored: 501 columns is too many and 0 rows is none. The size therefore
  // stays at "40 120", and the next command still being answered shows that the socket is read on
  // after an ignored message.
  t.resize(501, 40);
  t.resize(100, 0);
  t.input("stty size; echo SZ-$((1+1))\n");
  ASSERT_TRUE(t.until("SZ-2")) << t.out;
  EXPECT_NE(t.out.find("40 120"), std::string::npos) << t.out;
  t.input("exit 3\n");
  EXPECT_TRUE(t.until_closed());  // the exit is not held back
  EXPECT_EQ(t.exit_data, std::optional<std::string>("3"));
}

// A service user made with `--shell /usr/sbin/nologin` gets SHELL=/usr/sbin/nologin from
// systemd: the terminal opens a working shell anyway, and tells it so in SHELL.
TEST(TerminalShellChoice, NologinFromTheServiceUserOpensBash) {
  testutil::TempDir home;
  LiveServer srv({{"HOME", home.path().string()}, {"SHELL", "/usr/sbin/nologin"}});
  srv.user("own", "owner");
  auto r = testutil::ws_connect(srv.server->port(), "/ws/terminal?token=" + LiveServer::token("own"));
  ASSERT_TRUE(r && r->status == 101) << (r ? r->body : r.error().message);
  Term t;
  t.ws = std::move(r->client);
  // The echoed line shows "$SHELL" unexpanded, so only the shell's output can contain
  // "S=/bin/bash=42".
  t.input("echo \"S=$SHELL=$((6*7))\"\n");
  EXPECT_TRUE(t.until("S=/bin/bash=42")) << t.out;
  // Had nologin been run, the session would have ended by itself with an exit message.
  EXPECT_FALSE(t.exit_data) << t.out;
}

TEST_F(TerminalWs, ShellSeesNoServerSecretsOrDescriptors) {
  auto t = open("own");
  ASSERT_TRUE(t.ws);
  t.input("env; echo ENV-$((2+2))\n");
  ASSERT_TRUE(t.until("ENV-4")) << t.out;
  EXPECT_NE(t.out.find("TERM=xterm-256color"), std::string::npos);
  for (const auto& [k, v] : kCanaries) {
    if (k == "TERM") continue;
    EXPECT_EQ(t.out.find(v), std::string::npos) << k;
    EXPECT_EQ(t.out.find(k + "="), std::string::npos) << k;
  }
  EXPECT_EQ(t.out.find("JWT_SECRET"), std::string::npos);
  EXPECT_EQ(t.out.find(testfix::kLiveSecret), std::string::npos);
  t.out.clear();
  // $$ is the shell's pid, not that of ls, so the descriptors listed are the shell's own.
  t.input("ls -l /proc/$$/fd; echo FD-$((2+3))\n");
  ASSERT_TRUE(t.until("FD-5")) << t.out;
  int links = 0;
  // Each " -> " precedes a link target; the search moves on by its 4 characters, and the 9
  // characters after it must be "/dev/pts/".
  for (size_t at = t.out.find(" -> "); at != std::string::npos; at = t.out.find(" -> ", at + 4)) {
    ++links;
    EXPECT_EQ(t.out.compare(at + 4, 9, "/dev/pts/"), 0) << t.out.substr(at, 60);  // no socket, database or log
  }
  // Standard input, output and error at least; this also fails the test if the listing held no
  // links and the loop checked nothing.
  EXPECT_GE(links, 3) << t.out;
}

// The server keeps its own files private (umask 077); the shell gets the umask the server
// was started with (this test's), so files made in it are as the user expects.
TEST_F(TerminalWs, ShellRunsWithTheUmaskTheServerWasStartedWith) {
  // umask can be read only by setting it, so the old value is put back at once.
  const mode_t mine = ::umask(022);
  ::umask(mine);
  ASSERT_NE(mine, mode_t(077)) << "the test needs a umask other than the server's own";
  auto t = open("own");
  ASSERT_TRUE(t.ws);
  t.input("umask; echo UM-$((3+4))\n");
  ASSERT_TRUE(t.until("UM-7")) << t.out;
  char want[8];
  // Four octal digits, as the shell prints it: 022 becomes "0022".
  std::snprintf(want, sizeof want, "%04o", unsigned(mine));
  EXPECT_NE(t.out.find(want), std::string::npos) << t.out;
}

TEST_F(TerminalWs, NothingOutlivesTheSessionAndBothEndsAreAudited) {
  // Names of this run only: another run of the suite on the same machine (or one killed
  // mid-test) must not be mistaken for ours.
  const std::string plain = "sleep " + std::to_string(300000 + 2 * (::getpid() % 100000));
  // Odd numbers here and even ones above, so the two commands cannot be confused: a pid ending in
  // 01234 gives 302468 and 302469.
  const std::string nohup = "sleep " + std::to_string(300001 + 2 * (::getpid() % 100000));
  auto t = open("own");
  ASSERT_TRUE(t.ws);
  // nohup makes its command ignore SIGHUP, so that one outlasts the hangup and shows that SIGKILL
  // follows, while the plain one may end at the SIGHUP.
  t.input(plain + " &\nnohup " + nohup + " >/dev/null 2>&1 &\necho BG-$((3+4))\n");
  ASSERT_TRUE(t.until("BG-7")) << t.out;
  // Waits for the process to appear; without this, the check after the disconnect could pass
  // because it had never started.
  ASSERT_TRUE(gone_within([&] { return !processes_with(nohup).empty(); }, 30s));
  EXPECT_FALSE(processes_with(plain).empty());
  t.ws->close_socket();
  EXPECT_TRUE(gone_within([&] { return processes_with(plain).empty() && processes_with(nohup).empty(); }, 30s));
  // The closing row is written only after the shell's session has been ended, some time after the
  // client left, so the test waits for it.
  ASSERT_TRUE(gone_within(
      [&] { return srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "close_terminal") == 1; },
      testutil::kPatience));
  for (auto action : {"open_terminal", "close_terminal"}) {
    auto n = srv->db->scalar_int(
        "SELECT COUNT(*) FROM audit_logs WHERE action = ? AND actor_id = 'own' AND target_type = 'terminal' AND "
        "target_id = 'own' AND ip = '127.0.0.1'",
        std::string(action));
    EXPECT_EQ(**n, 1) << action;
  }
}

TEST_F(TerminalWs, FiveSessionsAtMost) {
  std::vector<Term> open_terms;
  for (int i = 0; i < 5; ++i) {
    // Kept in the vector so that all five connections stay open while the sixth is tried.
    open_terms.push_back(open("own"));
    ASSERT_TRUE(open_terms.back().ws);
  }
  auto sixth = connect("?token=" + LiveServer::token("own"));
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->status, 429);
  EXPECT_EQ(json::parse(sixth->body), (json::object{{"error", "max terminal sessions reached"}}));
  open_terms.front().input("exit\n");
  EXPECT_TRUE(open_terms.front().until_closed());
  // The client sees the close before the server has ended the shell's session and released the
  // slot, so a first attempt may still be refused.
  bool admitted = gone_within(
      [&] {
        auto r = connect("?token=" + LiveServer::token("own"));
        if (r && r->status == 101) {
          // Stored so that the admitted connection outlives the lambda.
          open_terms.front().ws = std::move(r->client);
          return true;
        }
        return false;
      },
      30s);
  EXPECT_TRUE(admitted);
}

TEST_F(TerminalWs, ListRemovalAndBanCloseAnOpenTerminal) {
  ASSERT_EQ(srv->call("POST", "/api/terminal/users", "own", json::object{{"user_id", "mem"}}).status, 201);
  auto t = open("mem");
  ASSERT_TRUE(t.ws);
  pid_t shell = shell_pid(t);
  ASSERT_GT(shell, 0);
  ASSERT_EQ(srv->call("DELETE", "/api/terminal/users/mem", "own").status, 200);
  EXPECT_TRUE(t.until_closed());
  EXPECT_EQ(t.close_code, 4430);
  EXPECT_EQ(t.close_reason, "ACCESS_REVOKED");
  // Signal 0 delivers nothing and only tests whether the pid exists. A zombie still answers it, so
  // this passes once the shell has been reaped too.
  EXPECT_TRUE(gone_within([&] { return ::kill(shell, 0) != 0; }, 30s));

  // Listed again so that the second terminal is admitted and only the ban can be what closes it.
  ASSERT_EQ(srv->call("POST", "/api/terminal/users", "own", json::object{{"user_id", "mem"}}).status, 201);
  auto again = open("mem");
  ASSERT_TRUE(again.ws);
  pid_t shell2 = shell_pid(again);
  ASSERT_GT(shell2, 0);
  auto ban = srv->call("POST", "/api/users/mem/ban", "own", json::object{{"reason", "test"}});
  ASSERT_EQ(ban.status, 200) << ban.raw;
  EXPECT_TRUE(again.until_closed());
  EXPECT_EQ(again.close_code, 4403);
  EXPECT_EQ(again.close_reason, "BANNED");
  EXPECT_TRUE(gone_within([&] { return ::kill(shell2, 0) != 0; }, 30s));
}

TEST_F(TerminalWs, ClientThatStopsReadingCostsNoMemory) {
  pid_t server = srv->server->process().pid();
  auto slow = open("own");
  ASSERT_TRUE(slow.ws);
  pid_t shell = shell_pid(slow);
  ASSERT_GT(shell, 0);
  // Measured with the session already running, so its start-up cost is not counted as growth.
  int64_t before = rss_kb(server);
  // Endless output: with one message in flight at a time, the pty fills up and the command blocks
  // instead of the server buffering its lines.
  slow.input("yes\n");
  std::this_thread::sleep_for(3s);  // the client reads nothing meanwhile
  int64_t during = rss_kb(server);
  EXPECT_LT(during - before, testutil::memory_bound_kib(32 * 1024)) << "RSS grew by " << (during - before) << " KiB";
  // A second terminal must still answer while the first is stalled.
  auto other = open("own");
  ASSERT_TRUE(other.ws);
  other.input("echo other-$((5*5))\n");
  EXPECT_TRUE(other.until("other-25"));
  slow.ws->close_socket();
  // The output command belongs to the same session as the shell, so checking the members shows
  // that it ended as well.
  EXPECT_TRUE(gone_within([&] { return ::kill(shell, 0) != 0 && terminal::SessionMembers(shell).empty(); }, 30s));
}

}  // namespace
}  // namespace qirova
