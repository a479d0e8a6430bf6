// User groups and their members from outside: the real binary, WebSocket sessions,
// binding, terminal-list and page rows written straight into the database.
#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "testutil/live_server_fixture.h"

namespace qirova::testfix {
namespace {

// All tests share one live server and one database, so rows and users left by one test are still
// there in the next. Tests therefore make their own groups, mostly add different users, and avoid
// asserting total counts of groups.
struct UserGroups : ::testing::Test {
  static inline LiveServer* srv = nullptr;

  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    for (auto u : {"mem", "rol", "cnt", "j1", "j2", "x1", "racer"}) srv->user(u);
    srv->user("adm", "admin");
    auto now = time::format_rfc3339(time::now());
    // Grants are written straight into the table to set up two limited managers: "rol" holds
    // manage_roles only, and "cnt" holds manage_roles and manage_channels but not manage_content.
    // AuthorityDecidesWhoManagesAGroup depends on exactly these gaps.
    must(srv->db->exec("INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, scope_id, "
                       "created_by) VALUES ('g1', 'manage_roles', 'user', 'rol', 'server', '', 'own'), "
                       "('g2', 'manage_roles', 'user', 'cnt', 'server', '', 'own'), "
                       "('g3', 'manage_channels', 'user', 'cnt', 'server', '', 'own')"));
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // Stops each test at once if the suite setup left no server, instead of dereferencing null.
  void SetUp() override { ASSERT_TRUE(srv); }

