// Bans, address bans, terminal access lists and their races, against the real binary.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "testutil/live_server_fixture.h"

namespace qirova::api {
namespace {
using namespace testfix;

// One server and one set of accounts serve the whole suite, so bans, list entries and audit rows
// outlive the test that made them. Tests use accounts and addresses of their own or undo their
// changes: m1 is unbanned again in the first test because the second counts banned users and
// expects none.
class ModerationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    for (auto id : {"adm", "adm2"}) srv->user(id, "admin");
    for (auto id : {"m1", "m2", "m3", "m4"}) srv->user(id);
    srv->user("bot1", "bot");
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // A plain request from a forwarded client address (the loopback peer is a trusted proxy):
  // its status, and its error code when it was refused.
  static std::pair<int, std::string> from(const std::string& ip) {
    testutil::HttpRequest req;
    req.method = "GET";
    req.url = srv->server->url("/api/registration-mode");
    req.headers = {{"X-Forwarded-For", ip}};
    auto r = testutil::http_do(req);
    // No HTTP status is -1, so a request that got no reply cannot pass for an expected status.
    if (!r) return {-1, ""};
    Reply out{.status = r->status, .body = json::parse(r->body)};
    return {r->status, err_code(out)};
  }
  static int statusFrom(const std::string& ip) { return from(ip).first; }
  static std::string codeFrom(const std::string& ip) { return from(ip).second; }
  int64_t audits(const std::string& action, const std::string& target) {
    auto n = srv->db->scalar_int("SELECT COUNT(*) FROM audit_logs WHERE action = ? AND target_id = ?", action, target);
    // The query result wraps an optional number, so both layers are checked before the double
    // dereference. A failed query gives -1, which keeps it apart from a true count of 0.
    return n && *n ? **n : -1;
  }
  static LiveServer* srv;
};
LiveServer* ModerationTest::srv = nullptr;

TEST_F(ModerationTest, BanClosesSessionsAnnouncesAndLocksOutUntilUnban) {
  auto victim = srv->connect("m1");
  auto watcher = srv->connect("own");
  ASSERT_TRUE(victim && watcher);

  auto r = srv->call("POST", "/api/users/m1/ban", "own", json::value(json::object{{"reason", "spam"}}));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, (json::object{{"message", "User banned"}}));
  auto closed = victim->wait_close(30s);
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(closed->close_code, 4403);
  EXPECT_EQ(closed->close_reason, "BANNED");
  auto ev = LiveServer::until(*watcher, "USER_BANNED");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("d"), (json::object{{"user_id", "m1"}}));

  auto locked = srv->call("GET", "/api/me", "m1");
  EXPECT_EQ(locked.status, 403);
  // The code is checked as well as the status because a missing permission also answers 403.
  EXPECT_EQ(err_code(locked), "BANNED");
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'ban_user' AND details = ?", "reason: spam"), 1);
  // The four conditions sit in one query, so a count of 1 proves them of the same row, including
  // the offline status after the closed session.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM users WHERE id = ? AND banned_at IS NOT NULL AND ban_reason = 'spam' "
                       "AND status = 'offline'",
                       "m1"),
            1);

  auto un = srv->call("DELETE", "/api/users/m1/ban", "own");
  ASSERT_EQ(un.status, 200);
  EXPECT_EQ(un.body, (json::object{{"message", "User unbanned"}}));
  EXPECT_EQ(srv->call("GET", "/api/me", "m1").status, 200);
  // Unbanning empties the reason instead of leaving the old text, and the status stays offline:
  // the REST call above does not count as being online.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM users WHERE id = ? AND banned_at IS NULL AND ban_reason = '' "
                       "AND status = 'offline'",
                       "m1"),
            1);
  EXPECT_EQ(audits("unban_user", "m1"), 1);
}

