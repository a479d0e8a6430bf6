// Channel visibility model and the per-user audience diff, on a real SQLite file with
// the real schema; the event hooks are captured instead of a hub.
#include "ws/visibility.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>

#include "db/record.h"
#include "hooks/hooks.h"
#include "perm/test_fixture.h"
#include "testutil/log_capture.h"

using namespace qirova;
namespace json = boost::json;

namespace {

struct Event {
  std::string user;  // "*" for an all-sessions broadcast
  std::string op;
  json::value d;
};

// Captures what the hooks would deliver to the connected users.
struct Capture {
  std::vector<std::string> connected;
  std::vector<Event> events;
  int voice_rechecks = 0;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> lost, gained;

  explicit Capture(std::vector<std::string> users) : connected(std::move(users)) {
    hooks::SetBroadcaster([this](std::string_view op, const json::value& d) {
      events.push_back({"*", std::string(op), d});
    });
    hooks::SetEachBroadcaster([this](const hooks::EachBuild& build) {
      for (auto& u : connected) {
        auto f = build(u);
        if (f.send) events.push_back({u, f.op, f.payload});
      }
    });
    hooks::SetVoiceAccessRechecker([this] { ++voice_rechecks; });
    hooks::SetChannelAccessLostHook([this](std::string_view u, std::string_view c) {
      std::lock_guard lk(mu);
      lost.emplace_back(u, c);
    });
    hooks::SetChannelAccessGainedHook([this](std::string_view u, std::string_view c) {
      std::lock_guard lk(mu);
      gained.emplace_back(u, c);
    });
  }
  ~Capture() {
    hooks::SetBroadcaster({});
    hooks::SetEachBroadcaster({});
    hooks::SetVoiceAccessRechecker({});
    hooks::SetChannelAccessLostHook({});
    hooks::SetChannelAccessGainedHook({});
  }
  // "user op" lines, in delivery order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.user + " " + e.op);
    return out;
  }
  const Event* find(std::string_view user, std::string_view op) const {
    for (auto& e : events)
      if (e.user == user && e.op == op) return &e;
    return nullptr;
  }
};

// adm holds administrator through the admin role; the rest are members.
const char* kSeed = R"sql(
INSERT INTO users (id, username, password_hash, role) VALUES
  ('adm','adm','','admin'), ('alice','alice','','member'), ('bob','bob','','member'),
  ('carol','carol','','member'), ('dave','dave','','member'), ('erin','erin','','member');
INSERT INTO channel_groups (id, name, position, is_private, parent_id, created_by) VALUES
  ('gpub','Public',0,0,NULL,'adm'), ('gpriv','Private',1,1,NULL,'adm'),
  ('gsub','PrivSub',2,1,'gpriv','adm'), ('gpubsub','PubSub',3,0,'gpriv','adm'),
  ('gorphan','Orphan',4,0,'gone','adm');
INSERT INTO channel_group_members (group_id, user_id, role) VALUES
  ('gpriv','alice','owner'), ('gsub','alice','member'), ('gsub','dave','member'), ('gpriv','erin','member');
INSERT INTO user_groups (id, name, type) VALUES ('ug1','Bound','custom');
INSERT INTO user_group_members (group_id, user_id) VALUES ('ug1','bob');
INSERT INTO channels (id, name, type, position, group_id, is_private, created_by) VALUES
  ('cpriv','priv','text',0,'gpub',1,'adm'),
  ('cdeep','deep','text',1,'gsub',0,'adm'),
  ('cghost','ghost','text',2,'missing',0,'adm'),
  ('cpubsub','pubsub','text',3,'gpubsub',0,'adm'),
  ('copen','open','text',4,'',0,'alice'),
  ('corphan','orphan','text',5,'gorphan',0,'adm'),
  ('cvoice','voice','voice',6,'',0,'alice');
INSERT INTO channel_members (channel_id, user_id, role) VALUES ('cpriv','carol','owner');
INSERT INTO channel_user_groups (channel_id, user_group_id) VALUES ('cpriv','ug1');
)sql";

