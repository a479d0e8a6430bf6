// Channel groups and channel order from outside: the real binary, WebSocket
// sessions, page channels written straight into the database.
#include <future>
#include <set>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "testutil/wait.h"

namespace qirova::testfix {
namespace {

// A value that is not an array gives an empty list, but an element without the key makes at()
// throw, so a malformed entry fails the test instead of being skipped.
std::vector<std::string> ids_of(const json::value& list, const char* key = "id") {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list.as_array()) out.emplace_back(e.at(key).as_string());
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

struct Groups : ::testing::Test {
  // One server and one database serve the whole suite. Groups and channels made by one test stay
  // for the next, so tests look for their own ids instead of expecting an empty server.
  static inline LiveServer* srv = nullptr;

  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    for (auto u : {"mem", "mgr", "out"}) srv->user(u);
    // Gives mgr manage_channels for the whole server but not manage_content.
    // PageHoldingGroupsNeedTheContentKey depends on exactly that gap.
    must(srv->db->exec("INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, "
                       "scope_id, created_by) VALUES ('g-mgr', 'manage_channels', 'user', 'mgr', 'server', '', 'own')"));
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(srv); }

  static Reply create(const json::object& body, const std::string& who = "own") {
    return srv->call("POST", "/api/channel-groups", who, json::value(body));
  }
  // A failed create is recorded and returns empty text. The test then runs on, because ASSERT
  // cannot be used in a function that returns a value.
  static std::string create_id(const json::object& body) {
    auto r = create(body);
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.status == 201 ? std::string(r.body.at("group").at("id").as_string()) : "";
  }
  static Reply patch(const std::string& id, const json::object& body, const std::string& who = "own") {
    return srv->call("PATCH", "/api/channel-groups/" + id, who, json::value(body));
  }
  // Writes the row by SQL instead of through the API. The static counter keeps the ids unique
  // across all tests that share the database.
  static std::string page_channel(const std::string& group) {
    static int n = 0;
    std::string id = "page-" + std::to_string(++n);
    must(srv->db->exec("INSERT INTO channels (id, name, type, subtype, config, position, group_id, is_private, "
                       "retention_limit, created_by, created_at) VALUES (?, 'p', 'page', '', '{}', 0, ?, 0, 0, 'own', ?)",
                       id, group, time::format_rfc3339(time::now())));
    return id;
  }
  // The next frame of the op whose payload satisfies `pred`, skipping others.
  template <class Pred>
  static std::optional<json::object> next(testutil::WsClient& c, std::string_view op, Pred pred,
                                          std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto f = LiveServer::until(c, op, std::max(left, 1ms));
      if (!f) return std::nullopt;
      if (pred(f->at("d"))) return f;
    }
    return std::nullopt;
  }
};