TEST_F(ModerationTest, BanRefusalsAndRules) {
  struct Case {
    const char* method;
    const char* actor;
    const char* target;
    int status;
    const char* message;
  } cases[] = {
      {"POST", "adm", "adm", 400, "Cannot ban yourself"},
      {"POST", "adm", "adm2", 403, "Only the owner can ban a non-member"},
      {"DELETE", "adm", "adm2", 403, "Only the owner can unban a non-member"},
      {"POST", "adm", "own", 403, "Cannot ban owner"},
      {"POST", "own", "bot1", 403, "Cannot ban bot"},
      {"POST", "adm", "nobody", 404, "User not found"},
      {"DELETE", "adm", "nobody", 404, "User not found"},
      {"POST", "m2", "m3", 403, "Missing permission: moderate_members"},
  };
  for (const auto& c : cases) {
    auto r = srv->call(c.method, std::string("/api/users/") + c.target + "/ban", c.actor);
    EXPECT_EQ(r.status, c.status) << c.actor << " " << c.method << " " << c.target;
    EXPECT_EQ(err_message(r), c.message) << c.actor << " " << c.method << " " << c.target;
  }
  // Covers m1 as well, so it depends on the earlier test having lifted that ban.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM users WHERE banned_at IS NOT NULL AND id <> ?", "m4"), 0);

  // No body: an empty reason. The owner may ban an administrator.
  ASSERT_EQ(srv->call("POST", "/api/users/m4/ban", "adm").status, 200);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'ban_user' AND target_id = ? AND details = "
                       "'reason: ' AND actor_id = 'adm'",
                       "m4"),
            1);
  // The same target that adm was refused above: the difference is the actor's owner role.
  ASSERT_EQ(srv->call("POST", "/api/users/adm2/ban", "own").status, 200);
  EXPECT_EQ(srv->call("GET", "/api/me", "adm2").status, 403);
  // Both bans are lifted again because the server is shared; adm2 later reads the address ban list
  // and must get 200.
  ASSERT_EQ(srv->call("DELETE", "/api/users/adm2/ban", "own").status, 200);
  ASSERT_EQ(srv->call("DELETE", "/api/users/m4/ban", "adm").status, 200);
}

TEST_F(ModerationTest, AddressBansTakeEffectAtOnceInCanonicalForm) {
  // Served before the ban, which ties the refusal below to the ban itself.
  ASSERT_EQ(statusFrom("203.0.113.9"), 200);
  auto r = srv->call("POST", "/api/admin/ip-bans", "own", json::value(json::object{{"ip", "203.0.113.9"}, {"reason", "x"}}));
  ASSERT_EQ(r.status, 201) << r.raw;
  const auto& row = r.body.at("ip_ban").as_object();
  EXPECT_EQ(row.at("ip"), "203.0.113.9");
  EXPECT_EQ(row.at("reason"), "x");
  EXPECT_EQ(row.at("banned_by"), "own");
  EXPECT_EQ(row.at("source"), "manual");
  // No expiry was sent: the key is present and null. With the size check below, an added or
  // dropped field fails the test.
  EXPECT_TRUE(row.at("expires_at").is_null());
  EXPECT_TRUE(row.at("created_at").is_string());
  EXPECT_EQ(row.size(), 6u);
  EXPECT_EQ(codeFrom("203.0.113.9"), "IP_BANNED");
  EXPECT_EQ(statusFrom("203.0.113.8"), 200);

  // Banning a banned address answers 201 again and replaces the row. The first count finds reason
  // y, the second finds one row in total, so the row with x is gone.
  ASSERT_EQ(srv->call("POST", "/api/admin/ip-bans", "own", json::value(json::object{{"ip", "203.0.113.9"}, {"reason", "y"}}))
                .status,
            201);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM ip_bans WHERE ip = ? AND reason = 'y'", "203.0.113.9"), 1);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM ip_bans WHERE ip = ?", "203.0.113.9"), 1);

  auto mapped = srv->call("POST", "/api/admin/ip-bans", "own", json::value(json::object{{"ip", "::ffff:203.0.113.10"}}));
  ASSERT_EQ(mapped.status, 201);
  EXPECT_EQ(mapped.body.at("ip_ban").at("ip"), "203.0.113.10");
  EXPECT_EQ(codeFrom("203.0.113.10"), "IP_BANNED");
  // Upper case is lowered and the zero groups fold into the '::', so 2001:DB8:0:0::7 becomes
  // 2001:db8::7.
  auto v6 = srv->call("POST", "/api/admin/ip-bans", "own", json::value(json::object{{"ip", "2001:DB8:0:0::7"}}));
  EXPECT_EQ(v6.body.at("ip_ban").at("ip"), "2001:db8::7");
  auto text = srv->call("POST", "/api/admin/ip-bans", "own", json::value(json::object{{"ip", "1.2.3.4:80"}}));
  EXPECT_EQ(text.body.at("ip_ban").at("ip"), "1.2.3.4:80");  // not an address: kept as sent

  for (auto body : {std::string("{}"), std::string("{\"ip\":\"\"}"), std::string("not json")}) {
    // Passed as raw text, because a JSON value could not carry the unreadable third body.
    auto bad = srv->call("POST", "/api/admin/ip-bans", "own", std::optional<std::string>(body));
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(err_message(bad), "IP is required") << body;
  }
  auto list = srv->call("GET", "/api/admin/ip-bans", "own");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.at("ip_bans").as_array().front().at("ip"), "1.2.3.4:80");  // newest first
  EXPECT_EQ(srv->call("GET", "/api/admin/ip-bans", "adm2").status, 200);
  EXPECT_EQ(err_message(srv->call("GET", "/api/admin/ip-bans", "m2")), "Missing permission: manage_security");

  auto del = srv->call("DELETE", "/api/admin/ip-bans/::ffff:203.0.113.10", "own");
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.body, (json::object{{"message", "IP ban removed"}}));
  EXPECT_EQ(statusFrom("203.0.113.10"), 200);
  EXPECT_EQ(audits("ip_unban", "203.0.113.10"), 1);
  // Removing an address that was never banned also answers 200 and still leaves an audit row.
  ASSERT_EQ(srv->call("DELETE", "/api/admin/ip-bans/198.51.100.1", "own").status, 200);
  EXPECT_EQ(audits("ip_unban", "198.51.100.1"), 1);
  // Two, because the replacing ban is audited like the first.
  EXPECT_EQ(audits("ip_ban", "203.0.113.9"), 2);
  ASSERT_EQ(srv->call("DELETE", "/api/admin/ip-bans/203.0.113.9", "own").status, 200);
  EXPECT_EQ(statusFrom("203.0.113.9"), 200);
}

