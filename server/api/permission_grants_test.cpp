// The grant routes seen from outside: the real binary, gateway sessions over real
// WebSockets, fixture rows (groups, bindings, terminal list, page channels)
// written straight into the server's database.
#include <future>
#include <set>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "testutil/wait.h"

namespace qirova::testfix {
namespace {

// One server and one database serve the whole suite, and nothing is rolled back between tests.
// Grants pile up: m keeps manage_roles after the push test, and a keeps manage_roles and
// manage_channels after the escalation test. A new test should use a user whose grants it knows,
// or add its own to the list below.
struct Grants : ::testing::Test {
  static inline LiveServer* srv = nullptr;

  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    // These names also serve as user ids in the SQL and in the calls below. The user race is kept
    // for the revocation test, which needs an account that starts without grants.
    for (auto u : {"m", "a", "g1", "g2", "out", "adm", "race"}) srv->user(u);
    must(srv->db->exec("UPDATE users SET role = 'admin' WHERE id = 'adm'"));
    group("grp_mods", "Mods");
    group("grp_chan", "ChannelBound");
    group("grp_page", "PageBound");
    group("grp_term", "Terminal");
    member("grp_mods", "g1");
    member("grp_mods", "g2");
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // A fatal failure in SetUp skips the test body, so no test dereferences a null server.
  void SetUp() override { ASSERT_TRUE(srv); }

  static void group(const std::string& id, const std::string& name) {
    must(srv->db->exec("INSERT INTO user_groups (id, name, type, color, badge_id, created_by, created_at) "
                       "VALUES (?, ?, 'custom', '', '', 'own', ?)",
                       id, name, time::format_rfc3339(time::now())));
  }
  static void member(const std::string& group, const std::string& user) {
    must(srv->db->exec("INSERT INTO user_group_members (group_id, user_id, created_at) VALUES (?, ?, ?)", group, user,
                       time::format_rfc3339(time::now())));
  }
  static Reply grant(const std::string& actor, const std::string& key, const std::string& type,
                     const std::string& subject) {
    return srv->call("POST", "/api/permissions/grants", actor,
                     json::value{{"permission", key}, {"subject_type", type}, {"subject_id", subject}});
  }
  // The at() calls throw if the reply holds no grant, so callers check for status 201 first.
  static std::string grant_id(const Reply& r) { return std::string(r.body.at("grant").at("id").as_string()); }
  // Counts the audit rows whose details match exactly, so a longer text with the same beginning is
  // not counted. A failed query or a null result gives -1, which no expected count can equal.
  static int64_t audits(const std::string& action, const std::string& details) {
    auto n = srv->db->scalar_int("SELECT COUNT(*) FROM audit_logs WHERE action = ? AND details = ?", action, details);
    return n && *n ? **n : -1;
  }
};

TEST_F(Grants, MembersAreRefusedAndTheOwnerListsGrantsWithGroupAuthority) {
  // The body {} and the id x would earn the owner a 400 and a 404. That out gets 403 for them
  // shows that the gate answers before the input is looked at.
  for (auto [method, path] : {std::pair{"GET", "/api/permissions/grants"}, std::pair{"POST", "/api/permissions/grants"},
                              std::pair{"DELETE", "/api/permissions/grants/x"}}) {
    auto r = srv->call(method, path, "out", std::optional<std::string>("{}"));
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(err_message(r), "Missing permission: manage_roles");
  }
  auto r = srv->call("GET", "/api/permissions/grants", "own");
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& grants = r.body.at("grants").as_array();
  // Fatal, because the next line reads the first element.
  ASSERT_GE(grants.size(), 1u);
  const auto& seeded = grants[0].as_object();
  EXPECT_EQ(seeded.at("permission"), "administrator");
  EXPECT_EQ(seeded.at("subject_id"), "system_admins");
  EXPECT_EQ(seeded.at("created_by"), "system");
  std::vector<std::string> keys;
  for (auto& kv : seeded) keys.emplace_back(kv.key());
  // Comparing the keys as a list pins their order in the output, which comparing JSON objects
  // would not do.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "permission", "subject_type", "subject_id", "scope_type", "scope_id",
                                            "created_by", "created_at"}));

  // Custom groups by name, then the system groups by name.
  std::vector<std::string> order;
  for (const auto& e : r.body.at("group_authority").as_array()) {
    std::vector<std::string> k;
    for (auto& kv : e.as_object()) k.emplace_back(kv.key());
    EXPECT_EQ(k, (std::vector<std::string>{"group_id", "can_administer", "owner_only", "needs_content"}));
    EXPECT_EQ(e.at("can_administer"), true);  // the owner administers every group
    order.emplace_back(e.at("group_id").as_string());
  }
  // The order follows the names, not the ids: ChannelBound, Mods, PageBound, Terminal, and after
  // them the system groups.
  EXPECT_EQ(order, (std::vector<std::string>{"grp_chan", "grp_mods", "grp_page", "grp_term", "system_admins",
                                             "system_owners"}));
}

