// Members of private channel groups and user-group bindings from outside: the real
// binary, WebSocket sessions, user groups and page channels written into the database.
#include <future>
#include <set>
#include <thread>

#include "testutil/live_server_fixture.h"

namespace qirova::testfix {
namespace {

// Gathers one text member of each frame's "d" as a set, so order and repeats do not matter. The
// key differs by event: CHANNEL_CREATE carries "id", CHANNEL_DELETE "channel_id".
std::set<std::string> ids_in(const Frames& fs, const char* key) {
  std::set<std::string> out;
  for (const auto& f : fs) out.emplace(f.at("d").at(key).as_string());
  return out;
}

// The tests share one server and its users, so each builds its own groups and channels under new
// names. "own" is the server owner, "go" creates groups by a grant, "plain" has no grant, and "u1"
// is the one member of the user group "ug".
struct GroupMembers : ::testing::Test {
  static inline LiveServer* srv = nullptr;

  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    for (auto u : {"go", "b", "c", "plain", "mgr", "u1"}) srv->user(u);
    auto now = time::format_rfc3339(time::now());
    // The grants cover the whole server and are written before any test runs. They give
    // manage_channels but not manage_content, a difference that the page-channel test relies on.
    must(srv->db->exec("INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, scope_id, "
                       "created_by) VALUES ('g-mgr', 'manage_channels', 'user', 'mgr', 'server', '', 'own'), "
                       "('g-go', 'manage_channels', 'user', 'go', 'server', '', 'own')"));
    must(srv->db->exec("INSERT INTO user_groups (id, name, type, created_by, created_at) VALUES "
                       "('ug', 'Crew', 'custom', 'own', ?)",
                       now));
    // This membership is what makes a binding of "ug" visible: whatever "ug" is bound to should
    // open for "u1".
    must(srv->db->exec("INSERT INTO user_group_members (group_id, user_id, created_at) VALUES ('ug', 'u1', ?)", now));
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so no test uses a null server.
  void SetUp() override { ASSERT_TRUE(srv); }

  // A private group created by `who` (its owner) with one channel inside.
  static std::pair<std::string, std::string> private_group(const std::string& name, const std::string& who = "go") {
    auto r = srv->call("POST", "/api/channel-groups", who, json::value{{"name", name}, {"is_private", true}});
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(r.status, 201) << r.raw;
    std::string g(r.body.at("group").at("id").as_string());
    // The channel is made by "own" whoever owns the group, and it lets tests see whether access to
    // the group reaches the channels inside.
    return {g, srv->channel("own", {{"name", name + "-ch"}, {"type", "text"}, {"group_id", g}})};
  }
  // Role and user go out unchecked, so the same helper also serves requests that must be refused.
  static Reply add(const std::string& g, const std::string& user, const std::string& role, const std::string& who) {
    return srv->call("POST", "/api/channel-groups/" + g + "/members", who,
                     json::value{{"user_id", user}, {"role", role}});
  }
};

// Takes "b" through a whole membership: added by the group's owner, informed over the socket, then
// removed and informed again. The refusals are tested in between, while "b" is an ordinary member.
TEST_F(GroupMembers, ListAddAndRemove) {
  auto [g, ch] = private_group("Club");
  // A public group, needed for the not_private_group answers below.
  auto pub = srv->call("POST", "/api/channel-groups", "own", json::value{{"name", "Open"}});
  const std::string open(pub.body.at("group").at("id").as_string());

  auto list = srv->call("GET", "/api/channel-groups/" + g + "/members", "go");
  ASSERT_EQ(list.status, 200) << list.raw;
  // The creator is a member from the start, so a new group lists one.
  EXPECT_EQ(list.body.at("members").as_array().size(), 1u);
  EXPECT_EQ(list.body.at("holds_page_channels"), false);

  // Connected before the member is added, since the test is about what a running session receives.
  auto b = srv->connect("b");
  ASSERT_TRUE(b);
  auto r = add(g, "b", "member", "go");
  ASSERT_EQ(r.status, 201) << r.raw;
  // Access takes two messages: a new group list that contains the group, and a CHANNEL_CREATE for
  // the channel inside it.
  auto all = LiveServer::collect_until(*b, {{"CHANNEL_GROUP_UPDATE", 1}, {"CHANNEL_CREATE", 1}});
  auto lists = LiveServer::only(all, {"CHANNEL_GROUP_UPDATE"});
  ASSERT_EQ(lists.size(), 1u);
  std::set<std::string> seen;
  for (const auto& e : lists[0].at("d").at("groups").as_array()) seen.emplace(e.at("id").as_string());
  EXPECT_TRUE(seen.contains(g));
  EXPECT_EQ(ids_in(LiveServer::only(all, {"CHANNEL_CREATE"}), "id"), (std::set<std::string>{ch}));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_channel_group_member' AND details = ?",
                       "group_id: " + g + "; role: member"),
            1);