// Separates using the terminal from managing who may use it: the access question is answered for
// an administrator or a member, while the list routes refuse even an administrator.
TEST_F(ModerationTest, TerminalListsAreTheOwnersAlone) {
  auto own = srv->call("GET", "/api/terminal/access", "own");
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(own.body, (json::object{{"has_access", true}, {"is_owner", true}}));
  EXPECT_EQ(srv->call("GET", "/api/terminal/access", "adm").body,
            (json::object{{"has_access", false}, {"is_owner", false}}));
  struct Route {
    const char* method;
    const char* path;
  } routes[] = {{"GET", "/api/terminal/users"},          {"POST", "/api/terminal/users"},
                {"DELETE", "/api/terminal/users/m2"},    {"GET", "/api/terminal/user-groups"},
                {"POST", "/api/terminal/user-groups"},   {"DELETE", "/api/terminal/user-groups/g1"}};
  for (const auto& rt : routes) {
    // One body serves the six routes, although the group routes expect another key and g1 does not
    // exist yet: the owner check has to win over those errors.
    auto r = srv->call(rt.method, rt.path, "adm", json::value(json::object{{"user_id", "m2"}}));
    EXPECT_EQ(r.status, 403) << rt.method << " " << rt.path;
    EXPECT_EQ(err_message(r), "Owner only") << rt.method << " " << rt.path;
  }

  auto add = srv->call("POST", "/api/terminal/users", "own", json::value(json::object{{"user_id", "m2"}}));
  ASSERT_EQ(add.status, 201);
  EXPECT_EQ(add.body, (json::object{{"added", true}}));
  auto again = srv->call("POST", "/api/terminal/users", "own", json::value(json::object{{"user_id", "m2"}}));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(err_message(again), "User already has terminal access");
  // An id without an account is accepted, yet the user list below shows only m2.
  EXPECT_EQ(srv->call("POST", "/api/terminal/users", "own", json::value(json::object{{"user_id", "ghost"}})).status, 201);
  EXPECT_EQ(err_message(srv->call("POST", "/api/terminal/users", "own", json::value(json::object{}))),
            "Invalid request body");
  auto users = srv->call("GET", "/api/terminal/users", "own");
  EXPECT_EQ(users.body, (json::object{{"users", json::array{json::object{
                                                    {"id", "m2"}, {"username", "name-m2"}, {"nickname", "nick-m2"}}}}}));
  EXPECT_TRUE(srv->call("GET", "/api/terminal/access", "m2").body.at("has_access").as_bool());
  // One row, so the refused second add was not audited.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_terminal_user' AND target_type = "
                       "'terminal' AND details = 'user: m2' AND target_id = ?",
                       "m2"),
            1);

  // A listed user group confers access on its members.
  must(srv->db->exec("INSERT INTO user_groups (id, name, type, color, badge_id, created_by, created_at) "
                     "VALUES ('g1', 'ops', 'custom', '', '', 'own', ?)",
                     time::format_rfc3339(time::now())));
  // m3 joins before the group is listed, which lets the next check show that membership alone
  // gives no access.
  must(srv->db->exec("INSERT INTO user_group_members (group_id, user_id, created_at) VALUES ('g1', 'm3', ?)",
                     time::format_rfc3339(time::now())));
  EXPECT_FALSE(srv->call("GET", "/api/terminal/access", "m3").body.at("has_access").as_bool());
  ASSERT_EQ(srv->call("POST", "/api/terminal/user-groups", "own", json::value(json::object{{"user_group_id", "g1"}}))
                .status,
            201);
  EXPECT_EQ(err_message(srv->call("POST", "/api/terminal/user-groups", "own",
                                  json::value(json::object{{"user_group_id", "g1"}}))),
            "Group already has terminal access");
  EXPECT_TRUE(srv->call("GET", "/api/terminal/access", "m3").body.at("has_access").as_bool());
  auto groups = srv->call("GET", "/api/terminal/user-groups", "own");
  ASSERT_EQ(groups.body.at("groups").as_array().size(), 1u);
  EXPECT_EQ(groups.body.at("groups").at(0).at("name"), "ops");

  auto rm = srv->call("DELETE", "/api/terminal/user-groups/g1", "own");
  EXPECT_EQ(rm.body, (json::object{{"removed", true}}));
  // m3 still belongs to the group; taking the group off the list is enough to end the access.
  EXPECT_FALSE(srv->call("GET", "/api/terminal/access", "m3").body.at("has_access").as_bool());
  EXPECT_EQ(audits("remove_terminal_user_group", "g1"), 1);
  auto gone = srv->call("DELETE", "/api/terminal/users/m4", "own");
  // Unlike address bans, removing an entry that is not listed is refused with 404 and leaves no
  // audit row.
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(err_message(gone), "User not found in terminal access list");
  EXPECT_EQ(audits("remove_terminal_user", "m4"), 0);
  EXPECT_EQ(err_message(srv->call("DELETE", "/api/terminal/user-groups/g1", "own")),
            "Group not found in terminal access list");
  ASSERT_EQ(srv->call("DELETE", "/api/terminal/users/m2", "own").status, 200);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_terminal_user' AND details = ?",
                       "user: m2"),
            1);
  EXPECT_FALSE(srv->call("GET", "/api/terminal/access", "m2").body.at("has_access").as_bool());
}