TEST_F(Groups, CreateCountsPositionsAndRefusesBadNames) {
  auto m = create({{"name", "x"}}, "mem");
  EXPECT_EQ(m.status, 403);
  EXPECT_EQ(err_message(m), "Missing permission: manage_channels");

  // The session must be open before the first create, or the event awaited below would be missed.
  auto ws = srv->connect("mem");
  ASSERT_TRUE(ws);
  auto first = create({{"name", "Alpha"}});
  ASSERT_EQ(first.status, 201);
  const auto& g = first.body.at("group").as_object();
  // A JSON object keeps its insertion order and the vectors are compared element by element, so
  // this fixes the order of the members as well as their names.
  std::vector<std::string> keys;
  for (auto& kv : g) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "position", "is_private", "parent_id", "created_by",
                                            "created_at"}));
  // Holds only while no other top-level group exists, so this test has to be the first of the
  // suite to create one.
  EXPECT_EQ(g.at("position"), 0);
  EXPECT_TRUE(g.at("parent_id").is_null());
  auto ev = LiveServer::until(*ws, "CHANNEL_GROUP_CREATE");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("d").at("group").at("id"), g.at("id"));

  EXPECT_EQ(create({{"name", "Beta"}}).body.at("group").at("position"), 1);
  const std::string alpha(g.at("id").as_string());
  // The channels take positions 4, 5 and 6 inside Alpha. The child group must then get 7, one past
  // the highest channel, while counting the entries would give 3. Channels and child groups thus
  // share one run of positions under a parent.
  for (int i = 0; i < 3; ++i)
    srv->channel("own", {{"name", "a" + std::to_string(i)}, {"type", "text"}, {"group_id", alpha}, {"position", 4 + i}});
  auto child = create({{"name", "Child"}, {"parent_id", alpha}});
  ASSERT_EQ(child.status, 201);
  EXPECT_EQ(child.body.at("group").at("position"), 7);

  // A private group: an owner row for its creator, no event to non-members.
  auto priv = create({{"name", "Hidden"}, {"is_private", true}});
  ASSERT_EQ(priv.status, 201);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channel_group_members WHERE group_id = ? AND role = 'owner'",
                       std::string(priv.body.at("group").at("id").as_string())),
            1);
  Frames seen;
  ASSERT_TRUE(LiveServer::until(*ws, "CHANNEL_GROUP_CREATE", testutil::kPatience, &seen));  // Beta
  ASSERT_TRUE(LiveServer::until(*ws, "CHANNEL_GROUP_CREATE", testutil::kPatience, &seen));  // Child
  // Alpha's, Beta's and Child's events have been read by now, so a create event in this window
  // could only be Hidden's. An absence cannot be awaited, hence the fixed 300 ms.
  EXPECT_TRUE(LiveServer::only(LiveServer::collect(*ws, 300ms), {"CHANNEL_GROUP_CREATE"}).empty());

  // Ten characters of four UTF-8 bytes each make 40 bytes. The name must be accepted, which shows
  // that the limit of 30 does not count bytes.
  std::string emoji;
  for (int i = 0; i < 10; ++i) emoji += "\xF0\x9F\x98\x80";
  const std::string child_id(child.body.at("group").at("id").as_string());
  struct Case {
    json::object body;
    int status;
    std::string message;
  };
  // The names of 31 and 30 letters sit on either side of the limit. Child already lies under
  // Alpha, so a group under Child would be a third level. The two accepted cases leave their
  // groups in the database.
  const std::vector<Case> cases{
      {{}, 400, "Name is required"},
      {{{"name", ""}}, 400, "Name is required"},
      {{{"name", 5}}, 400, "Name is required"},
      {{{"name", std::string(31, 'n')}}, 400, "Group name must be 1-30 characters"},
      {{{"name", std::string(30, 'n')}}, 201, ""},
      {{{"name", emoji}}, 201, ""},
      {{{"name", "x"}, {"parent_id", "missing"}}, 400, "Parent group not found"},
      {{{"name", "x"}, {"parent_id", child_id}}, 400, "Cannot nest more than 2 levels deep"},
  };
  for (const auto& c : cases) {
    auto r = create(c.body);
    EXPECT_EQ(r.status, c.status) << json::serialize(c.body);
    if (c.status != 201) { EXPECT_EQ(err_message(r), c.message) << json::serialize(c.body); }
  }
}