  struct Case {
    Reply r;
    int status;
    std::string code;
  };
  // The requests run here, from top to bottom, while the list is being built; the loop below only
  // compares. All of them are refused, so none changes what a later one meets. "go" is the single
  // owner, so even the server owner gets last_owner, and "c" was not added by any of them, so
  // removing "c" gives member_not_found.
  const std::vector<Case> cases{
      {add(g, "b", "member", "go"), 409, "already_member"},
      {add(g, "ghost", "member", "go"), 404, "user_not_found"},
      {add(g, "c", "", "go"), 400, "invalid_request"},
      {add(g, "c", "admin", "go"), 400, "invalid_request"},
      {add(g, "c", "member", "b"), 403, "access_denied"},
      {add(open, "c", "member", "own"), 400, "not_private_group"},
      {srv->call("GET", "/api/channel-groups/" + open + "/members", "own"), 400, "not_private_group"},
      {srv->call("GET", "/api/channel-groups/" + g + "/members", "plain"), 403, "access_denied"},
      {srv->call("GET", "/api/channel-groups/nope/members", "own"), 404, "group_not_found"},
      {srv->call("DELETE", "/api/channel-groups/" + g + "/members/go", "own"), 409, "last_owner"},
      {srv->call("DELETE", "/api/channel-groups/" + g + "/members/c", "go"), 404, "member_not_found"},
      {srv->call("DELETE", "/api/channel-groups/" + g + "/members/go", "b"), 403, "access_denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status) << c.code << " " << c.r.raw;
    EXPECT_EQ(err_code(c.r), c.code) << c.r.raw;
  }
  auto del = srv->call("DELETE", "/api/channel-groups/" + g + "/members/b", "go");
  EXPECT_EQ(del.status, 204);
  // Removal is the mirror image: the channel is withdrawn and a new group list follows the change.
  all = LiveServer::collect_until(*b, {{"CHANNEL_DELETE", 1}, {"CHANNEL_GROUP_UPDATE", 1}});
  EXPECT_EQ(ids_in(LiveServer::only(all, {"CHANNEL_DELETE"}), "channel_id"), (std::set<std::string>{ch}));
  auto after = LiveServer::only(all, {"CHANNEL_GROUP_UPDATE"});
  ASSERT_FALSE(after.empty());
  // Of the lists collected, the last one tells what "b" may see now, so the group must be missing
  // from that one.
  for (const auto& e : after.back().at("d").at("groups").as_array()) EXPECT_NE(e.at("id"), json::value(g));
}

// "go" owns the group and holds manage_channels, yet may not add members or bind user groups once
// a page channel lies in it, because that also takes manage_content. Reading the member list stays
// allowed.
TEST_F(GroupMembers, PageGroupsNeedTheContentKey) {
  auto [g, ch] = private_group("Pages");
  // Written straight into the database, so the group holds a page channel without a content
  // manager having to create one.
  must(srv->db->exec("INSERT INTO channels (id, name, type, subtype, config, position, group_id, is_private, "
                     "retention_limit, created_by, created_at) VALUES ('cgm-page', 'p', 'page', '', '{}', 0, ?, 0, 0, "
                     "'own', ?)",
                     g, time::format_rfc3339(time::now())));
  auto r = add(g, "c", "member", "go");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(err_code(r), "FORBIDDEN");
  EXPECT_EQ(r.body.at("error").at("details"), (json::object{{"permission", "manage_content"}}));
  // The refusal must come before the write: no member row may be left behind.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channel_group_members WHERE group_id = ? AND user_id = 'c'", g), 0);
  EXPECT_EQ(srv->call("GET", "/api/channel-groups/" + g + "/members", "go").body.at("holds_page_channels"), true);
  auto bind = srv->call("POST", "/api/channel-groups/" + g + "/user-groups", "go", json::value{{"user_group_id", "ug"}});
  EXPECT_EQ(bind.status, 403);
  // The three escaped bytes are the UTF-8 form of an em dash. The space after them matters,
  // because a hex escape would swallow a following hex digit.
  EXPECT_EQ(err_message(bind),
            "Missing permission: manage_content \xE2\x80\x94 a channel group that holds page channels can only be "
            "reshaped by content managers");
  (void)ch;
}

// Binding a user group to a private channel opens it for the group's members, and unbinding closes
// it again. The public channel serves as the counterpart, where a binding is stored but changes
// nobody's access.
TEST_F(GroupMembers, ChannelBindingsOpenPrivateChannels) {
  auto priv = srv->channel("own", {{"name", "bound"}, {"type", "text"}, {"is_private", true}});
  auto pub = srv->channel("own", {{"name", "pubbound"}, {"type", "text"}});
  auto u1 = srv->connect("u1");
  ASSERT_TRUE(u1);
  const std::string base = "/api/channels/" + priv + "/user-groups";
  EXPECT_EQ(srv->call("POST", base, "plain", json::value{{"user_group_id", "ug"}}).status, 403);
  auto r = srv->call("POST", base, "own", json::value{{"user_group_id", "ug"}});
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.body, (json::object{{"assigned", true}}));
  // "u1" was not added to the channel directly; the event comes from belonging to "ug".
  EXPECT_EQ(ids_in(LiveServer::only(LiveServer::collect_until(*u1, {{"CHANNEL_CREATE", 1}}), {"CHANNEL_CREATE"}), "id"),
            (std::set<std::string>{priv}));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_channel_user_group' AND details = ?",
                       "group: ug"),
            1);
  // Reading the bindings takes access to the channel, which "u1" now has through the binding,
  // while "plain" is refused below.
  auto list = srv->call("GET", base, "u1");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.at("groups").as_array().size(), 1u);
  EXPECT_EQ(list.body.at("groups").at(0).at("id"), "ug");
  EXPECT_EQ(srv->call("GET", "/api/channels/" + pub + "/user-groups", "plain").body.at("groups"), json::array{});
  auto denied = srv->call("GET", base, "plain");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(err_message(denied), "You do not have access to this channel");

  EXPECT_EQ(srv->call("POST", base, "own", json::value{{"user_group_id", "ug"}}).status, 409);
  // A raw body with an empty object, so user_group_id is missing: 400, unlike the 404 for an id
  // that does not exist.
  EXPECT_EQ(srv->call("POST", base, "own", std::optional<std::string>("{}")).status, 400);
  EXPECT_EQ(srv->call("POST", base, "own", json::value{{"user_group_id", "nope"}}).status, 404);
  EXPECT_EQ(srv->call("POST", "/api/channels/nope/user-groups", "own", json::value{{"user_group_id", "ug"}}).status, 404);

  // A public channel: stored, no channel event.
  ASSERT_EQ(srv->call("POST", "/api/channels/" + pub + "/user-groups", "own", json::value{{"user_group_id", "ug"}}).status,
            201);
  auto un = srv->call("DELETE", base + "/ug", "own");
  ASSERT_EQ(un.status, 200);
  EXPECT_EQ(un.body, (json::object{{"removed", true}}));
  // These frames also cover the time of the public binding above. That no CHANNEL_CREATE is among
  // them shows that the public binding sent none.
  auto frames = LiveServer::collect_until(*u1, {{"CHANNEL_DELETE", 1}});
  EXPECT_TRUE(LiveServer::only(frames, {"CHANNEL_CREATE"}).empty());
  EXPECT_EQ(ids_in(LiveServer::only(frames, {"CHANNEL_DELETE"}), "channel_id"), (std::set<std::string>{priv}));
  // Unbinding twice is not a silent success: the second call finds no binding and answers 404.
  auto again = srv->call("DELETE", base + "/ug", "own");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(err_message(again), "Group not assigned to channel");
}