// Runs n copies of one call at once; their replies.
template <class F>
std::vector<Reply> together(int n, F call) {
  // A future from std::async waits in its destructor, so no call outlives this function even if
  // get() throws below.
  std::vector<std::future<Reply>> fs;
  // The async policy gives each copy its own thread; the default policy may put a call off until
  // get(), which would run them one by one.
  for (int i = 0; i < n; ++i) fs.push_back(std::async(std::launch::async, call));
  std::vector<Reply> out;
  for (auto& f : fs) out.push_back(f.get());
  return out;
}

// Sends the same write many times in parallel against three kinds of key: generated codes,
// replaceable address bans and terminal entries that refuse duplicates.
TEST_F(ModerationTest, ParallelWritesKeepOneRowPerKey) {
  auto invites = together(10, [] { return srv->call("POST", "/api/admin/invite-codes", "own"); });
  // A set drops repeats, so a size of 10 means ten different codes.
  std::set<std::string> codes;
  for (const auto& r : invites) {
    ASSERT_EQ(r.status, 201) << r.raw;
    codes.insert(std::string(r.body.at("invite_code").at("code").as_string()));
  }
  EXPECT_EQ(codes.size(), 10u);
  for (const auto& c : codes) EXPECT_EQ(srv->count("SELECT COUNT(*) FROM invite_codes WHERE code = ?", c), 1);

  auto bans = together(20, [] {
    return srv->call("POST", "/api/admin/ip-bans", "own", json::value(json::object{{"ip", "192.0.2.77"}}));
  });
  // A repeated ban replaces the row, so the 20 calls succeed and one row remains.
  for (const auto& r : bans) EXPECT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM ip_bans WHERE ip = ?", "192.0.2.77"), 1);

  auto adds = together(10, [] {
    return srv->call("POST", "/api/terminal/users", "own", json::value(json::object{{"user_id", "racer"}}));
  });
  int created = 0, conflicts = 0;
  for (const auto& r : adds) {
    // A bool adds 0 or 1. With 1 created and 9 conflicts the ten replies are accounted for, so no
    // other status, such as a 500, slipped in.
    created += r.status == 201;
    conflicts += r.status == 409;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(conflicts, 9);
  EXPECT_EQ(audits("add_terminal_user", "racer"), 1);
}

}  // namespace
}  // namespace qirova::api