  // Creates a group as the owner and returns its id, or an empty string on failure. It uses EXPECT
  // because the ASSERT macros can only be used in functions returning void, so the calling test
  // carries on after a failure here.
  static std::string make(const std::string& name) {
    auto r = srv->call("POST", "/api/user-groups", "own", json::value{{"name", name}, {"color", "#f00"}});
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.status == 201 ? std::string(r.body.at("group").at("id").as_string()) : "";
  }
  // Acts as the owner unless told otherwise. The whole reply is returned so that callers can check
  // refusals as well as successes.
  static Reply add(const std::string& g, const std::string& user, const std::string& who = "own") {
    return srv->call("POST", "/api/user-groups/" + g + "/members", who, json::value{{"user_id", user}});
  }
  static Reply remove(const std::string& g, const std::string& user, const std::string& who = "own") {
    return srv->call("DELETE", "/api/user-groups/" + g + "/members/" + user, who);
  }
};

TEST_F(UserGroups, CreateListAndSystemGroups) {
  auto m = srv->call("POST", "/api/user-groups", "mem", json::value{{"name", "x"}});
  EXPECT_EQ(m.status, 403);
  EXPECT_EQ(err_message(m), "Missing permission: manage_roles");
  // Connects before the group is created, since the socket must already be open to receive the
  // USER_GROUP_CREATE event. The listener is a plain member, so this also shows the event is not
  // limited to managers.
  auto ws = srv->connect("mem");
  ASSERT_TRUE(ws);
  auto r = srv->call("POST", "/api/user-groups", "own", json::value{{"name", "Mods"}, {"color", "#f00"}});
  ASSERT_EQ(r.status, 201) << r.raw;
  std::vector<std::string> keys;
  // Boost.JSON objects keep insertion order, so comparing a vector checks the order of the members
  // as well as their names.
  for (auto& kv : r.body.at("group").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "color", "badge_id", "created_by", "created_at"}));
  EXPECT_EQ(r.body.at("group").at("type"), "custom");
  EXPECT_EQ(r.body.at("group").at("badge_id"), "");
  auto ev = LiveServer::until(*ws, "USER_GROUP_CREATE");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("d").at("group").at("id"), r.body.at("group").at("id"));

  // Covers an empty body, cut-off JSON, a non-object, an empty name, a name of the wrong type and
  // a missing name. These are sent as raw text, and all must give the same message, whichever
  // layer notices the problem.
  for (const char* body : {"", "{", "[]", R"({"name":""})", R"({"name":5})", R"({"color":"x"})"}) {
    auto bad = srv->call("POST", "/api/user-groups", "own", std::optional<std::string>(body));
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(err_message(bad), "Invalid request body") << body;
  }
  // One name of 101 characters and one color of 33 are refused, so the accepted lengths can be at
  // most 100 and 32.
  EXPECT_EQ(srv->call("POST", "/api/user-groups", "own", json::value{{"name", std::string(101, 'n')}}).status, 400);
  EXPECT_EQ(srv->call("POST", "/api/user-groups", "own", json::value{{"name", "n"}, {"color", std::string(33, 'c')}})
                .status,
            400);

  auto list = srv->call("GET", "/api/user-groups", "mem");
  ASSERT_EQ(list.status, 200);
  const auto& groups = list.body.at("groups").as_array();
  // Three is the least possible: "Mods" plus the two system groups. Other tests may have added
  // more on the shared server, so the system groups are located from the end of the list.
  ASSERT_GE(groups.size(), 3u);
  EXPECT_EQ(groups[groups.size() - 2].at("id"), "system_admins");
  EXPECT_EQ(groups.back().at("id"), "system_owners");

  auto admins = srv->call("GET", "/api/user-groups/system_admins/members", "mem");
  ASSERT_EQ(admins.status, 200);
  std::set<std::string> ids;
  for (const auto& e : admins.body.at("members").as_array()) {
    ids.emplace(e.at("user_id").as_string());
    EXPECT_EQ(e.at("group_id"), "system_admins");
    EXPECT_TRUE(e.as_object().contains("username") && e.as_object().contains("nickname"));
  }
  // No member row was inserted for this group, yet both accounts appear: "adm" with the admin role
  // and "own" with the owner role. An owner therefore counts among the admins too.
  EXPECT_EQ(ids, (std::set<std::string>{"own", "adm"}));
  // Even the owner cannot delete a system group or change its members, while the color change
  // below is allowed.
  EXPECT_EQ(err_message(srv->call("DELETE", "/api/user-groups/system_admins", "own")), "Cannot delete system groups");
  EXPECT_EQ(err_message(add("system_admins", "mem")), "Cannot modify system group members");
  EXPECT_EQ(srv->call("PATCH", "/api/user-groups/system_admins", "own", json::value{{"color", "#0f0"}}).status, 200);
  // An empty object is a valid update that changes nothing, so the color set just before must
  // still be there.
  auto same = srv->call("PATCH", "/api/user-groups/system_admins", "own", json::value(json::object{}));
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body.at("group").at("color"), "#0f0");
  EXPECT_TRUE(LiveServer::until(*ws, "USER_GROUP_UPDATE"));
  // The id is unknown and the body is broken. Expecting 404 and not 400 fixes the order of the two
  // checks.
  auto unknown = srv->call("PATCH", "/api/user-groups/nope", "own", std::optional<std::string>("{not json"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(err_message(unknown), "Group not found");
}

TEST_F(UserGroups, MembersComeAndGoWithTheirPermissionsAndSight) {
  auto g = make("Crew");
  auto priv = srv->channel("own", {{"name", "crew-room"}, {"type", "text"}, {"is_private", true}});
  // Binds the group to the private channel before j1 connects and joins. The channel can then
  // reach j1 only through the membership, which is what the events below must show.
  must(srv->db->exec("INSERT INTO channel_user_groups (channel_id, user_group_id, created_at) VALUES (?, ?, ?)", priv, g,
                     time::format_rfc3339(time::now())));
  auto j1 = srv->connect("j1");
  auto other = srv->connect("mem");
  ASSERT_TRUE(j1 && other);

  auto r = add(g, "j1");
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.body.at("member").at("user_id"), "j1");
  // Waits for one frame of each kind in any order; the checks below then require exactly one of
  // each among the frames collected.
  Frames all = LiveServer::collect_until(*j1, {{"PERMISSIONS_UPDATE", 1}, {"CHANNEL_CREATE", 1}, {"USER_GROUP_MEMBER_ADD", 1}});
  ASSERT_EQ(LiveServer::only(all, {"PERMISSIONS_UPDATE"}).size(), 1u);
  auto created = LiveServer::only(all, {"CHANNEL_CREATE"});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].at("d").at("id"), json::value(priv));
  EXPECT_EQ(LiveServer::only(all, {"USER_GROUP_MEMBER_ADD"}).size(), 1u);
  // A bystander learns about the new member but must receive neither the private channel nor a
  // permission update. The check covers the frames that arrived up to the member event.
  auto seen_other = LiveServer::collect_until(*other, {{"USER_GROUP_MEMBER_ADD", 1}});
  EXPECT_EQ(LiveServer::only(seen_other, {"USER_GROUP_MEMBER_ADD"}).size(), 1u);
  EXPECT_TRUE(LiveServer::only(seen_other, {"CHANNEL_CREATE", "PERMISSIONS_UPDATE"}).empty());

  struct Case {
    Reply r;
    int status;
    std::string message;
  };
  // The requests run while this list is built, and braced initializers are evaluated left to
  // right. They must all come before the removal below, because the 409 case needs j1 to be a
  // member still.
  const std::vector<Case> cases{
      {add(g, "j1"), 409, "User already in group"},
      {add(g, "ghost"), 404, "User not found"},
      {srv->call("POST", "/api/user-groups/" + g + "/members", "own", std::optional<std::string>("{}")), 400,
       "Invalid request body"},
      {remove(g, "mem"), 404, "Member not found in group"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status) << c.message;
    EXPECT_EQ(err_message(c.r), c.message);
  }
  auto out = remove(g, "j1");
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(out.body, (json::object{{"removed", true}}));
  // Leaving the group takes the channel away again. The delete event names it under "channel_id",
  // where the create event used "id".
  all = LiveServer::collect_until(*j1, {{"CHANNEL_DELETE", 1}, {"USER_GROUP_MEMBER_REMOVE", 1}});
  auto gone = LiveServer::only(all, {"CHANNEL_DELETE"});
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].at("d").at("channel_id"), json::value(priv));
  EXPECT_EQ(LiveServer::only(all, {"USER_GROUP_MEMBER_REMOVE"}).size(), 1u);
}