TEST_F(Grants, AGrantIsPushedGatesAtOnceAndIsAudited) {
  // Both sockets must be open before the grant is made, or its pushes would have no session to
  // reach.
  auto m_ws = srv->connect("m");
  auto own_ws = srv->connect("own");
  ASSERT_TRUE(m_ws && own_ws);
  auto r = grant("own", "manage_roles", "user", "m");
  ASSERT_EQ(r.status, 201) << r.raw;
  const auto& g = r.body.at("grant");
  EXPECT_EQ(g.at("scope_type"), "server");
  EXPECT_EQ(g.at("scope_id"), "");
  EXPECT_EQ(g.at("created_by"), "own");

  auto push = LiveServer::until(*m_ws, "PERMISSIONS_UPDATE");
  ASSERT_TRUE(push);
  const auto& d = push->at("d");
  EXPECT_EQ(d.at("user_id"), "m");
  // The push carries the whole set of keys, not the change: after the revocation in a later test
  // the same field is an empty array.
  EXPECT_EQ(d.at("permissions"), json::array{"manage_roles"});
  EXPECT_EQ(d.at("is_owner"), false);
  EXPECT_TRUE(d.at("epoch").is_number());
  auto ev = LiveServer::until(*own_ws, "PERMISSION_GRANT_UPDATE");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("d").at("grant").at("id"), g.at("id"));

  // The user m neither logged in again nor reconnected, so the new key has to count from the very
  // next request.
  EXPECT_EQ(srv->call("GET", "/api/permissions/grants", "m").status, 200);
  EXPECT_EQ(audits("grant_permission", "permission: manage_roles"), 1);
  auto again = grant("own", "manage_roles", "user", "m");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(err_message(again), "Grant already exists");
}