TEST_F(Groups, PrivacyChangesReachEachViewer) {
  auto top = create_id({{"name", "Club"}});
  auto sub = create_id({{"name", "ClubSub"}, {"parent_id", top}});
  auto inside = srv->channel("own", {{"name", "in-club"}, {"type", "text"}, {"group_id", top}});
  auto deeper = srv->channel("own", {{"name", "in-sub"}, {"type", "text"}, {"group_id", sub}});
  // Connecting after the four creates keeps their events out of this session, so what it reads
  // below comes from the patches.
  auto ws = srv->connect("out");
  ASSERT_TRUE(ws);

  auto r = patch(top, {{"is_private", true}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // The group was public until now and had no member rows. Making it private adds an owner row for
  // its creator, and the audit text records that.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'update_channel_group' AND details = ?",
                       "updated; owner row seeded on own (creator)"),
            1);
  // The two deletes stand for the channel in Club and the one in ClubSub. Only Club was made
  // private, so the subgroup and its channel must vanish along with their parent.
  auto all = LiveServer::collect_until(*ws, {{"CHANNEL_GROUP_UPDATE", 1}, {"CHANNEL_DELETE", 2}});
  auto lists = LiveServer::only(all, {"CHANNEL_GROUP_UPDATE"});
  // A privacy change sends the viewer one full list under `groups`, since more than one group may
  // appear or vanish for him. The rename further down sends a single `group`.
  ASSERT_EQ(lists.size(), 1u);
  auto seen = ids_of(lists[0].at("d").at("groups"));
  EXPECT_FALSE(contains(seen, top));
  EXPECT_FALSE(contains(seen, sub));
  // Collected into a set because the order of the two deletes is not part of the promise.
  std::set<std::string> deleted;
  for (const auto& f : LiveServer::only(all, {"CHANNEL_DELETE"})) deleted.emplace(f.at("d").at("channel_id").as_string());
  EXPECT_EQ(deleted, (std::set<std::string>{inside, deeper}));

  ASSERT_EQ(patch(top, {{"is_private", false}}).status, 200);
  // Opening the group again removes its member rows, including the owner row that was added when
  // it became private.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channel_group_members WHERE group_id = ?", top), 0);
  std::set<std::string> created;
  for (const auto& f : LiveServer::only(LiveServer::collect_until(*ws, {{"CHANNEL_CREATE", 2}}), {"CHANNEL_CREATE"}))
    created.emplace(f.at("d").at("id").as_string());
  EXPECT_EQ(created, (std::set<std::string>{inside, deeper}));

  ASSERT_EQ(patch(top, {{"name", "Club2"}}).status, 200);
  // A list update from the reopening must already have been read along with the two creates,
  // because at("group") throws on a frame that carries `groups` instead.
  auto one = LiveServer::until(*ws, "CHANNEL_GROUP_UPDATE");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->at("d").at("group").at("name"), "Club2");

  auto other = create_id({{"name", "Other"}});
  struct Case {
    std::string id;
    json::object body;
    int status;
    std::string message;
  };
  // Each refusal guards the limit of two levels from a different side: ClubSub is already on the
  // second level, so Other cannot go below it, and Club has a child, so moving it under Other
  // would push ClubSub to the third. A name of 3 fails the whole body, whereas an empty name is a
  // valid text that breaks the length rule.
  const std::vector<Case> cases{
      {top, {{"parent_id", top}}, 400, "Group cannot be its own parent"},
      {top, {{"parent_id", "missing"}}, 400, "Parent group not found"},
      {other, {{"parent_id", sub}}, 400, "Cannot nest more than 2 levels deep"},
      {top, {{"parent_id", other}}, 400, "Cannot move a group with sub-folders into another group"},
      {top, {{"name", ""}}, 400, "Group name must be 1-30 characters"},
      {top, {{"name", 3}}, 400, "Invalid request"},
      {"missing", {{"name", "x"}}, 404, "Group not found"},
  };
  for (const auto& c : cases) {
    auto rr = patch(c.id, c.body);
    EXPECT_EQ(rr.status, c.status) << json::serialize(c.body);
    EXPECT_EQ(err_message(rr), c.message) << json::serialize(c.body);
  }
  // Back to the top level: empty text.
  auto up = patch(sub, {{"parent_id", ""}});
  // Null would be read as an absent member, so only empty text can ask for a move to the top
  // level. The answer then shows the parent as null.
  ASSERT_EQ(up.status, 200);
  EXPECT_TRUE(up.body.at("group").at("parent_id").is_null());
}

TEST_F(Groups, DeleteLiftsChildrenBehindTheTopLevel) {
  auto parent = create_id({{"name", "Doomed"}});
  auto c1 = create_id({{"name", "Kid1"}, {"parent_id", parent}});
  auto c2 = create_id({{"name", "Kid2"}, {"parent_id", parent}});
  auto ch = srv->channel("own", {{"name", "doomed-ch"}, {"type", "text"}, {"group_id", parent}});
  auto ws = srv->connect("mem");
  ASSERT_TRUE(ws);
  // Read before the delete and without the doomed group, because the lifted children are placed
  // behind the groups that remain. If the highest remaining position is 5, Kid1 gets 6 and Kid2
  // gets 7.
  auto top = srv->db->scalar_int(
      "SELECT MAX(position) FROM channel_groups WHERE (parent_id IS NULL OR parent_id = '') AND id != ?", parent);
  // MAX over no rows is NULL, so the test needs at least one other top-level group. Those left
  // behind by earlier tests supply it.
  ASSERT_TRUE(top && *top);
  auto r = srv->call("DELETE", "/api/channel-groups/" + parent, "own");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, (json::object{{"message", "Group deleted"}}));
  // count() returns the first integer of the row, so it serves here to read a position instead of
  // a number of rows.
  EXPECT_EQ(srv->count("SELECT position FROM channel_groups WHERE id = ?", c1), **top + 1);
  EXPECT_EQ(srv->count("SELECT position FROM channel_groups WHERE id = ?", c2), **top + 2);
  // The two kinds of children are detached differently: a lifted group has a NULL parent, while a
  // channel of the deleted group keeps an empty text as its group_id.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channel_groups WHERE id = ? AND parent_id IS NULL", c1), 1);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channels WHERE id = ? AND group_id = ''", ch), 1);
  auto ev = LiveServer::until(*ws, "CHANNEL_GROUP_DELETE");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("d").at("group_id"), json::value(parent));
  // The delete event also carries the new group list, so a client learns where the children went
  // without another request.
  EXPECT_TRUE(contains(ids_of(ev->at("d").at("groups")), c1));
}

