// The restart machinery's rules in process: the systemd gate over fixture cgroup
// texts and a fake systemctl, port resolution, quoting, the version pattern, and
// the start-up report of an update's result through a recording notifier.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "config/dotenv.h"
#include "db/sqlite.h"
#include "testutil/process.h"
#include "update/apply.h"
#include "update/restart.h"

using namespace qirova;
using namespace qirova::update;
namespace json = boost::json;
namespace fs = std::filesystem;

// Each row is a whole cgroup text with either the expected unit or a piece of the expected error.
// The rows cover system and user services, a login scope, a bare user manager, a sub-cgroup below
// a service, and v1 lines with and without a v2 line beside them.
TEST(Restart, UnitFromCgroup) {
  struct Case {
    std::string text, unit, error;
    bool user = false;
  } cases[] = {
      {"0::/system.slice/qiro.service\n", "qiro.service", ""},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/qiro.service", "qiro.service", "", true},
      {"0::/user.slice/user-1000.slice/session-2.scope", "", "the process runs in session-2.scope, not in a service"},
      {"0::/user.slice/user-1000.slice/user@1000.service", "", "belongs to a user manager, not to a service"},
      {"0::/", "", "no service unit in cgroup /"},
      {"0::/system.slice/qiro.service/worker", "qiro.service", ""},
      {"1:name=systemd:/system.slice/a.service\n0::/system.slice/b.service", "b.service", ""},
      {"12:cpu:/x", "", "no systemd cgroup in /proc/self/cgroup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = systemd_unit_from_cgroup(c.text);
    // An empty error marks a row that must succeed. The others match only part of the message,
    // since it also quotes the cgroup path.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->first, c.unit);
      EXPECT_EQ(r->second, c.user);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
  // Each text breaks one property and leaves the rest valid, so each message can be tied to its
  // own check.
  EXPECT_EQ(parse_systemctl_restart("LoadState=not-found\nRestart=always\nMainPID=1").error().message,
            "unit LoadState is \"not-found\", not loaded");
  EXPECT_EQ(parse_systemctl_restart("LoadState=loaded\nRestart=sometimes\nMainPID=1").error().message,
            "unrecognised Restart value \"sometimes\"");
  EXPECT_EQ(parse_systemctl_restart("LoadState=loaded\nRestart=no\nMainPID=x").error().message,
            "unrecognised MainPID \"x\"");
}

TEST(Restart, SystemdGateWithFakeHooks) {
  // hooks() is shared by the whole test process, so the originals are put back at the end;
  // otherwise later tests would talk to the fakes below.
  Hooks saved = hooks();
  std::string restart_value = "on-failure";
  // Matches this process so that the lookup accepts the unit; any other number makes it fail
  // before the policy is judged.
  long main_pid = long(::getpid());
  std::vector<std::string> seen_args;
  hooks().is_under_systemd = [] { return true; };
  hooks().read_self_cgroup = [] { return Result<std::string>("0::/user.slice/user@1000.service/app.slice/q.service\n"); };
  // Captures by reference, so changing restart_value or main_pid later in the test changes what
  // the next gate call is told, without installing a new hook.
  hooks().run_systemctl = [&](std::chrono::milliseconds, const std::vector<std::string>& args) -> Result<std::string> {
    seen_args = args;
    return fmt::format("LoadState=loaded\nRestart={}\nMainPID={}\n", restart_value, main_pid);
  };
  GateResult g = systemd_restart_gate("restart");
  EXPECT_TRUE(g.refused);
  EXPECT_EQ(g.code, "SYSTEMD_RESTART_NOT_ALWAYS");
  EXPECT_EQ(g.details["unit"], "q.service");
  EXPECT_EQ(g.details["restart"], "on-failure");
  EXPECT_EQ(g.details["manager"], "user");
  EXPECT_NE(g.message.find("systemctl --user daemon-reload"), std::string::npos);
  EXPECT_NE(g.message.find("so the server was not restarted"), std::string::npos);
  EXPECT_EQ(seen_args.front(), "--user");
  EXPECT_EQ(seen_args.back(), "q.service");
  // The same refusal has different wording per operation: anything other than "restart" gets the
  // update text.
  EXPECT_NE(systemd_restart_gate("apply").message.find("the update was not applied"), std::string::npos);

  // Only the policy changes here, which shows that the refusal above came from on-failure and not
  // from the lookup.
  restart_value = "always";
  g = systemd_restart_gate("apply");
  EXPECT_FALSE(g.refused);
  EXPECT_TRUE(g.systemd_mode);

  main_pid = 1;  // another process is the unit's main process: fall back to the script
  g = systemd_restart_gate("restart");
  EXPECT_FALSE(g.refused);
  EXPECT_FALSE(g.systemd_mode);
  EXPECT_EQ(g.log_warning, "server restart: could not confirm that systemd restarts this server, using the script");
  hooks() = saved;
}

TEST(Restart, PortsQuotingAndVersions) {
  // Makes a lookup function over its own copy of the map, so the real environment plays no part in
  // the port checks.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const std::string& k) -> std::optional<std::string> {
      auto it = m.find(k);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  // The operator's 9000 beats 7000 from the file. TLS_PORT is in neither place and becomes 8443.
  EXPECT_EQ(resolve_launch_ports(env({{"PORT", "9000"}}), {}, {{"PORT", "7000"}}), std::pair(9000, 8443));
  // PORT came from .env at start and the file changed since: the file's new value.
  EXPECT_EQ(resolve_launch_ports(env({{"PORT", "7000"}}), {"PORT"}, {{"PORT", "7100"}}), std::pair(7100, 8443));
  // Both variables are set but unusable, one not numeric and one empty, so each falls back to its
  // default.
  EXPECT_EQ(resolve_launch_ports(env({{"PORT", "abc"}, {"TLS_PORT", ""}}), {}, {}), std::pair(8080, 8443));

  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  // The dash makes this an invalid shell name, so it must be filtered out while GOOD_KEY is kept.
  config::record_dot_env_key("BAD-KEY");
  config::record_dot_env_key("GOOD_KEY");
  std::string unset = script_env_unset();
  EXPECT_EQ(unset.find("BAD-KEY"), std::string::npos);
  EXPECT_NE(unset.find("-u 'GOOD_KEY'"), std::string::npos);
  EXPECT_NE(unset.find("-u 'INVOCATION_ID'"), std::string::npos);
  // The spaces inside the parentheses are part of the expected text, which has to be a valid bash
  // array even with no names in it.
  EXPECT_TRUE(unset.starts_with("( ") && unset.ends_with(" )"));

  // An absolute data directory ignores the workdir; a relative one is joined to it.
  EXPECT_EQ(script_pid_file("/w", "/abs/data"), "/abs/data/qiro.pid");
  EXPECT_EQ(script_pid_file("/w", "data"), "/w/data/qiro.pid");

  // The accepted samples have two to four numeric parts, at most one leading letter and an
  // optional suffix after a dash. The rejected ones each break one of these: a single part, five
  // parts, two letters, an empty suffix, a space, or no text at all.
  for (const char* ok : {"B2.6.62", "V1.2", "1.2.3.4", "2.0-rc.1"}) EXPECT_TRUE(is_release_version(ok)) << ok;
  for (const char* bad : {"1", "1.2.3.4.5", "AB1.2", "1.2-", "1.2 .3", ""}) EXPECT_FALSE(is_release_version(bad)) << bad;
}

TEST(Restart, ScriptsAreRefusedInAFolderOthersMayWrite) {
  testutil::TempDir d;
  // Mode 0777 without the sticky bit is the case write_script refuses, and it must do so before it
  // creates anything.
  fs::permissions(d.path(), fs::perms(0777));
  EXPECT_FALSE(write_script((d.path() / "restart.sh").string(), "#!/bin/bash\n"));
  EXPECT_FALSE(fs::exists(d.path() / "restart.sh"));
  fs::permissions(d.path(), fs::perms(0755));
  fs::create_symlink("/etc/hostname", d.path() / "restart.sh");  // a stale entry is replaced, never followed
  ASSERT_TRUE(write_script((d.path() / "restart.sh").string(), "#!/bin/bash\n"));
  EXPECT_FALSE(fs::is_symlink(d.path() / "restart.sh"));
  // The mode has to be exactly 0700 whatever umask the test runs under.
  EXPECT_EQ(fs::status(d.path() / "restart.sh").permissions() & fs::perms::all, fs::perms(0700));
}

namespace {

// One recorded notifier call, in the order of the notifier's arguments.
struct Note {
  std::string user, type, title, body;
  json::object meta;
};

// The temporary directory stands in for the data directory, where the tests drop record files, and
// also holds the database whose users get the notes.
struct ResultReport : ::testing::Test {
  testutil::TempDir dir;
  std::unique_ptr<db::Db> db;
  std::vector<Note> notes;

  void SetUp() override {
    auto d = db::Db::open((dir.path() / "t.db").string());
    ASSERT_TRUE(d);
    db = std::move(*d);
    // A bare table with one id column is enough here. The three rows are why a full broadcast is
    // expected to give three notes.
    ASSERT_TRUE(db->exec_script("CREATE TABLE users (id TEXT); INSERT INTO users VALUES ('u1'), ('banned'), ('bot');"));
    // The callback keeps a pointer to this fixture, so TearDown has to clear it before the fixture
    // is destroyed.
    set_result_notifier([this](const std::string& u, const std::string& type, const std::string& title,
                               const std::string& body, const json::object& meta) -> Status {
      notes.push_back({u, type, title, body, meta});
      return {};
    });
  }
  void TearDown() override { set_result_notifier(nullptr); }
  void put(const char* name, const std::string& text) { std::ofstream(dir.path() / name) << text; }
};

}  // namespace

// Only a pending record exists, with no result file. In systemd mode the fact that a server is
// running again counts as success, and both files must be gone afterwards so that the next start
// reports nothing.
TEST_F(ResultReport, PendingSystemdRecordBecomesASuccessForEveryUser) {
  put("update_pending.json", R"({"from_version":"B2.6.62","to_version":"B9.9.9","triggered_by":"u1","mode":"systemd"})");
  broadcast_update_result(*db, dir.path().string());
  ASSERT_EQ(notes.size(), 3u);
  // The second row is notified like the others, so the broadcast does not pick users by id.
  EXPECT_EQ(notes[1].user, "banned");
  EXPECT_EQ(notes[0].type, "system");
  EXPECT_EQ(notes[0].title, "Server update successful");
  EXPECT_EQ(notes[0].body, "Updated from B2.6.62 to B9.9.9");
  EXPECT_EQ(notes[0].meta.at("level"), "success");
  EXPECT_EQ(notes[0].meta.at("action"), "server_update");
  EXPECT_FALSE(fs::exists(dir.path() / "update_pending.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "update_result.json"));
}

TEST_F(ResultReport, ResultTextsAndBrokenFiles) {
  put("update_result.json", R"({"result":"rolled_back","from_version":"B2.6.62","to_version":"B9.9.8"})");
  broadcast_update_result(*db, dir.path().string());
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].title, "Server update failed");
  EXPECT_EQ(notes[0].body, "Update to B9.9.8 failed, rolled back to B2.6.62");
  EXPECT_EQ(notes[0].meta.at("level"), "error");

  notes.clear();
  // An unknown result value is reported as a success, unlike rolled_back above.
  put("update_result.json", R"({"result":"odd","from_version":"a","to_version":"b"})");
  broadcast_update_result(*db, dir.path().string());
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].title, "Server update successful");

  notes.clear();
  // Truncated JSON sends nothing, yet the file is still removed, so a broken record is not read
  // again at each start.
  put("update_result.json", "{");
  broadcast_update_result(*db, dir.path().string());
  EXPECT_TRUE(notes.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "update_result.json"));

  // A manual-restart record of another process counts as finished; nothing at all does nothing.
  put("update_pending.json", R"({"from_version":"a","to_version":"b","mode":"manual_restart","pid":1,"started_at":5})");
  broadcast_update_result(*db, dir.path().string());
  EXPECT_EQ(notes.size(), 3u);
  notes.clear();
  // The call before this one used up the pending record, so a repeat finds no file and stays
  // silent.
  broadcast_update_result(*db, dir.path().string());
  EXPECT_TRUE(notes.empty());
}