struct VisibilityTest : ::testing::Test {
  perm::testing::Bound d{"visibility"};
  void SetUp() override {
    ASSERT_TRUE(d.d);
    auto st = d->exec_script(kSeed);
    ASSERT_TRUE(st) << st.error().message;
  }
  db::Channel channel(const std::string& id) {
    auto c = db::find<db::Channel>(*d, id);
    EXPECT_TRUE(c && *c) << id;
    return c && *c ? **c : db::Channel{};
  }
  std::vector<db::Channel> reread(const std::vector<std::string>& ids) {
    auto r = ws::channelsByIDs(*d, ids);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<db::Channel>{};
  }
  void exec(const char* sql) {
    auto r = d->exec(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
};

json::value payload_builder_value(const db::Channel& c) { return ws::ChannelPayload(c); }

TEST_F(VisibilityTest, ModelAnswersEveryRule) {
  auto v = ws::LoadChannelVisibility(*d);
  ASSERT_TRUE(v) << v.error().message;
  struct Case {
    const char* channel;
    const char* user;
    bool admin;
    bool want;
  } cases[] = {
      // A private channel in a public group: member row, bound user group, administrator.
      {"cpriv", "carol", false, true},
      {"cpriv", "bob", false, true},
      {"cpriv", "alice", false, false},
      {"cpriv", "adm", true, true},
      // A public channel in a private sub-group of a private parent needs both.
      {"cdeep", "alice", false, true},
      {"cdeep", "dave", false, false},
      {"cdeep", "erin", false, false},
      {"cdeep", "bob", true, true},
      // A channel whose group is gone is hidden from everybody.
      {"cghost", "alice", false, false},
      {"cghost", "adm", true, false},
      // A public sub-group of a private parent follows the parent.
      {"cpubsub", "alice", false, true},
      {"cpubsub", "erin", false, true},
      {"cpubsub", "bob", false, false},
      // A group whose parent is gone is hidden, but not from administrators.
      {"corphan", "alice", false, false},
      {"corphan", "adm", true, true},
      {"copen", "bob", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(v->CanSee(c.user, c.admin, channel(c.channel)), c.want) << c.channel << " " << c.user;

  EXPECT_TRUE(v->inGroup("gpriv", "alice"));
  EXPECT_FALSE(v->inGroup("gpriv", "bob"));
  EXPECT_FALSE(v->CanSeeGroup("adm", true, "missing"));

  std::vector<db::Channel> all = reread({"copen", "cpriv", "cdeep", "cghost"});
  std::vector<std::string> seen;
  for (auto& c : v->Filter("bob", false, all)) seen.push_back(c.id);
  std::vector<std::string> all_ids;
  for (auto& c : all) all_ids.push_back(c.id);
  // Order kept: the visible subset of the input, in input order.
  std::vector<std::string> want;
  for (auto& id : all_ids)
    if (id == "copen" || id == "cpriv") want.push_back(id);
  EXPECT_EQ(seen, want);
}

TEST_F(VisibilityTest, BoundGroupMembershipOpensAPrivateGroup) {
  exec("INSERT INTO channel_group_user_groups (channel_group_id, user_group_id) VALUES ('gpriv','ug1')");
  auto v = ws::LoadChannelVisibility(*d);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->CanSee("bob", false, channel("cpubsub")));
  // The sub-group is private too: the parent alone does not open it.
  EXPECT_FALSE(v->CanSee("bob", false, channel("cdeep")));
}

TEST_F(VisibilityTest, WhichEventsNeedFiltering) {
  struct Case {
    const char* channel;
    bool want;
  } cases[] = {
      {"copen", false}, {"cpriv", true}, {"cdeep", true}, {"cghost", true}, {"cpubsub", true}, {"corphan", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::ChannelNeedsAudienceFilter(*d, channel(c.channel)), c.want) << c.channel;
  exec("INSERT INTO channels (id, name, type, group_id, is_private) VALUES ('cinpub','p','text','gpub',0)");
  EXPECT_FALSE(ws::ChannelNeedsAudienceFilter(*d, channel("cinpub")));
}

TEST_F(VisibilityTest, PayloadHasTheElevenMembers) {
  exec("UPDATE channels SET config = '{\"a\": 1}', retention_limit = 7, "
       "created_at = '2026-03-04 05:06:07.891+00:00' WHERE id = 'cpriv'");
  auto p = ws::ChannelPayload(channel("cpriv"));
  EXPECT_EQ(json::serialize(p),
            R"({"id":"cpriv","name":"priv","type":"text","subtype":"","config":"{\"a\": 1}","position":0,)"
            R"("group_id":"gpub","is_private":1,"retention_limit":7,"created_by":"adm",)"
            R"("created_at":"2026-03-04T05:06:07Z"})");
}

TEST_F(VisibilityTest, FilteredSingleEventReachesViewersOnly) {
  Capture cap({"adm", "alice", "bob", "carol"});
  ws::BroadcastChannelToViewers(*d, "CHANNEL_CREATE", json::object{{"x", 1}}, channel("copen"));
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"* CHANNEL_CREATE"}));
  cap.events.clear();
  ws::BroadcastChannelToViewersByID(*d, "CHANNEL_UPDATE", "cpriv", json::object{{"x", 2}});
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"adm CHANNEL_UPDATE", "bob CHANNEL_UPDATE", "carol CHANNEL_UPDATE"}));
  cap.events.clear();
  ws::BroadcastChannelToViewersByID(*d, "CHANNEL_UPDATE", "nope", json::object{});
  EXPECT_TRUE(cap.events.empty());
}