TEST_F(Groups, GroupReorderSetsPositionsAndPushesLists) {
  auto p = create_id({{"name", "Ord"}});
  auto a = create_id({{"name", "OA"}, {"parent_id", p}});
  auto b = create_id({{"name", "OB"}, {"parent_id", p}});
  auto c = create_id({{"name", "OC"}, {"parent_id", p}});
  auto ws = srv->connect("mem");
  ASSERT_TRUE(ws);
  auto put = [&](const json::value& body) { return srv->call("PUT", "/api/channel-groups/reorder", "own", body); };
  // The place in the array becomes the position: OC gets 0, OA gets 1 and OB gets 2.
  auto r = put(json::value{{"group_ids", json::array{c, a, b}}, {"parent_id", p}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(srv->count("SELECT position FROM channel_groups WHERE id = ?", c), 0);
  EXPECT_EQ(srv->count("SELECT position FROM channel_groups WHERE id = ?", b), 2);
  // The answer lists every group the owner can see, not just the three that were moved. The
  // condition is true of each group and only gives the query a value to bind.
  EXPECT_EQ(r.body.at("groups").as_array().size(),
            size_t(srv->count("SELECT COUNT(*) FROM channel_groups WHERE id != ?", "")));
  EXPECT_TRUE(LiveServer::until(*ws, "CHANNEL_GROUP_UPDATE"));
  const std::string details = "changed: 3";
  // Counted before the same order is sent again. A reorder that changes nothing still answers 200
  // but must add no audit row.
  auto audits = srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'reorder_channel_groups' AND id > ?", "0");
  ASSERT_EQ(put(json::value{{"group_ids", json::array{c, a, b}}, {"parent_id", p}}).status, 200);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'reorder_channel_groups' AND id > ?", "0"),
            audits);

  struct Case {
    json::value body;
    std::string message;
  };
  // The second case has both a duplicate and an unknown id and must report the duplicate, which
  // fixes the order of those checks. In the last case the missing parent_id means the top level,
  // where OA does not belong.
  const std::vector<Case> cases{
      {json::value{{"parent_id", p}}, "group_ids is required"},
      {json::value{{"group_ids", json::array{a, "nope", a}}, {"parent_id", p}}, "group_ids contains a duplicate id: " + a},
      {json::value{{"group_ids", json::array{a, "nope"}}, {"parent_id", p}},
       "group_ids contains a group that does not exist: nope"},
      {json::value{{"group_ids", json::array{a, p}}, {"parent_id", p}},
       "group_ids contains a group that is not under the given parent: " + p},
      {json::value{{"group_ids", json::array{a}}}, "group_ids contains a group that is not under the given parent: " + a},
  };
  for (const auto& cs : cases) {
    auto rr = put(cs.body);
    EXPECT_EQ(rr.status, 400) << json::serialize(cs.body);
    EXPECT_EQ(err_message(rr), cs.message);
  }
}

TEST_F(Groups, ChannelReorderMovesAndPushesEveryonesList) {
  auto hidden = create_id({{"name", "Vault"}, {"is_private", true}});
  auto ch1 = srv->channel("own", {{"name", "r1"}, {"type", "text"}});
  auto ch2 = srv->channel("own", {{"name", "r2"}, {"type", "text"}});
  auto ws = srv->connect("mem");
  ASSERT_TRUE(ws);
  auto put = [&](const json::value& body, const std::string& who = "own") {
    return srv->call("PUT", "/api/channels/reorder", who, body);
  };
  // Without a group_id the order applies to the channels outside any group.
  auto r = put(json::value{{"channel_ids", json::array{ch2, ch1}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(contains(ids_of(r.body.at("channels")), ch1));
  auto list = LiveServer::until(*ws, "CHANNEL_UPDATE");
  ASSERT_TRUE(list);
  auto mine = ids_of(list->at("d").at("channels"));
  auto p1 = std::find(mine.begin(), mine.end(), ch1), p2 = std::find(mine.begin(), mine.end(), ch2);
  ASSERT_TRUE(p1 != mine.end() && p2 != mine.end());
  EXPECT_LT(p2, p1);  // ch2 at position 0 now
  // The audit counts rows that changed, not ids that were sent: two went in and one changed.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'reorder_channels' AND details = ?",
                       "changed: 1; group_id: "),
            1);

  // Into the private group: the member loses the channel, then gets his list without it.
  auto into = put(json::value{{"channel_ids", json::array{ch1}}, {"group_id", hidden}});
  ASSERT_EQ(into.status, 200);
  ASSERT_TRUE(into.body.as_object().contains("channels")) << into.raw;
  Frames before;
  auto gone = LiveServer::until(*ws, "CHANNEL_DELETE", testutil::kPatience, &before);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->at("d").at("channel_id"), json::value(ch1));
  auto after = LiveServer::until(*ws, "CHANNEL_UPDATE");
  ASSERT_TRUE(after);
  EXPECT_FALSE(contains(ids_of(after->at("d").at("channels")), ch1));
  // Leaving out group_id takes the channel out of the private group again. The member could not
  // see it there, so he is told of it by a create event and not by an update.
  ASSERT_EQ(put(json::value{{"channel_ids", json::array{ch1}}}).status, 200);
  auto back = LiveServer::until(*ws, "CHANNEL_CREATE");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("d").at("id"), json::value(ch1));

  struct Case {
    json::value body;
    int status;
    std::string message;
  };
  // A null channel_ids reads as a missing one. A group_id that names no group is refused, while an
  // empty or absent one stands for no group.
  const std::vector<Case> cases{
      {json::value{{"group_id", ""}}, 400, "channel_ids is required"},
      {json::value{{"channel_ids", nullptr}}, 400, "channel_ids is required"},
      {json::value{{"channel_ids", json::array{ch1, ch1}}}, 400, "channel_ids contains a duplicate id: " + ch1},
      {json::value{{"channel_ids", json::array{ch1, "nope"}}}, 400, "channel_ids contains a channel that does not exist"},
      {json::value{{"channel_ids", json::array{ch1}}, {"group_id", "nope"}}, 400, "group_id does not exist"},
  };
  for (const auto& c : cases) {
    auto rr = put(c.body);
    EXPECT_EQ(rr.status, c.status) << json::serialize(c.body);
    EXPECT_EQ(err_message(rr), c.message);
  }
  // The list is empty and would move nothing, yet the member is refused: the permission counts
  // even when there is no channel to check.
  EXPECT_EQ(put(json::value{{"channel_ids", json::array{}}}, "mem").status, 403);
}