TEST_F(UserGroups, AnAdministratorGroupOpensEveryPrivateChannel) {
  auto g = make("Admins2");
  auto priv = srv->channel("own", {{"name", "top-secret"}, {"type", "text"}, {"is_private", true}});
  // The grant goes to the group before j2 connects or joins, so the later join is the only thing
  // that can raise j2's permissions.
  ASSERT_EQ(srv->call("POST", "/api/permissions/grants", "own",
                      json::value{{"permission", "administrator"}, {"subject_type", "user_group"}, {"subject_id", g}})
                .status,
            201);
  auto ws = srv->connect("j2");
  ASSERT_TRUE(ws);
  ASSERT_EQ(add(g, "j2").status, 201);
  // Collects one id member from the frames of a given kind. The result is a set, so repeated
  // frames collapse and the order of arrival does not matter.
  auto ids_of = [](const Frames& frames, std::string_view op, std::string_view key) {
    std::set<std::string> ids;
    for (const auto& f : LiveServer::only(frames, {op})) ids.emplace(f.at("d").at(key).as_string());
    return ids;
  };
  // Every private channel opens in one diff, sent as one burst.
  auto all = LiveServer::collect_until(*ws, [&](const Frames& got) {
    // A fixed frame count would not work here, because private channels left by earlier tests open
    // as well. Waiting for the permission update and for this test's own channel avoids depending
    // on which tests ran before.
    return !LiveServer::only(got, {"PERMISSIONS_UPDATE"}).empty() && ids_of(got, "CHANNEL_CREATE", "id").contains(priv);
  });
  auto perms = LiveServer::only(all, {"PERMISSIONS_UPDATE"});
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(perms[0].at("d").at("permissions"), json::array{"administrator"});
  std::set<std::string> created = ids_of(all, "CHANNEL_CREATE", "id");
  EXPECT_TRUE(created.contains(priv));
  ASSERT_EQ(remove(g, "j2").status, 200);
  // Waits until every channel that was opened has been closed. The includes algorithm needs sorted
  // ranges, which std::set provides. The equality check afterwards also fails if a channel that
  // was never opened gets closed.
  std::set<std::string> deleted = ids_of(LiveServer::collect_until(*ws, [&](const Frames& got) {
    return std::ranges::includes(ids_of(got, "CHANNEL_DELETE", "channel_id"), created);
  }), "CHANNEL_DELETE", "channel_id");
  EXPECT_EQ(deleted, created);
}