// Walks through the checks of a create request in the order they are made. A body with two faults
// shows which check comes first.
TEST_F(Grants, BadInputIsAnsweredInOrder) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // The entry with both "fly" and "role" is wrong twice and must be answered for the key, so the
  // key is checked before the subject type. The ghost entries are right in both, so only the
  // lookup of the subject can refuse them.
  const std::vector<Case> cases{
      {"{not json", 400, "permission, subject_type and subject_id are required"},
      {R"({"permission":"manage_ai","subject_type":"user"})", 400,
       "permission, subject_type and subject_id are required"},
      {R"({"permission":"","subject_type":"user","subject_id":"a"})", 400,
       "permission, subject_type and subject_id are required"},
      {R"({"permission":"fly","subject_type":"role","subject_id":"a"})", 400, "Unknown permission key"},
      {R"({"permission":"manage_ai","subject_type":"role","subject_id":"a"})", 400,
       "subject_type must be 'user' or 'user_group'"},
      {R"({"permission":"manage_ai","subject_type":"user","subject_id":"ghost"})", 404, "Subject user not found"},
      {R"({"permission":"manage_ai","subject_type":"user_group","subject_id":"ghost"})", 404,
       "Subject group not found"},
  };
  for (const auto& c : cases) {
    // The body goes out as a raw string, since text that is not valid JSON could not be sent as a
    // JSON value.
    auto r = srv->call("POST", "/api/permissions/grants", "own", std::optional<std::string>(c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(err_message(r), c.message) << c.body;
  }
  auto unknown = srv->call("POST", "/api/permissions/grants", "own",
                           std::optional<std::string>(R"({"permission":"fly","subject_type":"user","subject_id":"a"})"));
  EXPECT_EQ(unknown.body.at("error").at("details"), (json::object{{"permission", "fly"}}));

  EXPECT_EQ(srv->call("DELETE", "/api/permissions/grants/nope", "own").status, 404);
  auto list = srv->call("GET", "/api/permissions/grants", "own");
  // The id of the seeded grant is not known in advance, so it is found through its creator,
  // system.
  std::string seeded;
  for (const auto& g : list.body.at("grants").as_array())
    if (g.at("created_by") == "system") seeded = g.at("id").as_string();
  auto del = srv->call("DELETE", "/api/permissions/grants/" + seeded, "own");
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(err_message(del), "Cannot delete a protected system grant");
}

TEST_F(Grants, NobodyGainsAKeyHeDoesNotHold) {
  // With manage_roles the user a passes the gate on these routes. The refusals below therefore
  // come from the grant operations, as their messages show.
  ASSERT_EQ(grant("own", "manage_roles", "user", "a").status, 201);
  auto admin = grant("a", "administrator", "user", "out");
  EXPECT_EQ(admin.status, 403);
  EXPECT_EQ(err_message(admin), "Cannot grant a permission you do not hold");
  EXPECT_EQ(admin.body.at("error").at("details"), (json::object{{"permission", "administrator"}}));

  // A group bound to a private channel implies manage_channels, which a lacks.
  auto priv = srv->channel("own", {{"name", "bound"}, {"type", "text"}, {"is_private", true}});
  must(srv->db->exec("INSERT INTO channel_user_groups (channel_id, user_group_id, created_at) VALUES (?, 'grp_chan', ?)",
                     priv, time::format_rfc3339(time::now())));
  // Here a offers manage_roles, a key he does hold, so the refusal is about the group. The group
  // system_admins has administrator through the seeded grant, and grp_chan gets its weight from
  // the binding just stored.
  for (auto gid : {"system_admins", "grp_chan"}) {
    auto r = grant("a", "manage_roles", "user_group", gid);
    EXPECT_EQ(r.status, 403) << gid;
    EXPECT_EQ(err_message(r), "Cannot modify grants of a group that holds permissions you lack");
    // Unlike the refusals about a single key, this one does not tell the caller which permission
    // is lacking.
    EXPECT_EQ(r.body.at("error").at("details"), json::object{});
  }

  // With manage_channels, a group bound to a channel group holding a page channel
  // still needs manage_content.
  ASSERT_EQ(grant("own", "manage_channels", "user", "a").status, 201);
  auto now = time::format_rfc3339(time::now());
  // Three rows build the chain grp_page to cg_pages to pagech. Group and channel are both stored
  // as not private, so the page type alone brings in manage_content.
  must(srv->db->exec("INSERT INTO channel_groups (id, name, position, is_private, created_by, created_at) "
                     "VALUES ('cg_pages', 'Pages', 0, 0, 'own', ?)",
                     now));
  must(srv->db->exec("INSERT INTO channels (id, name, type, subtype, config, position, group_id, is_private, "
                     "retention_limit, created_by, created_at) VALUES ('pagech', 'p', 'page', '', '{}', 0, "
                     "'cg_pages', 0, 0, 'own', ?)",
                     now));
  must(srv->db->exec("INSERT INTO channel_group_user_groups (channel_group_id, user_group_id, created_at) "
                     "VALUES ('cg_pages', 'grp_page', ?)",
                     now));
  auto page = grant("a", "manage_roles", "user_group", "grp_page");
  EXPECT_EQ(page.status, 403);
  // The three escaped bytes are the UTF-8 form of the dash in the message. The space after the
  // last one matters: a hex escape runs on through any hex digits that follow it.
  EXPECT_EQ(err_message(page),
            "Missing permission: manage_content \xE2\x80\x94 a user group assigned to a channel group that holds page "
            "channels can only be managed (members, deletion, grants) by content managers");
  EXPECT_EQ(page.body.at("error").at("details"), (json::object{{"permission", "manage_content"}}));

  // Revoking a key he lacks.
  auto ai = grant("own", "manage_ai", "user", "out");
  ASSERT_EQ(ai.status, 201);
  // The key belongs to someone else and a lacks it. Holding manage_roles is not enough to take it
  // away.
  auto revoke = srv->call("DELETE", "/api/permissions/grants/" + grant_id(ai), "a");
  EXPECT_EQ(revoke.status, 403);
  EXPECT_EQ(err_message(revoke), "Cannot revoke a permission you do not hold");

  // The terminal list: the owner alone.
  must(srv->db->exec("INSERT INTO terminal_user_groups (user_group_id, created_at) VALUES ('grp_term', ?)", now));
  // The user adm is an administrator by role and still is refused, while the owner's identical
  // request two steps on gets 201.
  auto by_admin = grant("adm", "manage_ai", "user_group", "grp_term");
  EXPECT_EQ(by_admin.status, 403);
  EXPECT_EQ(err_message(by_admin), "Cannot modify grants of a group that holds permissions you lack");
  auto by_owner = grant("own", "manage_ai", "user_group", "grp_term");
  EXPECT_EQ(by_owner.status, 201) << by_owner.raw;
  // The audit text notes that the group held the terminal at the time of the grant, so it differs
  // from that of the plain manage_ai grant above.
  EXPECT_EQ(audits("grant_permission", "permission: manage_ai; group held terminal"), 1);

  auto list = srv->call("GET", "/api/permissions/grants", "adm");
  ASSERT_EQ(list.status, 200);
  for (const auto& e : list.body.at("group_authority").as_array()) {
    // The flags in the list must agree with the refusal adm has just met. They depend on who asks:
    // the owner sees can_administer as true for every group.
    if (e.at("group_id") == "grp_term") {
      EXPECT_EQ(e.at("owner_only"), true);
      EXPECT_EQ(e.at("can_administer"), false);
    }
  }
}

TEST_F(Grants, AGroupGrantReachesItsMembersOnly) {
  auto g1 = srv->connect("g1");
  auto g2 = srv->connect("g2");
  auto out = srv->connect("out");
  auto own = srv->connect("own");
  ASSERT_TRUE(g1 && g2 && out && own);
  ASSERT_EQ(grant("own", "view_audit_log", "user_group", "grp_mods").status, 201);
  // A grant to a group has to reach each member as a push of his own permissions.
  for (auto* c : {g1.get(), g2.get()}) {
    auto p = LiveServer::until(*c, "PERMISSIONS_UPDATE");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->at("d").at("permissions"), json::array{"view_audit_log"});
  }
  Frames seen;
  // The user out is not in the group but hears of the grant itself. The frames read up to that
  // event are kept in seen, so a permissions push that came before it would show.
  EXPECT_TRUE(LiveServer::until(*out, "PERMISSION_GRANT_UPDATE", testutil::kPatience, &seen));
  EXPECT_TRUE(LiveServer::only(seen, {"PERMISSIONS_UPDATE"}).empty());
  // Listens for another 300 ms, as an unwanted push could also come after the event.
  EXPECT_TRUE(LiveServer::only(LiveServer::collect(*out, 300ms), {"PERMISSIONS_UPDATE"}).empty());

  ASSERT_EQ(grant("own", "manage_ai", "user_group", "system_owners").status, 201);
  auto p = LiveServer::until(*own, "PERMISSIONS_UPDATE");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at("d").at("is_owner"), true);
  // The owner's standing is told by is_owner alone. Even the manage_ai just granted to his group
  // does not appear in the array.
  EXPECT_EQ(p->at("d").at("permissions"), json::array{});
}