TEST_F(Groups, PageHoldingGroupsNeedTheContentKey) {
  // The page channel lies in the child group, not in the group that is patched and deleted below,
  // so the refusals show that the search for page channels covers subgroups.
  auto g = create_id({{"name", "Pages"}});
  auto kid = create_id({{"name", "PagesKid"}, {"parent_id", g}});
  auto page = page_channel(kid);
  const std::string msg =
      "Missing permission: manage_content \xE2\x80\x94 a channel group that holds page channels can only be reshaped "
      "by content managers";
  auto priv = patch(g, {{"is_private", false}}, "mgr");  // even the stored value
  EXPECT_EQ(priv.status, 403);
  EXPECT_EQ(err_message(priv), msg);
  // The missing permission is also given as data, so a client need not parse it out of the
  // message.
  EXPECT_EQ(priv.body.at("error").at("details"), (json::object{{"permission", "manage_content"}}));
  auto del = srv->call("DELETE", "/api/channel-groups/" + g, "mgr");
  EXPECT_EQ(del.status, 403);
  EXPECT_EQ(err_message(del), msg);
  // With no group_id this would move the page out of its group and could change who sees it, so
  // manage_channels alone is not enough.
  auto move = srv->call("PUT", "/api/channels/reorder", "mgr", json::value{{"channel_ids", json::array{page}}});
  EXPECT_EQ(move.status, 403);
  EXPECT_EQ(err_message(move),
            "Missing permission: manage_content \xE2\x80\x94 page channel visibility is governed by the content key");
  // Renaming the group, and reordering the page within the group it is already in, change nobody's
  // view, so mgr may do both.
  EXPECT_EQ(patch(g, {{"name", "Pages2"}}, "mgr").status, 200);
  EXPECT_EQ(srv->call("PUT", "/api/channels/reorder", "mgr",
                      json::value{{"channel_ids", json::array{page}}, {"group_id", kid}})
                .status,
            200);
  // The refused delete must have left the group in place.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channel_groups WHERE id = ?", g), 1);
}