// The same for a whole group: "u1" gets the group in the list and the channel inside it.
TEST_F(GroupMembers, GroupBindingsOpenPrivateGroups) {
  auto [g, ch] = private_group("Bound");
  auto u1 = srv->connect("u1");
  auto other = srv->connect("plain");
  ASSERT_TRUE(u1 && other);
  const std::string base = "/api/channel-groups/" + g + "/user-groups";
  ASSERT_EQ(srv->call("POST", base, "own", json::value{{"user_group_id", "ug"}}).status, 201);
  auto all = LiveServer::collect_until(*u1, {{"CHANNEL_GROUP_UPDATE", 1}, {"CHANNEL_CREATE", 1}});
  auto lists = LiveServer::only(all, {"CHANNEL_GROUP_UPDATE"});
  ASSERT_EQ(lists.size(), 1u);
  bool listed = false;
  for (const auto& e : lists[0].at("d").at("groups").as_array()) listed |= e.at("id") == json::value(g);
  EXPECT_TRUE(listed);
  EXPECT_EQ(ids_in(LiveServer::only(all, {"CHANNEL_CREATE"}), "id"), (std::set<std::string>{ch}));
  // "plain" gains nothing from the binding but is sent a group list too, and exactly one.
  EXPECT_EQ(LiveServer::only(LiveServer::collect_until(*other, {{"CHANNEL_GROUP_UPDATE", 1}}), {"CHANNEL_GROUP_UPDATE"}).size(),
            1u);

  EXPECT_EQ(srv->call("POST", base, "own", json::value{{"user_group_id", "ug"}}).status, 409);
  EXPECT_EQ(srv->call("POST", base, "own", json::value{{"user_group_id", "nope"}}).status, 404);
  EXPECT_EQ(srv->call("POST", "/api/channel-groups/nope/user-groups", "own", json::value{{"user_group_id", "ug"}}).status,
            404);
  ASSERT_EQ(srv->call("DELETE", base + "/ug", "own").status, 200);
  EXPECT_EQ(ids_in(LiveServer::only(LiveServer::collect_until(*u1, {{"CHANNEL_DELETE", 1}}), {"CHANNEL_DELETE"}),
                   "channel_id"),
            (std::set<std::string>{ch}));
  auto again = srv->call("DELETE", base + "/ug", "own");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(err_message(again), "Group not assigned");
}

