// The statistics board from outside: the real binary, fixture rows written straight
// into its database file, the route over HTTP, and the long-term records across
// orderly stops and starts of the same data folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <boost/json/serialize.hpp>

#include "telemetry/monument.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace std::chrono_literals;
using testutil::Account;
using testutil::TestServer;
namespace json = boost::json;

namespace {

// Opens a second connection to the file the server itself may be using. The busy timeout makes a
// statement wait up to 5 seconds for a lock instead of failing at once. Returns null when the file
// cannot be opened, which callers that write fixtures assert on.
std::unique_ptr<db::Db> open_db(const std::filesystem::path& data) {
  auto d = db::Db::open((data / "qiro.db").string());
  if (!d) return nullptr;
  (void)(*d)->exec_script("PRAGMA busy_timeout=5000");
  return std::move(*d);
}

std::string sql_time(time::TimePoint t) { return db::time_text(t); }

// One server, two accounts and four channels are shared by the tests of this suite through static
// members. The tests only read the board, so the counts set up by `fixture` hold whatever order
// they run in.
struct Board : ::testing::Test {
  static inline std::unique_ptr<TestServer> srv;
  static inline Account owner, member;
  static inline std::string board, note, text, hidden;

  // Uses EXPECT because a fatal gtest assertion needs a function returning void. On an answer
  // without a channel it returns an empty id, and the tests that use that id then fail.
  static std::string create(const json::object& body) {
    auto r = testutil::call_as(*srv, "POST", "/api/channels", owner, json::serialize(body));
    EXPECT_EQ(r.status, 201) << r.body;
    auto b = testutil::json_body(r);
    return b.is_object() && b.as_object().contains("channel") ? std::string(b.at("channel").at("id").as_string()) : "";
  }

  // Accounts come first because `create` acts as the owner, and channels come before `fixture`,
  // which needs their ids. The four channels made here are the whole of the expected
  // `total_channels`.
  static void SetUpTestSuite() {
    auto s = TestServer::start();
    ASSERT_TRUE(s) << s.error().message;
    srv = std::move(*s);
    owner = testutil::sign_up(*srv, "owner1", "10.9.0.1");
    member = testutil::sign_up(*srv, "member1", "10.9.0.2");
    board = create({{"name", "board"}, {"type", "multi"}, {"subtype", "monument"}});
    note = create({{"name", "notes"}, {"type", "multi"}, {"subtype", "note"}});
    text = create({{"name", "talk"}, {"type", "text"}});
    hidden = create({{"name", "secret board"}, {"type", "multi"}, {"subtype", "monument"}, {"is_private", true}});
    fixture();
  }
  // Ends the server with the suite rather than leaving it to the destruction of statics at program
  // exit.
  static void TearDownTestSuite() { srv.reset(); }

  static void fixture() {
    auto d = open_db(srv->data_dir());
    ASSERT_TRUE(d);
    auto now = time::now();
    // Rounding down to whole days since the epoch gives 00:00 UTC, the boundary the
    // `messages_today` figure is tested against.
    auto day = time::TimePoint(std::chrono::floor<std::chrono::days>(now.time_since_epoch()));
    // With the two accounts that signed up, the bot brings `total_users` to 3; the row with
    // `banned_at` set must not count.
    ASSERT_TRUE(d->exec("INSERT INTO users (id, username, password_hash, role, banned_at) VALUES "
                        "('u-banned', 'gone', 'x', 'member', ?), ('u-bot', 'helper', 'x', 'bot', NULL)",
                        sql_time(now)));
    // Placeholders are channel, author, client id, creation time and deletion time. A null pointer
    // in the last place stores NULL, meaning not deleted. All three rows count in
    // `total_messages`, but only m2 and m3 in `messages_today`, as m1 falls one second before
    // midnight.
    const char* msg = "INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at, "
                      "deleted_at) VALUES ('channel', ?, ?, ?, 'x', ?, ?)";
    ASSERT_TRUE(d->exec(msg, text, owner.id, "m1", sql_time(day - 1s), nullptr));  // yesterday 23:59:59
    ASSERT_TRUE(d->exec(msg, text, owner.id, "m2", sql_time(day), nullptr));       // today 00:00:00
    ASSERT_TRUE(d->exec(msg, text, owner.id, "m3", sql_time(now), sql_time(now)));  // deleted, still counted
    // The id is assigned by the database, so it is read back for the attachment row below.
    auto m2 = d->scalar_int("SELECT id FROM messages WHERE client_msg_id = 'm2'");
    ASSERT_TRUE(m2 && *m2);
    // The second attachment names a message that was not inserted. The expected `total_uploads` of
    // 1 shows that such a row is left out.
    ASSERT_TRUE(d->exec("INSERT INTO message_attachments (message_id, position, url) VALUES (?, 0, '/uploads/a'), "
                        "(999999, 0, '/uploads/b')",
                        **m2));
    // The ended call lasts 125.5 seconds and is expected as 125, so the fraction is cut off. The
    // active call has no end: it counts in `total_calls` but adds no seconds.
    ASSERT_TRUE(d->exec("INSERT INTO call_histories (id, dm_id, caller_id, callee_id, status, started_at, ended_at) "
                        "VALUES ('c1', 'd', 'a', 'b', 'ended', ?, ?), ('c2', 'd', 'a', 'b', 'active', ?, NULL)",
                        sql_time(now - 10min), sql_time(now - 10min + 125500ms), sql_time(now)));
    // Two rows in the log plus the 30 stored next as already pruned give the expected 32.
    ASSERT_TRUE(d->exec("INSERT INTO ai_tool_logs (user_id, tool_name) VALUES ('a', 't'), ('a', 't')"));
    ASSERT_TRUE(d->exec("INSERT OR REPLACE INTO server_settings (`key`, value) VALUES ('total_ai_tool_calls_pruned', '30')"));
    // Three spellings for the flag: `false` hides, while `False` and the empty string must still
    // read as shown. Keys without a row cover the default.
    ASSERT_TRUE(d->exec("INSERT INTO channel_settings (channel_id, `key`, value) VALUES (?, 'monument_show_users', "
                        "'false'), (?, 'monument_show_uptime', 'False'), (?, 'monument_show_calls', '')",
                        board, board, board));
  }