// An event for a channel deleted since its write (read by id, or held as read before) goes
// to nobody and is no server error: no ERROR record.
TEST_F(VisibilityTest, AnEventForADeletedChannelIsNoError) {
  Capture cap({"adm", "alice"});
  auto logged = std::make_shared<testutil::LogCapture>();
  auto before = log::writer();
  log::set_writer(logged);
  db::Channel gone = channel("cpriv");
  exec("DELETE FROM channel_user_groups WHERE channel_id = 'cpriv'");
  exec("DELETE FROM channel_members WHERE channel_id = 'cpriv'");
  exec("DELETE FROM channels WHERE id = 'cpriv'");
  perm::Flush();
  ws::BroadcastChannelToViewersByID(*d, "CHANNEL_UPDATE", "cpriv", json::object{});
  ws::BroadcastChannelToViewers(*d, "CHANNEL_UPDATE", json::object{}, gone);
  log::set_writer(before);
  EXPECT_TRUE(cap.events.empty());
  EXPECT_EQ(logged->get().find("ERROR"), std::string::npos) << logged->get();
}

TEST_F(VisibilityTest, PrivacyRoundTripOfAVoiceChannel) {
  Capture cap({"adm", "alice", "bob"});
  // Public -> private with alice as the only member.
  auto a = ws::SnapshotChannelAudience(*d, {channel("cvoice")});
  ASSERT_TRUE(a.vis);
  exec("UPDATE channels SET is_private = 1 WHERE id = 'cvoice'");
  exec("INSERT INTO channel_members (channel_id, user_id, role) VALUES ('cvoice','alice','owner')");
  a.Broadcast(reread({"cvoice"}), payload_builder_value);
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"adm CHANNEL_UPDATE", "alice CHANNEL_UPDATE", "bob CHANNEL_DELETE"}));
  EXPECT_EQ(json::serialize(cap.find("bob", "CHANNEL_DELETE")->d), R"({"channel_id":"cvoice"})");
  EXPECT_EQ(cap.find("alice", "CHANNEL_UPDATE")->d.at("is_private"), 1);
  EXPECT_EQ(cap.voice_rechecks, 1);
  ASSERT_TRUE(ws::waitChannelAccessTasks(5000));
  EXPECT_EQ(cap.lost, (std::vector<std::pair<std::string, std::string>>{{"bob", "cvoice"}}));
  EXPECT_TRUE(cap.gained.empty());

  // Private -> public: bob gets the whole payload and the gained notification.
  cap.events.clear();
  auto b = ws::SnapshotChannelAudience(*d, {channel("cvoice")});
  exec("UPDATE channels SET is_private = 0 WHERE id = 'cvoice'");
  exec("DELETE FROM channel_members WHERE channel_id = 'cvoice'");
  b.Broadcast(reread({"cvoice"}));  // no builder: steady viewers get nothing
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"bob CHANNEL_CREATE"}));
  EXPECT_EQ(cap.find("bob", "CHANNEL_CREATE")->d, json::value(ws::ChannelPayload(channel("cvoice"))));
  ASSERT_TRUE(ws::waitChannelAccessTasks(5000));
  EXPECT_EQ(cap.gained, (std::vector<std::pair<std::string, std::string>>{{"bob", "cvoice"}}));
  EXPECT_EQ(cap.voice_rechecks, 2);
}