// Two requests that exclude each other are started together, five rounds for each kind, to give
// them more chances to overlap.
TEST_F(GroupMembers, Races) {
  for (int round = 0; round < 5; ++round) {
    auto [g, ch] = private_group("Duo" + std::to_string(round), "own");
    // With a second owner, either removal alone would be allowed; just the pair together would
    // leave the group without an owner.
    ASSERT_EQ(add(g, "go", "owner", "own").status, 201);
    // "own" holds manage_channels by role; "go" by grant. Both may remove the other.
    auto x = std::async(std::launch::async, [&] { return srv->call("DELETE", "/api/channel-groups/" + g + "/members/go", "own").status; });
    auto y = std::async(std::launch::async, [&] { return srv->call("DELETE", "/api/channel-groups/" + g + "/members/own", "go").status; });
    int sx = x.get(), sy = y.get();
    // Each comparison counts as 0 or 1, so the sum is the number of successful removals. A sum of
    // 2 would mean that both owners are gone.
    EXPECT_EQ((sx == 204) + (sy == 204), 1) << sx << " " << sy;
    EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channel_group_members WHERE group_id = ? AND role = 'owner'", g), 1);
    (void)ch;
  }
  for (int round = 0; round < 5; ++round) {
    auto c = srv->channel("own", {{"name", "bind" + std::to_string(round)}, {"type", "text"}, {"is_private", true}});
    auto call = [&] {
      return srv->call("POST", "/api/channels/" + c + "/user-groups", "own", json::value{{"user_group_id", "ug"}}).status;
    };
    auto x = std::async(std::launch::async, call), y = std::async(std::launch::async, call);
    std::multiset<int> got{x.get(), y.get()};
    // Either request may win, so the statuses are compared without order: one binding is created,
    // the other is told that it exists.
    EXPECT_EQ(got, (std::multiset<int>{201, 409}));
  }
}

}  // namespace
}  // namespace qirova::testfix
