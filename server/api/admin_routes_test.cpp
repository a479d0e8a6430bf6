// Audit log, announcement and registration mode routes against the real binary.
#include <gtest/gtest.h>

#include <set>

#include "admin/invites.h"
#include "api/admin_routes.h"
#include "testutil/live_server_fixture.h"

namespace qirova::api {
namespace {
using namespace testfix;

// The server and its database are shared by the suite, so audit rows and settings left by one test
// are visible to the next. Exact counts therefore filter on an action or on a target.
class AdminRoutesTest : public ::testing::Test {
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
  // Sends no Authorization header, unlike the fixture's call(). A failed transfer returns a
  // default Reply, which the caller's status check is there to catch; a body that is not JSON
  // makes the parse throw.
  static Reply anonGet(const std::string& path) {
    testutil::HttpRequest req;
    req.method = "GET";
    req.url = srv->server->url(path);
    auto r = testutil::http_do(req);
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = json::parse(r->body);
    return out;
  }
  static LiveServer* srv;
};
LiveServer* AdminRoutesTest::srv = nullptr;

// Fills the table directly through the database, which gives full control over actors and
// timestamps, and then reads it back through the route.
TEST_F(AdminRoutesTest, AuditLogNewestFirstCappedAndFiltered) {
  // 250 rows, 2 seconds apart, every fifth by "system", plus one "boot" row.
  std::string sql = "INSERT INTO audit_logs (actor_id, action, target_type, target_id, details, ip, created_at) VALUES ";
  for (int i = 0; i < 250; ++i) {
    // Row i is 600 - 2 * i seconds old: row 0 is ten minutes old and row 249 is 102 seconds old.
    // Ages fall as i rises, so t249 is the newest of the loop's rows.
    auto t = time::format_rfc3339(time::now() - std::chrono::seconds(600 - 2 * i));
    // The comma goes before every row but the first. System rows are the multiples of 5, 50 in
    // all, and half of these have an even i.
    sql += std::string(i ? "," : "") + "('" + (i % 5 == 0 ? "system" : "u" + std::to_string(i)) + "', '" +
           (i % 2 ? "act_odd" : "act_even") + "', 'user', 't" + std::to_string(i) + "', '', '', '" + t + "')";
  }
  // Stamped with the current time, so it sorts ahead of the 250 rows above.
  sql += ",('boot', 'change_role', 'user', 'own', '', '', '" + time::format_rfc3339(time::now()) + "')";
  must(srv->db->exec_script(sql));

  auto all = srv->call("GET", "/api/admin/audit-log", "own");
  ASSERT_EQ(all.status, 200);
  const auto& rows = all.body.at("audit_logs").as_array();
  // At least 251 rows exist, so exactly 200 shows the cap. Having the boot row first and t249
  // second shows that the cap keeps the newest rows.
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows[0].at("actor_id"), "boot");
  EXPECT_EQ(rows[1].at("target_id"), "t249");
  // Together with the loop below this pins the row's shape: eight members and no others.
  EXPECT_EQ(rows[0].as_object().size(), 8u);
  for (auto f : {"id", "actor_id", "action", "target_type", "target_id", "details", "ip", "created_at"})
    EXPECT_TRUE(rows[0].as_object().contains(f)) << f;

  auto odd = srv->call("GET", "/api/admin/audit-log?action=act_odd", "own");
  for (const auto& r : odd.body.at("audit_logs").as_array()) EXPECT_EQ(r.at("action"), "act_odd");
  // Half of the 250 rows have an odd i, and 125 is below the cap, so the whole match is returned.
  EXPECT_EQ(odd.body.at("audit_logs").as_array().size(), 125u);
  // "act" is a prefix of both inserted actions and still matches nothing, so the filter compares
  // the whole name.
  EXPECT_TRUE(srv->call("GET", "/api/admin/audit-log?action=act", "own").body.at("audit_logs").as_array().empty());

  // Of the 125 act_even rows, 25 belong to "system", those where i is a multiple of 10, so the
  // filter has rows to remove.
  auto hidden = srv->call("GET", "/api/admin/audit-log?hide_system=1&action=act_even", "own");
  for (const auto& r : hidden.body.at("audit_logs").as_array()) EXPECT_NE(r.at("actor_id"), "system");
  // The boot row stays although "boot" is no user created here: hiding goes by the actor "system"
  // alone.
  auto boot = srv->call("GET", "/api/admin/audit-log?hide_system=1&action=change_role", "own");
  EXPECT_EQ(boot.body.at("audit_logs").as_array().size(), 1u);
  // The value "true" does not switch hiding on, so the count is the full 125 with the system rows
  // included.
  auto truthy = srv->call("GET", "/api/admin/audit-log?hide_system=true&action=act_even", "own");
  EXPECT_EQ(truthy.body.at("audit_logs").as_array().size(), 125u);

  auto actions = srv->call("GET", "/api/admin/audit-log/actions", "own");
  ASSERT_EQ(actions.status, 200);
  const auto& names = actions.body.at("actions").as_array();
  ASSERT_GE(names.size(), 3u);
  // Strictly less-than checks two rules at once: the names are sorted and none appears twice.
  for (size_t i = 1; i < names.size(); ++i) EXPECT_LT(names[i - 1].as_string(), names[i].as_string());