  static json::value get_board(const std::string& id, const Account& who) {
    auto r = testutil::call_as(*srv, "GET", "/api/channels/" + id + "/monument", who);
    EXPECT_EQ(r.status, 200) << r.body;
    return testutil::json_body(r);
  }
};

// Gives an empty string when the body holds no error object, so an unexpected answer shows up as a
// mismatch of messages instead of an exception.
std::string err_msg(const testutil::HttpResponse& r) {
  auto b = testutil::json_body(r);
  return b.is_object() && b.as_object().contains("error") ? std::string(b.at("error").at("message").as_string()) : "";
}

}  // namespace

// Each refusal is checked by status and by message, since the status alone would not tell which
// check produced it.
TEST_F(Board, RefusesWhatIsNoBoardOrNotVisible) {
  struct Case {
    std::string id;
    const Account* who;
    int status;
    std::string message;
  } cases[] = {
      {note, &owner, 400, "Channel is not a monument"},
      {text, &owner, 400, "Channel is not a monument"},
      {"no-such-channel", &owner, 404, "Channel not found"},
      {hidden, &member, 403, "No access to this channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = testutil::call_as(*srv, "GET", "/api/channels/" + c.id + "/monument", *c.who);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(err_msg(r), c.message);
  }
  // The same private board answers its owner, so the 403 above comes from the member's access and
  // not from the channel.
  EXPECT_EQ(testutil::call_as(*srv, "GET", "/api/channels/" + hidden + "/monument", owner).status, 200);
}

// Read as the member, which also shows that a plain account sees the full set of figures: 35 plus
// `visibility`.
TEST_F(Board, FiguresFollowTheirDefinitions) {
  auto b = get_board(board, member).as_object();
  EXPECT_EQ(b.size(), 36u);
  struct Figure {
    const char* key;
    int64_t want;
  } figures[] = {
      {"total_users", 3},        // owner, member, bot; the banned one left out
      {"bot_count", 1},          {"total_channels", 4},
      {"total_messages", 3},     {"messages_today", 2},
      {"total_calls", 2},        {"total_call_seconds", 125},
      {"total_uploads", 1},      {"total_ai_tool_calls", 32},
  };
  // `to_number` converts between the integer kinds of Boost.JSON, so the check does not depend on
  // whether a figure was parsed as signed or unsigned.
  for (const auto& f : figures) EXPECT_EQ(b.at(f.key).to_number<int64_t>(), f.want) << f.key;
  // The boot time differs on every run, so the expected value is read from the same database row.
  auto d = open_db(srv->data_dir());
  auto boot = d->scalar_text("SELECT value FROM server_settings WHERE `key` = 'first_boot_at'");
  ASSERT_TRUE(boot && *boot);
  EXPECT_EQ(b.at("first_boot_at"), json::value(json::string(**boot)));
  // The first start already counts as one.
  EXPECT_EQ(b.at("server_restart_count").to_number<int64_t>(), 1);
  EXPECT_EQ(b.at("peak_daily_messages_at"), "");  // never reached: no time of 1970

  const auto& v = b.at("visibility").as_object();
  // Fatal on purpose: the loop below indexes the key list by position and would run past its end
  // if the object had more entries.
  ASSERT_EQ(v.size(), 24u);
  size_t i = 0;
  for (const auto& kv : v) EXPECT_EQ(kv.key(), telemetry::MonumentVisibilityKeys()[i++]);
  EXPECT_EQ(v.at("monument_show_users"), false);
  EXPECT_EQ(v.at("monument_show_uptime"), true);
  EXPECT_EQ(v.at("monument_show_calls"), true);
  EXPECT_EQ(v.at("monument_show_sounds"), true);
}

// The member reads the board over HTTP without a socket, so the expected count of 1 is the owner's
// connection alone. `ws` has to stay in scope while polling, because it holds that connection
// open.
TEST_F(Board, OnlineCountIsUsersWithASession) {
  auto ws = testutil::ws_connect(srv->port(), "/ws?token=" + owner.token + "&p=B3");
  ASSERT_TRUE(ws && ws->status == 101);
  int64_t online = 0;
  // The count may trail the completed handshake, so the board is read repeatedly until it shows 1;
  // `online` keeps the last value for the failure message.
  EXPECT_TRUE(testutil::eventually([&] {
    online = get_board(board, member).at("current_online_count").to_number<int64_t>();
    return online == 1;
  })) << online;
}

// Starts its own server instead of using the suite's, because it stops the process and edits
// stored records. One data folder goes through three runs, and the restart count must read 1, 2
// and 3.
TEST(BoardRecords, SurviveOrderlyStopsAndLoadDigitsOnly) {
  auto s = TestServer::start();
  ASSERT_TRUE(s) << s.error().message;
  auto& srv = **s;
  Account owner = testutil::sign_up(srv, "owner1", "10.9.1.1");
  auto r = testutil::call_as(srv, "POST", "/api/channels", owner,
                             R"({"name":"board","type":"multi","subtype":"monument"})");
  ASSERT_EQ(r.status, 201);
  std::string board(testutil::json_body(r).at("channel").at("id").as_string());
  // Waiting for the exit matters: the stored records are read next, and the process must have
  // finished writing them.
  ASSERT_TRUE(srv.process().signal(SIGTERM));
  ASSERT_TRUE(srv.process().wait_exit(testutil::kPatience));
  // Returns `(none)` for a missing row, which keeps it apart from a row holding an empty string.
  auto stored = [&](const char* key) {
    auto d = open_db(srv.data_dir());
    auto v = d->scalar_text("SELECT value FROM server_settings WHERE `key` = ?", key);
    return v && *v ? **v : std::string("(none)");
  };
  EXPECT_EQ(stored("server_restart_count"), "1");
  EXPECT_NE(stored("total_uptime_seconds"), "(none)");

  // The same folder started again, by hand: the records go on from what was stored.
  auto restart = [&]() -> std::unique_ptr<testutil::Process> {
    // Same working directory as the first run, so the same data is found. Port 0 lets the system
    // choose a free port, which is why `board_of` has to parse the port from the output.
    testutil::ProcessOptions po;
    po.cwd = srv.dir();
    po.env = testutil::base_env();
    po.env["PORT"] = "0";
    auto p = testutil::Process::start(po);
    EXPECT_TRUE(p);
    // Null means the process did not start or did not report that it was listening in time;
    // callers assert on it before use.
    if (!p || !(*p)->wait_for("server listening", testutil::kPatience)) return nullptr;
    return std::move(*p);
  };
  auto board_of = [&](testutil::Process& p) {
    // The token is the one from sign-up in the first run, so these requests also rely on the login
    // outliving a restart.
    int port = TestServer::parse_listening_port(p.out() + p.err());
    auto h = testutil::http_do({.method = "GET",
                                .url = "http://127.0.0.1:" + std::to_string(port) + "/api/channels/" + board + "/monument",
                                .headers = testutil::client_headers(owner.ip, owner.token)});
    EXPECT_TRUE(h && h->status == 200) << (h ? h->body : h.error().message);
    return h ? testutil::json_body(*h) : json::value();
  };
  auto second = restart();
  ASSERT_TRUE(second);
  EXPECT_EQ(board_of(*second).at("server_restart_count").to_number<int64_t>(), 2);
  // The process is stopped before its rows are edited, so that its own write on shutdown cannot
  // replace the edited values.
  second->signal(SIGTERM);
  ASSERT_TRUE(second->wait_exit(testutil::kPatience));
  EXPECT_EQ(stored("server_restart_count"), "2");

  {
    // The block closes this connection before the next start. An UPDATE that matches no row still
    // succeeds, so the checks below also depend on both rows having been stored by the earlier
    // runs.
    auto d = open_db(srv.data_dir());
    ASSERT_TRUE(d->exec("UPDATE server_settings SET value = '1a2' WHERE `key` = 'total_sticker_sends'"));
    ASSERT_TRUE(d->exec("UPDATE server_settings SET value = '-5' WHERE `key` = 'total_sound_plays'"));
  }
  auto third = restart();
  ASSERT_TRUE(third);
  auto b = board_of(*third);
  // Loading keeps digits and drops other characters: `1a2` becomes 12, and `-5` becomes 5, not a
  // negative count.
  EXPECT_EQ(b.at("total_sticker_sends").to_number<int64_t>(), 12);
  EXPECT_EQ(b.at("total_sound_plays").to_number<int64_t>(), 5);
  EXPECT_EQ(b.at("server_restart_count").to_number<int64_t>(), 3);
}
