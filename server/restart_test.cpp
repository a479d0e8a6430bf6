// The real binary started again over its own data directory: the database keeps its locks while
// outside programs open it, one server per data directory and per database (a refused start
// writes nothing), a failed start writes nothing, the start's records, a closed standard
// output, the statistics board from the first answer, and program arguments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/process.h"
#include "testutil/test_server.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::testutil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

const std::string kSecret = "restart-test-secret-0c4f7a2e9b1d46e8";

Env server_env(Env extra = {}) {
  Env env{{"JWT_SECRET", kSecret}, {"EMAIL_ENABLED", "false"}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

std::unique_ptr<TestServer> start_in(const fs::path& cwd, Env extra = {}) {
  TestServerOptions opt;
  opt.cwd = cwd;
  opt.env = server_env(std::move(extra));
  auto s = TestServer::start(opt);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

void stop(TestServer& s) {
  ASSERT_TRUE(s.process().signal(SIGTERM));
  auto st = s.process().wait_exit(kPatience);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited && st->code == 0) << s.process().err();
}

// An outside program's open and close of the database, as an operator's `sqlite3 qiro.db`:
// the rows it reads, one per line.
std::vector<std::string> outside_read(const fs::path& db, const std::string& sql) {
  TempDir home;
  Env env = base_env();
  env["HOME"] = home.path().string();
  auto p = Process::start({.exe = "/usr/bin/sqlite3", .args = {"-readonly", db.string(), sql}, .cwd = home.path(), .env = env});
  EXPECT_TRUE(p) << (p ? "" : p.error().message);
  if (!p) return {};
  auto st = (*p)->wait_exit(kPatience);
  EXPECT_TRUE(st && st->exited && st->code == 0) << (*p)->err();
  std::vector<std::string> rows;
  std::string out = (*p)->out();
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    if (nl > at) rows.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return rows;
}

// The server process's descriptors that name a deleted file.
std::vector<std::string> deleted_files_held(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    auto target = fs::read_symlink(it->path(), ec);
    if (!ec && target.string().ends_with(" (deleted)")) out.push_back(target.string());
    ec.clear();
  }
  return out;
}

std::set<std::string> usernames(const fs::path& db) {
  auto d = db::Db::open(db.string());
  EXPECT_TRUE(d);
  std::set<std::string> out;
  if (d) {
    EXPECT_TRUE((*d)->query("SELECT username FROM users", [&](const db::Row& r) { out.insert(r.text(0)); }));
  }
  return out;
}

// A second server started as `po` says: it ends at once with status 1; its output.
std::string refused_second_start(ProcessOptions po) {
  auto second = Process::start(std::move(po));
  EXPECT_TRUE(second) << (second ? "" : second.error().message);
  if (!second) return {};
  auto st = (*second)->wait_exit(kPatience);
  const std::string out = (*second)->out() + (*second)->err();
  EXPECT_TRUE(st && st->exited && st->code == 1) << out;
  return out;
}
std::string refused_second_start(const fs::path& cwd, const Env& env) {
  return refused_second_start(ProcessOptions{.cwd = cwd, .env = env});
}

// Every name under `root` ("data/" for a folder).
std::set<std::string> names_under(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.insert(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
  return out;
}

}  // namespace

// Restart, then outside opens and closes of the database around sign-ups and a backup: the
// server's write-ahead log is never unlinked, what it wrote is visible outside at once, and after
// a SIGKILL the next start finds both accounts.
TEST(Restart, DatabaseKeepsItsLocksWhileOutsideProgramsOpenIt) {
  TempDir dir;
  {
    auto first = start_in(dir.path());
    ASSERT_TRUE(first);
    stop(*first);
  }
  auto srv = start_in(dir.path());
  ASSERT_TRUE(srv);
  const fs::path db = srv->data_dir() / "qiro.db";
  EXPECT_EQ(outside_read(db, "SELECT COUNT(*) FROM users WHERE username LIKE 'keeper%'"), std::vector<std::string>{"0"});

  Account owner = sign_up(*srv, "keeper1", "10.20.0.1");
  Account other = sign_up(*srv, "keeper2", "10.20.0.2");
  ASSERT_FALSE(owner.id.empty());
  ASSERT_FALSE(other.id.empty());
  EXPECT_EQ(outside_read(db, "SELECT username FROM users WHERE username LIKE 'keeper%' ORDER BY username"),
            (std::vector<std::string>{"keeper1", "keeper2"}));

  auto backup = call_as(*srv, "POST", "/api/admin/backup", owner);
  EXPECT_EQ(backup.status, 200) << backup.body;
  Account third = sign_up(*srv, "keeper3", "10.20.0.3");
  EXPECT_EQ(outside_read(db, "SELECT COUNT(*) FROM users WHERE username LIKE 'keeper%'"),
            std::vector<std::string>{"3"});

  EXPECT_TRUE(fs::exists(db.string() + "-wal"));
  EXPECT_EQ(deleted_files_held(srv->process().pid()), std::vector<std::string>{});
  srv->process().kill();

  auto again = start_in(dir.path());
  ASSERT_TRUE(again);
  auto names = usernames(db);
  for (const char* n : {"keeper1", "keeper2", "keeper3"}) EXPECT_TRUE(names.contains(n)) << n;
}

// A second server on the same data directory ends at once with one error naming the directory
// and the first server's process (even while the lock file still holds an earlier server's id,
// as before a starting server has written its own); the first serves on.
TEST(Restart, SecondServerOnTheSameDataDirectoryIsRefused) {
  TempDir dir;
  auto srv = start_in(dir.path());
  ASSERT_TRUE(srv);
  std::ofstream(fs::path(srv->data_dir()) / "qiro.lock", std::ios::trunc) << "999999\n";
  Env env = base_env();
  env["PORT"] = "0";
  for (auto& [k, v] : server_env()) env[k] = v;
  const std::string out = refused_second_start(dir.path(), env);
  const std::string pid = std::to_string(srv->process().pid());
  size_t errors = 0;
  for (size_t at = out.find("\"level\":\"ERROR\""); at != std::string::npos; at = out.find("\"level\":\"ERROR\"", at + 1))
    ++errors;
  EXPECT_EQ(errors, 1u) << out;
  EXPECT_NE(out.find("another server (process " + pid + ") is running on the data directory " +
                     fs::canonical(srv->data_dir()).string()),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("server listening"), std::string::npos);
  auto health = srv->get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(srv->process().running());
}

// A second start beside a running server ends before it writes anything: neither on the same
// data directory (whose .env holds a weak development secret the second start would rewrite)
// nor from a data directory of its own whose DB_PATH names the running server's database.
TEST(Restart, SecondServerOnTheSameDatabaseEndsBeforeWritingAnything) {
  const std::string weak_env = "JWT_SECRET=weak-dev-secret\nEMAIL_ENABLED=false\n";
  struct Case {
    const char* what;
    bool own_data_dir;
    std::string refused_on;
  } cases[] = {
      {"the same data directory", false, "the data directory "},
      {"its own data directory, DB_PATH naming the running server's database", true, "the database "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, other;
    fs::create_directories(dir.path() / "data");
    std::ofstream(dir.path() / "data/.env") << weak_env;
    TestServerOptions opt;
    opt.cwd = dir.path();
    opt.env = {{"ALLOW_DEV_SECRET", "true"}};
    auto srv = TestServer::start(opt);
    ASSERT_TRUE(srv) << srv.error().message;

    Env env = base_env();
    env["PORT"] = "0";
    const fs::path db = fs::canonical(dir.path() / "data/qiro.db");
    if (c.own_data_dir) env["DB_PATH"] = db.string();
    const std::string out = refused_second_start(c.own_data_dir ? other.path() : dir.path(), env);
    const std::string on =
        c.own_data_dir ? c.refused_on + db.string() : c.refused_on + fs::canonical(dir.path() / "data").string();
    EXPECT_NE(out.find("another server (process " + std::to_string((*srv)->process().pid()) + ") is running on " + on),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("server listening"), std::string::npos);

    std::ifstream in(dir.path() / "data/.env");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), weak_env);
    EXPECT_FALSE(fs::exists(other.path() / "data/.env"));
    auto health = (*srv)->get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
}

// A second server whose DB_PATH reaches the running server's database file by another name (a
// hard link, or a bind mount where the test may mount) is refused by the file's identity: exit 1
// naming the running process, nothing in its folder but what every refused start leaves (its data
// directory with that directory's lock), the first server's .env and
// rows unchanged and still served. Started again over a file of two names, the first server warns.
TEST(Restart, SecondServerOnAnotherNameOfTheDatabaseFileIsRefused) {
  TempDir dir, linked;
  auto srv = start_in(dir.path());
  ASSERT_TRUE(srv);
  ASSERT_FALSE(sign_up(*srv, "linked1", "10.21.0.1").id.empty());
  const fs::path db = dir.path() / "data/qiro.db";
  const std::string env_file = read_file(dir.path() / "data/.env");
  const std::string pid = std::to_string(srv->process().pid());

  struct Case {
    const char* what;
    bool mount;
  } cases[] = {{"a hard link", false}, {"a bind mount", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir mounted;
    const fs::path folder = c.mount ? mounted.path() : linked.path();
    const fs::path name = folder / "elsewhere.db";
    Env env = base_env();
    env["PORT"] = "0";
    env["DB_PATH"] = name.string();
    for (auto& [k, v] : server_env()) env[k] = v;
    ProcessOptions po{.cwd = folder, .env = env};
    if (!c.mount) {
      fs::create_hard_link(db, name);
    } else {
      // The file mounted over an empty one in a mount namespace of the server's own.
      std::ofstream(name) << "";
      const std::vector<std::string> mount = {"--mount", "/bin/sh", "-c", "mount --bind \"$1\" \"$2\" && exec \"$3\"",
                                              "sh", db.string(), name.string()};
      std::vector<std::string> try_mount = mount;
      try_mount.push_back("/bin/true");
      auto probe = Process::start({.exe = "/usr/bin/unshare", .args = try_mount, .cwd = folder, .env = base_env()});
      auto probed = probe ? (*probe)->wait_exit(kPatience) : std::nullopt;
      if (!probed || !probed->exited || probed->code != 0) {
        std::cout << "[ SKIPPED  ] no mount namespace for this user: the bind mount is not tried\n";
        continue;
      }
      po.exe = "/usr/bin/unshare";
      po.args = mount;
      po.args.push_back(qirova_bin());
    }
    const std::set<std::string> before = names_under(folder);
    const std::string out = refused_second_start(po);
    EXPECT_NE(out.find("another server (process " + pid + ") is running on the database " +
                       fs::canonical(name).string()),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("reached there by another name (a hard link or a bind mount)"), std::string::npos) << out;
    EXPECT_EQ(out.find("server listening"), std::string::npos);
    std::set<std::string> expected = before;
    expected.insert({"data/", "data/qiro.lock", "elsewhere.db.lock"});
    EXPECT_EQ(names_under(folder), expected);
  }

  EXPECT_EQ(read_file(dir.path() / "data/.env"), env_file);
  ASSERT_FALSE(sign_up(*srv, "linked2", "10.21.0.2").id.empty());
  auto names = usernames(db);
  EXPECT_TRUE(names.contains("linked1") && names.contains("linked2"));
  auto health = srv->get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  stop(*srv);
  auto again = start_in(dir.path());
  ASSERT_TRUE(again);
  EXPECT_NE(again->process().out().find("has 2 names (hard links)"), std::string::npos) << again->process().out();
}

// The database file replaced under a running server (copied to a temporary name beside it and
// moved over it, as a careless restore does): a second server with a data directory of its own
// and the same DB_PATH finds a file no server holds by its identity, and is refused by the
// database's name, naming the database and the running server, which serves on. Once that one
// has stopped, the second serves the file.
TEST(Restart, SecondServerOnADatabaseFileReplacedUnderTheFirstIsRefused) {
  TempDir dir, other, outside;
  const fs::path db = fs::canonical(outside.path()) / "shared.db";
  auto first = start_in(dir.path(), {{"DB_PATH", db.string()}});
  ASSERT_TRUE(first);
  Account owner = sign_up(*first, "replaced1", "10.24.0.1");
  ASSERT_FALSE(owner.id.empty());
  auto made = call_as(*first, "POST", "/api/channels", owner,
                      json::serialize(json::object{{"name", "kept"}, {"type", "text"}}));
  ASSERT_EQ(made.status, 201) << made.body;

  const fs::path copy = outside.path() / "shared.db.restoring";
  fs::copy_file(db, copy);
  fs::rename(copy, db);

  Env env = base_env();
  env["PORT"] = "0";
  env["DB_PATH"] = db.string();
  for (auto& [k, v] : server_env()) env[k] = v;
  const auto began = std::chrono::steady_clock::now();
  const std::string out = refused_second_start(other.path(), env);
  std::cout << "[ MEASURED ] refused after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
            << " ms\n";
  const std::string pid = std::to_string(first->process().pid());
  EXPECT_NE(out.find("another server (process " + pid + ") is running on the database " + db.string()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(db.string() + ".lock (the lock on the database's name) is locked by process " + pid),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("server listening"), std::string::npos);
  auto health = first->get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_FALSE(sign_up(*first, "replaced2", "10.24.0.2").id.empty());

  stop(*first);
  auto second = start_in(other.path(), {{"DB_PATH", db.string()}});
  ASSERT_TRUE(second);
  health = second->get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_FALSE(sign_up(*second, "replaced3", "10.24.0.3").id.empty());
}

// A first start and a restart write the same step records, in step order, and every record of
// the log file is in time order.
TEST(Restart, FirstStartAndRestartRunTheSameStepsInOrder) {
  // Records before the log file (step 10) go to standard error: the legal gate's (step 8) there.
  const std::vector<std::string> steps = {
      "\"msg\":\"database initialized successfully\"",
      "\"msg\":\"[email] disabled\"",
      "\"msg\":\"reset all user statuses to offline\"",
      "\"msg\":\"DB worker started\"",
      "\"msg\":\"[cache] msg cache configured",
      "\"msg\":\"WebSocket hub started\"",
      "Protocol: B3",
      "\"msg\":\"server listening\"",
  };
  auto check_steps = [&](const std::string& out) {
    size_t at = 0;
    for (const auto& s : steps) {
      size_t found = out.find(s, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << s << "\n" << out;
      at = found;
    }
  };
  TempDir dir;
  std::string first_out;
  {
    auto first = start_in(dir.path());
    ASSERT_TRUE(first);
    EXPECT_NE(first->process().err().find("\"msg\":\"[legal] gate armed\""), std::string::npos);
    check_steps(first->process().out());
    stop(*first);
  }
  auto again = start_in(dir.path());
  ASSERT_TRUE(again);
  EXPECT_NE(again->process().err().find("\"msg\":\"[legal] gate armed\""), std::string::npos);
  check_steps(again->process().out());
  stop(*again);

  std::string last;
  size_t records = 0;
  for (const auto& line : [&] {
         std::vector<std::string> v;
         std::string text = read_file(again->data_dir() / "qiro.log");
         for (size_t at = 0; at < text.size();) {
           size_t nl = text.find('\n', at);
           if (nl == std::string::npos) nl = text.size();
           v.push_back(text.substr(at, nl - at));
           at = nl + 1;
         }
         return v;
       }()) {
    if (!line.starts_with("{\"time\":\"")) continue;
    std::string t = std::string(json::parse(line).at("time").as_string());
    EXPECT_LE(last, t) << line;  // RFC 3339 in UTC with nanoseconds: text order is time order
    last = t;
    ++records;
  }
  EXPECT_GT(records, 20u);
}

// A restart that fails at the pages directory (step 13), with OWNER_USERNAME naming another
// account: exit 1, and the owner change of step 14 is not made, nor audited.
TEST(Restart, StartFailingBeforeTheDatabaseStepWritesNothing) {
  TempDir dir;
  {
    auto first = start_in(dir.path());
    ASSERT_TRUE(first);
    ASSERT_FALSE(sign_up(*first, "founder", "10.21.0.1").id.empty());
    ASSERT_FALSE(sign_up(*first, "heir", "10.21.0.2").id.empty());
    stop(*first);
  }
  const fs::path pages = dir.path() / "data" / "qiroPages";
  fs::remove_all(pages);
  { std::ofstream(pages) << "not a folder"; }

  Env env = base_env();
  env["PORT"] = "0";
  for (auto& [k, v] : server_env({{"OWNER_USERNAME", "heir"}})) env[k] = v;
  auto p = Process::start({.cwd = dir.path(), .env = env});
  ASSERT_TRUE(p);
  auto st = (*p)->wait_exit(kPatience);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  EXPECT_NE((*p)->out().find("failed to create qiroPages directory"), std::string::npos) << (*p)->out();
  // Its records are in the log file, the error last: nothing was held back.
  const std::string log = read_file(dir.path() / "data" / "qiro.log");
  const size_t last = log.rfind("{\"time\":");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(log.find("\"level\":\"ERROR\",\"msg\":\"failed to create qiroPages directory\"", last), std::string::npos)
      << log.substr(last);

  auto d = db::Db::open((dir.path() / "data" / "qiro.db").string());
  ASSERT_TRUE(d);
  std::map<std::string, std::string> roles;
  ASSERT_TRUE((*d)->query("SELECT username, role FROM users",
                          [&](const db::Row& r) { roles[r.text(0)] = r.text(1); }));
  EXPECT_EQ(roles["founder"], "owner");
  EXPECT_EQ(roles["heir"], "member");
  EXPECT_EQ(**(*d)->scalar_int("SELECT COUNT(*) FROM audit_logs WHERE action = 'change_role'"), 0);
}

// Standard output a pipe whose reader goes away: records written after it fail, and the server
// serves on.
TEST(Restart, ServerSurvivesAClosedStandardOutput) {
  TempDir dir;
  Env env = base_env();
  env["PORT"] = "0";
  for (auto& [k, v] : server_env()) env[k] = v;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto proc = Process::start({.cwd = dir.path(), .env = env, .stdout_fd = out[1]});
  ::close(out[1]);
  ASSERT_TRUE(proc) << proc.error().message;

  // Read until the listening record, then the reader goes away.
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  int port = 0;
  while (port == 0 && std::chrono::steady_clock::now() < until) {
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, size_t(n));
    if (seen.find("server listening") != std::string::npos && seen.find('\n', seen.find("server listening")) != std::string::npos)
      port = TestServer::parse_listening_port(seen);
  }
  ::close(out[0]);
  ASSERT_NE(port, 0) << seen;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  for (int i = 0; i < 3; ++i) {
    json::object login{{"username", "nobody"}, {"password", "wrong-password"}};
    auto r = http_post(base + "/api/auth/login", json::serialize(login), client_headers("10.22.0." + std::to_string(i + 1)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << r->body;
  }
  auto health = http_get(base + "/health");
  ASSERT_TRUE(health) << (*proc)->err();
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE((*proc)->running()) << "the server ended";
}

// Two sessions READY right after a restarted server's first answer: the statistics board counts
// both at once.
TEST(Restart, StatisticsBoardCountsSessionsFromTheFirstAnswer) {
  TempDir dir;
  Account a, b;
  std::string board;
  {
    auto first = start_in(dir.path());
    ASSERT_TRUE(first);
    a = sign_up(*first, "counted1", "10.23.0.1");
    b = sign_up(*first, "counted2", "10.23.0.2");
    auto r = call_as(*first, "POST", "/api/channels", a,
                     json::serialize(json::object{{"name", "board"}, {"type", "multi"}, {"subtype", "monument"}}));
    ASSERT_EQ(r.status, 201) << r.body;
    board = std::string(json_body(r).at("channel").at("id").as_string());
    stop(*first);
  }
  auto srv = start_in(dir.path());
  ASSERT_TRUE(srv);
  auto health = srv->get("/health");
  ASSERT_TRUE(health);
  ASSERT_EQ(health->status, 200);
  auto s1 = open_session(*srv, a.token);
  auto s2 = open_session(*srv, b.token);
  ASSERT_TRUE(s1 && s2);
  auto r = call_as(*srv, "GET", "/api/channels/" + board + "/monument", a);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_body(r).at("current_online_count").as_int64(), 2);
}

// Any program argument: one usage line, exit 2, nothing created in the working directory.
TEST(Restart, ProgramArgumentsAreRefusedWithAUsageLine) {
  for (const char* arg : {"--help", "--version", "serve"}) {
    TempDir dir;
    auto p = Process::start({.args = {arg}, .cwd = dir.path(), .env = base_env()});
    ASSERT_TRUE(p);
    auto st = (*p)->wait_exit(kPatience);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 2) << arg;
    const std::string err = (*p)->err();
    EXPECT_TRUE(err.starts_with("usage: qirova")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("DATA_DIR"), std::string::npos);
    EXPECT_NE(err.find(".env"), std::string::npos);
    EXPECT_EQ((*p)->out(), "");
    EXPECT_TRUE(fs::is_empty(dir.path())) << arg;
  }
}

// Started as the restart fallback starts it: output and errors appended to data/qiro.log and the
// process id in data/qiro.pid. Once the log has rotated (its backup compressed and the rotated
// file removed), descriptors 1 and 2 are the live log, not the removed file; the pid file goes
// when the server stops.
TEST(Restart, FallbackStartFollowsTheRotatedLogAndRemovesItsPidFile) {
  TempDir dir;
  {
    auto first = start_in(dir.path());  // the database, so a rotated log is no sign of a lost one
    ASSERT_TRUE(first);
    stop(*first);
  }
  const fs::path data = dir / "data";
  const fs::path log = data / "qiro.log";
  // One byte short of the rotation size: the logger's first line rotates the file.
  std::ofstream(log).close();
  fs::resize_file(log, 50ull * 1024 * 1024 - 1);
  Env env = base_env();
  env["PORT"] = "0";
  for (auto& [k, v] : server_env()) env[k] = v;
  auto proc = Process::start({.exe = "/bin/sh",
                              .args = {"-c", "echo $$ > data/qiro.pid; exec \"$0\" >> data/qiro.log 2>&1", qirova_bin()},
                              .cwd = dir.path(),
                              .env = env});
  ASSERT_TRUE(proc) << proc.error().message;
  const pid_t pid = (*proc)->pid();

  auto backup_done = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data, ec))
      if (e.path().extension() == ".gz") return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return backup_done() && read_file(log).find("server listening") != std::string::npos; }))
      << read_file(log).substr(0, 4000);
  const std::string live = fs::canonical(log).string();
  for (int fd : {1, 2}) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(target.string(), live) << "descriptor " << fd;
  }
  // Nothing is written twice: standard output is the file itself.
  std::string text = read_file(log);
  size_t first = text.find("server listening");
  EXPECT_EQ(text.find("server listening", first + 1), std::string::npos) << text;

  EXPECT_EQ(read_file(data / "qiro.pid"), std::to_string(pid) + "\n");
  ASSERT_TRUE((*proc)->signal(SIGTERM));
  auto st = (*proc)->wait_exit(kPatience);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited && st->code == 0) << read_file(log).substr(0, 4000);
  EXPECT_FALSE(fs::exists(data / "qiro.pid"));
}