  auto refused = srv->call("GET", "/api/admin/audit-log", "mem");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(err_message(refused), "Missing permission: view_audit_log");
  EXPECT_EQ(refused.body.at("error").at("details"), (json::object{{"permission", "view_audit_log"}}));
}

TEST_F(AdminRoutesTest, AnnouncementSentAndDismissed) {
  // Connected before anything is sent, so that this client is there to receive the events checked
  // below.
  auto ws = srv->connect("mem");
  ASSERT_TRUE(ws);
  EXPECT_EQ(err_message(srv->call("POST", "/api/admin/announcement", "own", json::value(json::object{{"message", ""}}))),
            "Message is required");
  EXPECT_EQ(srv->call("POST", "/api/admin/announcement", "mem", json::value(json::object{{"message", "x"}})).status, 403);
  auto sent = srv->call("POST", "/api/admin/announcement", "own", json::value(json::object{{"message", "hi"}}));
  ASSERT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, (json::object{{"message", "Announcement sent"}}));
  // Reading this event also takes it off the stream, so the waits in the loop below see the
  // dismissals and not this one.
  auto f = LiveServer::until(*ws, "ANNOUNCEMENT");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->at("d"), (json::object{{"message", "hi"}}));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'announcement' AND details = ?", "hi"), 1);

  // Both rounds answer 200 and send an event with an empty message, but only the first removes
  // something. That is why the audit count after the loop is 1 and not 2.
  for (int round = 0; round < 2; ++round) {  // the second finds nothing to dismiss
    auto d = srv->call("DELETE", "/api/admin/announcement", "own");
    ASSERT_EQ(d.status, 200);
    EXPECT_EQ(d.body, (json::object{{"message", "Announcement dismissed"}}));
    auto g = LiveServer::until(*ws, "ANNOUNCEMENT");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->at("d"), (json::object{{"message", ""}}));
  }
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "dismiss_announcement"), 1);
  // Dismissing deletes the setting's row; it does not leave an empty value behind.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM server_settings WHERE \"key\" = ?", "announcement"), 0);
}

// Reads the mode before and after a change, without signing in. The shared server is left in
// invite mode for whatever runs after this test.
TEST_F(AdminRoutesTest, RegistrationModeIsPublic) {
  auto r = anonGet("/api/registration-mode");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (json::object{{"registration_mode", "open"}}));
  ASSERT_EQ(srv->call("PUT", "/api/settings", "own",
                      json::value(json::object{{"key", "registration_mode"}, {"value", "invite"}})).status,
            200);
  EXPECT_EQ(anonGet("/api/registration-mode").body, (json::object{{"registration_mode", "invite"}}));
}

}  // namespace
}  // namespace qirova::api

namespace qirova::api {
namespace {
using namespace testfix;

TEST_F(AdminRoutesTest, InviteCodesCreatedListedDeleted) {
  // Sent without a body, so both limits take their 0 defaults, which the checks below read back as
  // unlimited values: max_uses 0 and a null expires_at.
  auto r = srv->call("POST", "/api/admin/invite-codes", "own");
  ASSERT_EQ(r.status, 201) << r.raw;
  const auto& ic = r.body.at("invite_code");
  std::string code(ic.at("code").as_string());
  ASSERT_EQ(code.size(), 12u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ic.at("max_uses"), 0);
  EXPECT_EQ(ic.at("uses"), 0);
  EXPECT_TRUE(ic.at("expires_at").is_null());
  // The creation is audited under the first six characters and three dots, so the log does not
  // give away a code that can still be used.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'create_invite_code' AND target_id = ? "
                       "AND details = 'max_uses: 0, expires_at: never'",
                       code.substr(0, 6) + "..."),
            1);
  auto timed = srv->call("POST", "/api/admin/invite-codes", "own",
                         json::value(json::object{{"max_uses", 1}, {"expires_in", 3600}}));
  ASSERT_EQ(timed.status, 201);
  EXPECT_TRUE(timed.body.at("invite_code").at("expires_at").is_string());
  EXPECT_EQ(srv->call("POST", "/api/admin/invite-codes", "mem").status, 403);

  auto list = srv->call("GET", "/api/admin/invite-codes", "own");
  ASSERT_EQ(list.status, 200);
  // A lower bound, because other codes may exist on the shared server.
  EXPECT_GE(list.body.at("invite_codes").as_array().size(), 2u);

  EXPECT_EQ(srv->call("DELETE", "/api/admin/invite-codes/" + code, "own").status, 200);
  auto unknown = srv->call("DELETE", "/api/admin/invite-codes/nosuchcode00", "own");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, (json::object{{"message", "Invite code deleted"}}));
  // The deletion is audited under the full code, unlike the creation, whose row holds the
  // shortened form.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'delete_invite_code' AND target_id = ?", code), 1);
  // Deleting an unknown code reports success but leaves no audit row, so the log records real
  // deletions only.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'delete_invite_code' AND target_id = ?",
                       "nosuchcode00"),
            0);
}

// Calls the helpers directly and needs no server. A set drops duplicates, so one repeated code
// among the 50 would bring the size down to 49.
TEST(InviteCodes, DistinctAndAudited) {
  using admin::GenerateInviteCode;
  using admin::InviteCodeAuditID;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(GenerateInviteCode());
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(InviteCodeAuditID("abcdef123456"), "abcdef...");
  // Text shorter than six characters is returned whole and gets no dots.
  EXPECT_EQ(InviteCodeAuditID("abc"), "abc");
}

}  // namespace
}  // namespace qirova::api