TEST_F(VisibilityTest, DeletionTellsFormerViewersOnly) {
  Capture cap({"adm", "alice", "bob", "carol", "dave"});
  auto a = ws::SnapshotChannelAudience(*d, {channel("cpriv")});
  exec("DELETE FROM channels WHERE id = 'cpriv'");
  a.Broadcast({});
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"adm CHANNEL_DELETE", "bob CHANNEL_DELETE", "carol CHANNEL_DELETE"}));
  EXPECT_EQ(cap.voice_rechecks, 0);  // not a voice channel
}

TEST_F(VisibilityTest, WithoutABeforeModelOnlyUpdatesGoOut) {
  Capture cap({"adm", "alice", "bob"});
  ws::ChannelAudience a;
  a.db = d.d.get();
  a.rows.emplace("copen", channel("copen"));
  exec("UPDATE channels SET is_private = 1 WHERE id = 'copen'");
  exec("INSERT INTO channel_members (channel_id, user_id, role) VALUES ('copen','alice','owner')");
  a.BroadcastReloaded(payload_builder_value);
  // bob lost it but hears nothing; no creation or deletion without the before-model.
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"adm CHANNEL_UPDATE", "alice CHANNEL_UPDATE"}));
}

TEST_F(VisibilityTest, MultiRowMoveGivesEachUserOneEventPerRow) {
  Capture cap({"alice", "bob", "erin"});
  auto a = ws::SnapshotChannelAudience(*d, reread({"copen", "cpubsub"}));
  ASSERT_EQ(a.rows.size(), 2u);
  // copen moves into the private group; cpubsub leaves it for the top level.
  exec("UPDATE channels SET group_id = 'gpriv' WHERE id = 'copen'");
  exec("UPDATE channels SET group_id = '' WHERE id = 'cpubsub'");
  a.BroadcastReloaded();
  auto l = cap.lines();
  std::sort(l.begin(), l.end());
  EXPECT_EQ(l, (std::vector<std::string>{"bob CHANNEL_CREATE", "bob CHANNEL_DELETE"}));
  EXPECT_EQ(cap.find("bob", "CHANNEL_CREATE")->d.at("id"), "cpubsub");
  EXPECT_EQ(cap.find("bob", "CHANNEL_DELETE")->d.at("channel_id"), "copen");
}

TEST_F(VisibilityTest, BoundSnapshots) {
  Capture cap({"alice", "bob"});
  // A public channel is left out: empty snapshot, no event, no voice re-check.
  auto pub = ws::snapshotBoundAudience(*d, {"copen", "cvoice"}, {});
  ASSERT_TRUE(pub);
  EXPECT_TRUE(pub->rows.empty());
  pub->BroadcastReloaded();
  EXPECT_TRUE(cap.events.empty());
  EXPECT_EQ(cap.voice_rechecks, 0);

  // Groups bring every channel of theirs and of their direct sub-groups, public ones too.
  auto grp = ws::snapshotBoundAudience(*d, {"cpriv", "copen"}, {"gpriv"});
  ASSERT_TRUE(grp);
  std::vector<std::string> ids;
  for (auto& [id, r] : grp->rows) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"cdeep", "cpriv", "cpubsub"}));
  EXPECT_TRUE(grp->anyVoice);
  grp->RequestVoiceRecheck();
  EXPECT_EQ(cap.voice_rechecks, 1);

  auto g = ws::snapshotGroupChannelAudience(*d, "gpriv");
  ids.clear();
  for (auto& [id, r] : g.rows) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"cdeep", "cpubsub"}));
  EXPECT_TRUE(g.anyVoice && g.vis);
}

}  // namespace