TEST_F(UserGroups, AuthorityDecidesWhoManagesAGroup) {
  auto bound = make("Bound");
  auto priv = srv->channel("own", {{"name", "bound-room"}, {"type", "text"}, {"is_private", true}});
  auto now = time::format_rfc3339(time::now());
  must(srv->db->exec("INSERT INTO channel_user_groups (channel_id, user_group_id, created_at) VALUES (?, ?, ?)", priv,
                     bound, now));
  // Renaming is allowed with manage_roles alone, even though the group gives access to a private
  // channel that "rol" cannot manage. Deleting the group or adding a member changes who has that
  // access, so both are refused below.
  EXPECT_EQ(srv->call("PATCH", "/api/user-groups/" + bound, "rol", json::value{{"name", "Renamed"}}).status, 200);
  for (auto r : {srv->call("DELETE", "/api/user-groups/" + bound, "rol"), add(bound, "mem", "rol")}) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(err_message(r), "Cannot manage a group that holds permissions you lack");
    // This refusal names no single permission, so the details are an empty object, in contrast to
    // the manage_content case further down.
    EXPECT_EQ(r.body.at("error").at("details"), json::object{});
  }

  auto paged = make("Paged");
  // The channel group and its page are both public, so private access plays no part here. What the
  // user group gains from this binding is tied to the page, and "cnt" lacks manage_content.
  must(srv->db->exec("INSERT INTO channel_groups (id, name, position, is_private, created_by, created_at) "
                     "VALUES ('cg-page', 'Pages', 0, 0, 'own', ?)",
                     now));
  must(srv->db->exec("INSERT INTO channels (id, name, type, subtype, config, position, group_id, is_private, "
                     "retention_limit, created_by, created_at) VALUES ('ug-page', 'p', 'page', '', '{}', 0, 'cg-page', "
                     "0, 0, 'own', ?)",
                     now));
  must(srv->db->exec("INSERT INTO channel_group_user_groups (channel_group_id, user_group_id, created_at) VALUES "
                     "('cg-page', ?, ?)",
                     paged, now));
  auto content = add(paged, "mem", "cnt");
  EXPECT_EQ(content.status, 403);
  // The refusal names the one permission that is missing. manage_roles and manage_channels, which
  // "cnt" does hold, are not enough.
  EXPECT_EQ(content.body.at("error").at("details"), (json::object{{"permission", "manage_content"}}));
  // Checks the table directly, so that a refusal sent after the row was already stored would be
  // caught.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM user_group_members WHERE group_id = ?", paged), 0);

  auto term = make("Term");
  // Being on the terminal list is enough to put the group beyond an admin: "adm" gets 403 for the
  // same add that succeeds for the owner.
  must(srv->db->exec("INSERT INTO terminal_user_groups (user_group_id, created_at) VALUES (?, ?)", term, now));
  EXPECT_EQ(add(term, "mem", "adm").status, 403);
  EXPECT_EQ(add(term, "mem", "own").status, 201);
}