TEST_F(Grants, RevokingAdministratorTakesPrivateChannelsAway) {
  auto priv = srv->channel("own", {{"name", "inner"}, {"type", "text"}, {"is_private", true}});
  // Two sessions of one user, because gaining and losing the channels must reach every open
  // connection, not only one.
  auto a1 = srv->connect("race");
  auto a2 = srv->connect("race");
  auto own = srv->connect("own");
  ASSERT_TRUE(a1 && a2 && own);
  auto r = grant("own", "administrator", "user", "race");
  ASSERT_EQ(r.status, 201);
  // Every private channel of the server (others come from earlier tests) arrives once.
  auto ids_of = [](const Frames& fs, const char* key) {
    std::set<std::string> out;
    for (const auto& f : fs) out.insert(std::string(f.at("d").at(key).as_string()));
    return out;
  };
  // Counted from the database, since earlier tests leave private channels behind. It tells the
  // collector how many CHANNEL_CREATE frames to wait for.
  const size_t private_channels = size_t(srv->count("SELECT COUNT(*) FROM channels WHERE is_private = ?", "1"));
  auto creates = [&](testutil::WsClient& c) {
    return ids_of(LiveServer::only(LiveServer::collect_until(c, {{"CHANNEL_CREATE", private_channels}}), {"CHANNEL_CREATE"}),
                  "id");
  };
  auto created1 = creates(*a1);
  auto created2 = creates(*a2);
  EXPECT_TRUE(created1.contains(priv));
  EXPECT_EQ(created1, created2);
  // With repeats collapsed, the size matches the database count only if every private channel was
  // announced.
  EXPECT_EQ(int64_t(created1.size()), srv->count("SELECT COUNT(*) FROM channels WHERE is_private = ?", "1"));
  LiveServer::subscribe(*a1, priv);
  LiveServer::send(*own, "MSG_SEND", {{"client_msg_id", "adm-1"}, {"channel_id", priv}, {"content", "before"}});
  // Proves that messages of this channel do reach the subscribed session. Without it, the silence
  // expected at the end would mean little.
  ASSERT_TRUE(LiveServer::until(*a1, "MSG_NEW"));

  auto del = srv->call("DELETE", "/api/permissions/grants/" + grant_id(r), "own");
  ASSERT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(del.body, (json::object{{"deleted", true}}));
  for (auto* c : {a1.get(), a2.get()}) {
    // Waits for a number of each kind instead of a sequence, so the test does not depend on the
    // order in which the three kinds arrive.
    Frames all = LiveServer::collect_until(
        *c, {{"PERMISSIONS_UPDATE", 1}, {"CHANNEL_DELETE", created1.size()}, {"PERMISSION_GRANT_UPDATE", 1}});
    auto perms = LiveServer::only(all, {"PERMISSIONS_UPDATE"});
    ASSERT_EQ(perms.size(), 1u);
    EXPECT_EQ(perms[0].at("d").at("permissions"), json::array{});
    // Exactly the channels that came with the grant must go, on the session that subscribed and on
    // the one that never did.
    EXPECT_EQ(ids_of(LiveServer::only(all, {"CHANNEL_DELETE"}), "channel_id"), created1);
    auto ev = LiveServer::only(all, {"PERMISSION_GRANT_UPDATE"});
    ASSERT_EQ(ev.size(), 1u);
    // A revocation names the grant by grant_id, whereas the event for a new grant carries the
    // whole object.
    EXPECT_EQ(ev[0].at("d").at("grant_id"), r.body.at("grant").at("id"));
  }
  EXPECT_EQ(audits("revoke_permission", "permission: administrator"), 1);

  LiveServer::send(*own, "MSG_SEND", {{"client_msg_id", "adm-2"}, {"channel_id", priv}, {"content", "after"}});
  ASSERT_TRUE(LiveServer::until(*own, "MSG_ACK"));
  // The session a1 had subscribed to the channel before the revocation, and a2 had not. Neither
  // may hear of it again, be it the message itself or a sign of activity.
  for (auto* c : {a1.get(), a2.get()})
    EXPECT_TRUE(LiveServer::only(LiveServer::collect(*c, 400ms), {"MSG_NEW", "CHAN_ACTIVITY"}).empty());
}

// Twenty identical requests race for one row. One must win with 201 and the other 19 must get 409,
// so any other status, such as a server error, breaks one of the two counts.
TEST_F(Grants, ConcurrentIdenticalGrantsStoreOneRow) {
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 20; ++i)
    calls.push_back(std::async(std::launch::async, [] { return grant("own", "manage_server", "user", "g2").status; }));
  int created = 0, conflict = 0;
  for (auto& f : calls) {
    // Waits for that call to finish and rethrows an exception thrown in its thread, so a failed
    // request is not lost.
    int s = f.get();
    if (s == 201) ++created;
    else if (s == 409) ++conflict;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(conflict, 19);
  // The statuses show only what the callers were told. The table itself must also hold a single
  // row.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM permission_grants WHERE permission = 'manage_server' AND subject_id = ?",
                       "g2"),
            1);
}

}  // namespace
}  // namespace qirova::testfix