TEST_F(Groups, ConcurrentReordersLeaveOneOrderAndTheTreeFlat) {
  std::vector<std::string> chans;
  auto home = create_id({{"name", "Race"}});
  for (int i = 0; i < 24; ++i)
    chans.push_back(srv->channel("own", {{"name", "rc" + std::to_string(i)}, {"type", "text"}, {"group_id", home}}));
  auto ws = srv->connect("mem");
  ASSERT_TRUE(ws);
  std::vector<std::vector<std::string>> orders;
  // Rotating 24 channels by 0, 3, 6 and so on up to 21 gives eight different orders. With k = 1
  // the order starts at rc3 and ends at rc2.
  for (int k = 0; k < 8; ++k) {
    auto o = chans;
    std::rotate(o.begin(), o.begin() + 3 * k, o.end());
    orders.push_back(o);
  }
  std::vector<std::future<int>> calls;
  // std::launch::async gives every call a thread of its own. The default policy could hold a call
  // back until get(), and the calls would then run one after the other.
  for (const auto& o : orders)
    calls.push_back(std::async(std::launch::async, [&, o] {
      json::array a;
      for (auto& id : o) a.emplace_back(id);
      return srv->call("PUT", "/api/channels/reorder", "own", json::value{{"channel_ids", a}, {"group_id", home}}).status;
    }));
  for (auto& f : calls) EXPECT_EQ(f.get(), 200);
  std::vector<std::string> stored;
  must(srv->db->query("SELECT id FROM channels WHERE group_id = ? ORDER BY position",
                      [&](const db::Row& r) { stored.push_back(r.text(0)); }, home));
  // The stored order must be one of the eight in full. A mixture would mean that two reorders had
  // interleaved their writes.
  EXPECT_TRUE(std::find(orders.begin(), orders.end(), stored) != orders.end());
  // The last list the member received is the stored order (each call sends one; the
  // member reads until the stored order came, and whatever follows it meanwhile).
  auto last_list = [&](const Frames& got) {
    // Cleared at every update, so only the newest list counts. The lists also hold channels of
    // other tests, which the group_id filter leaves out.
    std::vector<std::string> last;
    for (const auto& f : LiveServer::only(got, {"CHANNEL_UPDATE"})) {
      last.clear();
      for (const auto& c : f.at("d").at("channels").as_array())
        if (c.at("group_id") == json::value(home)) last.emplace_back(c.at("id").as_string());
    }
    return last;
  };
  auto updates = LiveServer::collect_until(*ws, [&](const Frames& got) {
    return LiveServer::only(got, {"CHANNEL_UPDATE"}).size() >= orders.size() || last_list(got) == stored;
  });
  EXPECT_EQ(last_list(updates), stored);

  // Either move is valid alone, but both together would make x and y each other's parent.
  // Whichever is stored first must make the other fail, so exactly one of the two answers 200.
  for (int round = 0; round < 5; ++round) {
    auto x = create_id({{"name", "X" + std::to_string(round)}});
    auto y = create_id({{"name", "Y" + std::to_string(round)}});
    auto fx = std::async(std::launch::async, [&] { return patch(x, {{"parent_id", y}}).status; });
    auto fy = std::async(std::launch::async, [&] { return patch(y, {{"parent_id", x}}).status; });
    int sx = fx.get(), sy = fy.get();
    EXPECT_EQ((sx == 200) + (sy == 200), 1) << sx << " " << sy;
  }
  // Looks through the whole database for a group whose parent has a parent itself. That finds a
  // third level and also a cycle of two, since both of its groups would have a parent.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channel_groups c JOIN channel_groups p ON c.parent_id = p.id "
                       "WHERE p.parent_id IS NOT NULL AND p.parent_id != ?",
                       ""),
            0);
}

}  // namespace
}  // namespace qirova::testfix