TEST_F(UserGroups, DeletingAGroupLeavesNoRowNamingIt) {
  auto g = make("Doomed");
  ASSERT_EQ(add(g, "x1").status, 201);
  std::vector<std::string> grants;
  // Two grants are made so that the deletion has more than one to announce. Their ids are kept in
  // creation order for the comparison below.
  for (auto key : {"manage_ai", "view_audit_log"}) {
    auto r = srv->call("POST", "/api/permissions/grants", "own",
                       json::value{{"permission", key}, {"subject_type", "user_group"}, {"subject_id", g}});
    ASSERT_EQ(r.status, 201);
    grants.emplace_back(r.body.at("grant").at("id").as_string());
  }
  auto now = time::format_rfc3339(time::now());
  ASSERT_TRUE(srv->db->exec("INSERT INTO sticker_packs (id, name, visibility) VALUES ('p', 'p', 'private')"));
  ASSERT_TRUE(srv->db->exec("INSERT INTO sound_packs (id, name, visibility) VALUES ('p', 'p', 'private')"));
  // The numbered placeholders let every statement take the same two arguments, the group id as ?1
  // and the time as ?2, although the terminal table has one column fewer. A new table that names
  // user groups needs a line here and in the count list below.
  for (auto sql : {"INSERT INTO note_editor_groups (channel_id, user_group_id, created_at) VALUES ('c', ?1, ?2)",
                   "INSERT INTO wh_ip_publisher_groups (channel_id, user_group_id, created_at) VALUES ('c', ?1, ?2)",
                   "INSERT INTO sticker_pack_user_groups (pack_id, user_group_id, created_at) VALUES ('p', ?1, ?2)",
                   "INSERT INTO sound_pack_user_groups (pack_id, user_group_id, created_at) VALUES ('p', ?1, ?2)",
                   "INSERT INTO badge_user_groups (badge_id, user_group_id, created_at) VALUES ('b', ?1, ?2)",
                   "INSERT INTO terminal_user_groups (user_group_id, created_at) VALUES (?1, ?2)"})
    must(srv->db->exec(sql, g, now));
  // x1 belongs to the group and "mem" does not. Both connect after the setup, so the frames they
  // receive next come from the deletion.
  auto x1 = srv->connect("x1");
  auto other = srv->connect("mem");
  ASSERT_TRUE(x1 && other);
  auto r = srv->call("DELETE", "/api/user-groups/" + g, "own");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, (json::object{{"deleted", true}}));
  // Expects one grant event for each deleted grant, here two, plus a single group deletion.
  auto all = LiveServer::collect_until(*other, {{"PERMISSION_GRANT_UPDATE", grants.size()}, {"USER_GROUP_DELETE", 1}});
  std::vector<std::string> deleted;
  for (const auto& f : LiveServer::only(all, {"PERMISSION_GRANT_UPDATE"}))
    deleted.emplace_back(f.at("d").at("grant_id").as_string());
  // Compares vectors, so the grant events must arrive in the order the grants were created.
  EXPECT_EQ(deleted, grants);
  EXPECT_EQ(LiveServer::only(all, {"USER_GROUP_DELETE"}).size(), 1u);
  // The former member loses what the grants gave and must be told so, with exactly one update and
  // not one for each grant.
  EXPECT_EQ(LiveServer::only(LiveServer::collect_until(*x1, {{"PERMISSIONS_UPDATE", 1}}), {"PERMISSIONS_UPDATE"}).size(), 1u);
  // Each query takes the deleted group's id, but the column differs: the group's own row has it in
  // id, member rows in group_id, grants in subject_id and the other tables in user_group_id.
  for (auto sql : {"SELECT COUNT(*) FROM user_groups WHERE id = ?", "SELECT COUNT(*) FROM user_group_members WHERE group_id = ?",
                   "SELECT COUNT(*) FROM permission_grants WHERE subject_id = ?",
                   "SELECT COUNT(*) FROM note_editor_groups WHERE user_group_id = ?",
                   "SELECT COUNT(*) FROM wh_ip_publisher_groups WHERE user_group_id = ?",
                   "SELECT COUNT(*) FROM sticker_pack_user_groups WHERE user_group_id = ?",
                   "SELECT COUNT(*) FROM sound_pack_user_groups WHERE user_group_id = ?",
                   "SELECT COUNT(*) FROM badge_user_groups WHERE user_group_id = ?",
                   "SELECT COUNT(*) FROM terminal_user_groups WHERE user_group_id = ?"})
    EXPECT_EQ(srv->count(sql, g), 0) << sql;
}

TEST_F(UserGroups, ConcurrentAddsStoreOneRow) {
  auto g = make("Race");
  std::vector<std::future<int>> calls;
  // The async policy forces each call onto its own thread. Without it the library may defer the
  // calls, and they would then run one after another inside get() and never compete.
  for (int i = 0; i < 10; ++i) calls.push_back(std::async(std::launch::async, [&] { return add(g, "racer").status; }));
  int created = 0, conflict = 0;
  for (auto& f : calls) {
    int s = f.get();
    // Adds the comparison as 0 or 1. Ten calls must split into one 201 and nine 409; any other
    // status lowers the sum and fails the test.
    created += s == 201;
    conflict += s == 409;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(conflict, 9);
  // The replies alone could hide a duplicate, so the stored rows are counted too.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM user_group_members WHERE group_id = ?", g), 1);
}

}  // namespace
}  // namespace qirova::testfix
