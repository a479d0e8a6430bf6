/*
 * Builds small SQLite-backed worlds with a Fixture, sends READY to one session and checks the JSON
 * the client would get. In the success cases readyFor opens the session, calls SendReady and hands
 * back the "d" payload, which each test compares with exact key lists, ids and counts. Rows are
 * seeded before the frame is asked for, since the payload is a snapshot of the database at that
 * moment. The failure cases build their session by hand around a RecordingConn, so that the close
 * code and reason can be read back, and swap in a CaptureLog to see what was logged.
 */
#include "ws/ready.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/log.h"
#include "config/build_info.h"
#include "net/ws.h"
#include "ws/bootstrap_test_fixture.h"
#include "ws/version.h"

namespace qirova::ws {
namespace {
using namespace testing;
using Strs = std::vector<std::string>;

// The version strings are set once, before the first test of the suite, because they reach
// SendReady through neither the fixture nor the session. The key test reads them back from the
// frame.
class ReadyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetVersionInfo(build::kVersion, build::kProtocol, build::kEdition); }
};

// Uses EXPECT and ADD_FAILURE because gtest's ASSERT macros need a function returning void. When
// there is not exactly one READY frame the result is an empty object, so a caller's first at()
// throws and ends that test instead of comparing nonsense.
json::object readyFor(Fixture& fx, const std::string& uid) {
  auto s = fx.session(uid);
  auto st = SendReady(*s);
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
  auto frames = taken(*s, "READY");
  if (frames.size() != 1) {
    ADD_FAILURE() << "expected one READY frame, got " << frames.size();
    return {};
  }
  EXPECT_EQ(frames[0].at("v").as_int64(), 1);
  // The payload is copied out, since frames dies with this function.
  return frames[0].at("d").as_object();
}

// Keeps the order of the array, because the order is part of what the callers check.
Strs channelIDs(const json::object& d) {
  Strs out;
  for (auto& c : d.at("channels").as_array()) out.emplace_back(c.at("id").as_string());
  return out;
}

TEST_F(ReadyTest, HasExactlyTheBootstrapKeysInAscendingOrder) {
  Fixture fx("ready-keys");
  fx.user("u1");
  fx.channel("c1", 0);
  fx.d().exec("INSERT INTO server_settings (key, value) VALUES ('default_channel_id', 'c1')");
  auto d = readyFor(fx, "u1");

  // The whole list is compared in order, so a key added, lost or moved fails here. A new READY
  // field has to be entered at its alphabetical place.
  EXPECT_EQ(keysOf(d), (Strs{"badges", "channels", "default_channel_id", "dm_conversations", "dm_unread_counts",
                             "is_owner", "me", "mention_counts", "my_permissions", "online_users",
                             "permissions_epoch", "read_states", "server_edition", "server_protocol", "server_time",
                             "server_version", "unread_counts", "user_badges", "user_groups", "voice_states",
                             "whip_display_names", "whip_streaming_channels"}));
  EXPECT_EQ(d.at("server_protocol").as_string(), "B3");
  EXPECT_EQ(d.at("server_version").as_string(), build::kVersion);
  EXPECT_EQ(d.at("server_edition").as_string(), build::kEdition);
  EXPECT_EQ(d.at("default_channel_id").as_string(), "c1");
  auto t = d.at("server_time").as_string();
  // Ten characters of date, the T, eight of time and the Z make 20; a fraction of a second or a
  // numeric offset would change the length.
  EXPECT_EQ(t.size(), 20u) << t;  // whole seconds, UTC
  EXPECT_EQ(t.back(), 'Z');

  const auto& me = d.at("me").as_object();
  EXPECT_EQ(keysOf(me), (Strs{"avatar_border_color", "avatar_url", "banner_url", "bio", "created_at", "id", "nickname",
                              "role", "status", "username"}));
  EXPECT_EQ(me.at("id").as_string(), "u1");
  EXPECT_EQ(me.at("username").as_string(), "name-u1");

  // No voice manager: nobody is in a room and nobody streams.
  EXPECT_TRUE(d.at("voice_states").as_array().empty());
  EXPECT_TRUE(d.at("whip_streaming_channels").as_object().empty());
  EXPECT_TRUE(d.at("whip_display_names").as_object().empty());

  // The connecting user is registered, so online.
  const auto& online = d.at("online_users").as_array();
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(keysOf(online[0].as_object()), (Strs{"avatar_border_color", "avatar_url", "banner_url", "bio", "created_at",
                                                 "id", "is_online", "nickname", "role", "status", "username"}));
  EXPECT_EQ(online[0].at("is_online"), json::value(true));

  const auto& ch = d.at("channels").as_array().at(0).as_object();
  EXPECT_EQ(keysOf(ch).size(), 11u);
  // The flag goes out as an integer, unlike is_online above, which has to be a JSON boolean.
  EXPECT_TRUE(ch.at("is_private").is_int64());
}

// An owner is told apart by is_owner alone and has an empty my_permissions, just like a plain
// member; an admin carries "administrator", and a member with a server-wide grant carries that
// grant's name.
TEST_F(ReadyTest, OwnerAdminAndMemberPermissions) {
  Fixture fx("ready-perms");
  fx.user("own", "owner");
  fx.user("adm", "admin");
  fx.user("mem");
  fx.user("mod");
  fx.d().exec(
      "INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, scope_id, created_by) "
      "VALUES ('g1', 'manage_channels', 'user', 'mod', 'server', '', 'x')");
  // The grant was written with plain SQL, so the flush stands after it and before the first READY
  // that depends on it.
  perm::Flush();
  struct Case {
    std::string uid;
    bool owner;
    Strs keys;
  } cases[] = {
      {"own", true, {}},
      {"adm", false, {"administrator"}},
      {"mem", false, {}},
      {"mod", false, {"manage_channels"}},
  };
  for (const auto& c : cases) {
    auto d = readyFor(fx, c.uid);
    EXPECT_EQ(d.at("is_owner").as_bool(), c.owner) << c.uid;
    EXPECT_EQ(strings(d.at("my_permissions")), c.keys) << c.uid;
    // The epoch is read after the frame was built, so this also requires that sending READY does
    // not move it.
    EXPECT_EQ(d.at("permissions_epoch").to_number<uint64_t>(), perm::currentEpoch()) << c.uid;
  }
}

// The expected lists rest on the positions given here. For "mem" the public channels come first
// (1, 2, 6) and the private ones after them (0, 3); one sort over all would have put priv-mine in
// front.
TEST_F(ReadyTest, ChannelsPublicByPositionThenOwnPrivateOnes) {
  Fixture fx("ready-channels");
  fx.user("mem");
  fx.user("adm", "admin");
  fx.group("closed", 1);
  fx.group("open", 0);
  fx.channel("pub-b", 2);
  fx.channel("pub-a", 1);
  fx.channel("priv-mine", 0, 1);
  fx.channel("priv-bound", 3, 1);
  // The channel itself is public, but its group was created with 1, and that is enough to hide it
  // from "mem".
  fx.channel("in-closed", 4, 0, "text", "closed");
  fx.channel("priv-other", 5, 1);
  fx.channel("in-open", 6, 0, "voice", "open");
  // Two ways into a private channel are covered: direct membership here, and a user group bound to
  // the channel for priv-bound. priv-other has neither and stays hidden.
  fx.member("priv-mine", "mem");
  fx.userGroup("ug", "Team");
  fx.userGroupMember("ug", "mem");
  fx.d().exec("INSERT INTO channel_user_groups (channel_id, user_group_id) VALUES ('priv-bound', 'ug')");

  EXPECT_EQ(channelIDs(readyFor(fx, "mem")), (Strs{"pub-a", "pub-b", "in-open", "priv-mine", "priv-bound"}));
  // Administrators see every channel, by position.
  EXPECT_EQ(channelIDs(readyFor(fx, "adm")),
            (Strs{"priv-mine", "pub-a", "pub-b", "priv-bound", "in-closed", "priv-other", "in-open"}));
}

TEST_F(ReadyTest, UserGroupsCarryTheirMembers) {
  Fixture fx("ready-groups");
  fx.user("own", "owner");
  fx.user("adm", "admin");
  fx.user("mem");
  fx.userGroup("empty", "Alpha");
  fx.userGroup("team", "Beta");
  fx.userGroupMember("team", "mem");
  fx.userGroupMember("team", "adm");
  auto d = readyFor(fx, "mem");
  std::map<std::string, json::value> by_id;
  Strs order;
  for (auto& g : d.at("user_groups").as_array()) {
    EXPECT_EQ(keysOf(g.as_object()),
              (Strs{"badge_id", "color", "created_at", "created_by", "id", "member_ids", "name", "type"}));
    order.emplace_back(g.at("id").as_string());
    by_id[std::string(g.at("id").as_string())] = g.at("member_ids");
  }
  // Custom before system, each by name.
  EXPECT_EQ(order, (Strs{"empty", "team", "system_admins", "system_owners"}));
  // A group without members carries null, not an empty array; a client has to accept both forms.
  EXPECT_TRUE(by_id["empty"].is_null());
  auto team = strings(by_id["team"]);
  // Sorted because the order of members within a custom group is not part of the check.
  std::sort(team.begin(), team.end());
  EXPECT_EQ(team, (Strs{"adm", "mem"}));
  // The owner counts as a system admin too, and here the order is checked as well.
  EXPECT_EQ(strings(by_id["system_admins"]), (Strs{"own", "adm"}));
  EXPECT_EQ(strings(by_id["system_owners"]), (Strs{"own"}));
}

// In t1 "a" and "b" are unread and "a" alone mentions the user: 2 and 1. In t2 the marker stands
// on "x", which leaves "y": 1 unread and no mention. Voice and forum channels add nothing,
// although their messages are unread and mention the user.
TEST_F(ReadyTest, UnreadAndMentionCountsLeaveOutOwnAndDeletedMessages) {
  Fixture fx("ready-counts");
  fx.user("me");
  fx.user("other");
  fx.channel("t1", 0);
  fx.channel("t2", 1);
  fx.channel("read", 2);
  fx.channel("v1", 3, 0, "voice");
  fx.channel("f1", 4, 0, "forum");
  const std::string mention = R"(["me"])";
  fx.message("t1", "other", "a", mention);
  fx.message("t1", "me", "own", mention);
  fx.message("t1", "other", "gone", mention, /*deleted=*/true);
  fx.message("t1", "other", "b");
  // The returned message id serves as the read marker: this message and those before it count as
  // read.
  int64_t seen = fx.message("t2", "other", "x", mention);
  fx.message("t2", "other", "y");
  fx.read("t2", "me", seen);
  int64_t all = fx.message("read", "other", "z", mention);
  fx.read("read", "me", all);
  fx.message("v1", "other", "v", mention);
  fx.message("f1", "other", "f", mention);

  auto d = readyFor(fx, "me");
  // Comparing the serialized text also proves that a channel with a count of zero has no entry at
  // all, rather than a 0.
  EXPECT_EQ(json::serialize(d.at("unread_counts")), R"({"t1":2,"t2":1})");
  EXPECT_EQ(json::serialize(d.at("mention_counts")), R"({"t1":1})");
  auto reads = d.at("read_states").as_array();
  // One for t2 and one for "read": a fully read channel keeps its read state though it has no
  // count.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(keysOf(reads[0].as_object()), (Strs{"channel_id", "last_read_message_id", "updated_at"}));
}

TEST_F(ReadyTest, DirectMessagesNewestActivityFirstWithoutVanishedPartners) {
  Fixture fx("ready-dms");
  fx.user("me");
  fx.user("a");
  fx.user("b");
  fx.user("c");
  fx.user("gone");
  // Creation times are a few thousand seconds after 1970, so they decide the order just among
  // conversations without messages: dm-c (3000) before dm-b (2000).
  auto conv = [&](const std::string& id, const std::string& u1, const std::string& u2, int64_t t) {
    db::DMConversation c;
    c.id = id;
    c.user1_id = u1;
    c.user2_id = u2;
    c.created_at = time::from_unix_seconds(t);
    Fixture::must(db::insert(fx.d(), c));
  };
  conv("dm-a", "a", "me", 1000);     // oldest, but with the latest message
  conv("dm-b", "b", "me", 2000);     // no messages
  conv("dm-c", "c", "me", 3000);     // no messages, newest
  conv("dm-gone", "gone", "me", 4000);
  fx.message("dm-a", "a", "one", "", false, "dm");
  fx.message("dm-a", "me", "mine", "", false, "dm");
  int64_t last = fx.message("dm-a", "a", "latest", "", false, "dm");
  fx.message("dm-gone", "gone", "x", "", false, "dm");
  // Deleted after its conversation and message exist. dm-gone has the newest creation time and an
  // unread message, yet it must show up neither in the list nor in the counts.
  fx.d().exec("DELETE FROM users WHERE id = 'gone'");

  auto d = readyFor(fx, "me");
  Strs ids;
  for (auto& c : d.at("dm_conversations").as_array()) ids.emplace_back(c.at("id").as_string());
  EXPECT_EQ(ids, (Strs{"dm-a", "dm-c", "dm-b"}));
  const auto& a = d.at("dm_conversations").as_array()[0].as_object();
  EXPECT_EQ(keysOf(a), (Strs{"created_at", "id", "last_message", "other_user"}));
  EXPECT_EQ(keysOf(a.at("other_user").as_object()),
            (Strs{"avatar_border_color", "avatar_url", "id", "nickname", "role", "status", "username"}));
  EXPECT_EQ(a.at("other_user").at("id").as_string(), "a");
  EXPECT_EQ(keysOf(a.at("last_message").as_object()), (Strs{"author_id", "content", "created_at", "id"}));
  EXPECT_EQ(a.at("last_message").at("id").as_int64(), last);
  // Without messages the last_message key is left out, not sent as null.
  EXPECT_EQ(keysOf(d.at("dm_conversations").as_array()[1].as_object()), (Strs{"created_at", "id", "other_user"}));
  // Own messages never count as unread.
  EXPECT_EQ(json::serialize(d.at("dm_unread_counts")), R"({"dm-a":2})");
}

// For "mem" the displayed badges come by display_position, b2 (0) then b1 (1), followed by b3 from
// the groups. "own" gets system_owner from the role with no row of its own, while the undisplayed
// row of "own2" suppresses it and leaves that user out.
TEST_F(ReadyTest, BadgesShownPerUser) {
  Fixture fx("ready-badges");
  fx.user("own", "owner");
  fx.user("own2", "owner");
  fx.user("mem");
  fx.user("plain");
  auto badge = [&](const std::string& id, int64_t pos, int64_t active) {
    db::Badge b;
    b.id = id;
    b.name = id;
    b.type = "custom";
    b.position = pos;
    Fixture::must(db::insert(fx.d(), b));
    // The row is inserted first and switched off afterwards; b1 and b2 rely on a new badge being
    // active.
    if (!active) fx.d().exec("UPDATE badges SET is_active = 0 WHERE id = ?", id);
  };
  badge("b2", 2, 1);
  badge("b1", 1, 1);
  badge("off", 0, 0);
  auto give = [&](const std::string& uid, const std::string& bid, int64_t shown, int64_t pos) {
    fx.d().exec("INSERT INTO user_badges (user_id, badge_id, is_displayed, display_position, granted_by) "
                "VALUES (?, ?, ?, ?, 'x')",
                uid, bid, shown, pos);
  };
  give("own2", "system_owner", 0, 0);  // hidden role badge
  give("mem", "b1", 1, 1);
  give("mem", "b2", 1, 0);
  give("mem", "off", 0, 0);  // hidden: never added through a group
  fx.userGroup("g1", "One");
  fx.userGroup("g2", "Two");
  fx.userGroupMember("g1", "mem");
  fx.userGroupMember("g2", "mem");
  // b3 is linked through both groups and must appear once; b1 is already held and must not be
  // repeated. The first element has to name std::pair, since the element type is deduced from it
  // and the plain braces follow.
  for (auto [b, g] : {std::pair{"b3", "g1"}, {"b3", "g2"}, {"off", "g2"}, {"b1", "g1"}})
    fx.d().exec("INSERT INTO badge_user_groups (badge_id, user_group_id) VALUES (?, ?)", b, g);

  // "plain" holds no badge, which shows that user_badges covers other users and not just the one
  // connecting.
  auto d = readyFor(fx, "plain");
  Strs active;
  for (auto& b : d.at("badges").as_array()) active.emplace_back(b.at("id").as_string());
  EXPECT_EQ(active, (Strs{"b1", "b2"}));
  // These keys are not alphabetical, unlike those of the other objects, so the order is compared
  // as sent.
  EXPECT_EQ(keysOf(d.at("badges").as_array()[0].as_object()),
            (Strs{"id", "name", "icon", "color", "text_color", "show_frame", "show_name", "type", "position",
                  "is_active", "created_by", "created_at"}));
  EXPECT_EQ(json::serialize(d.at("user_badges")), R"({"mem":["b2","b1","b3"],"own":["system_owner"]})");
}

// A connection double that records the close it is asked for.
class RecordingConn : public net::WsConn {
 public:
  void start(Events) override {}
  void resume_read() override {}
  void wake_writer() override {}
  void extend_read_deadline() override {}
  void close_with(uint16_t code, std::string reason, net::WsFrame) override {
    std::lock_guard lk(mu);
    closes.emplace_back(code, std::move(reason));
  }
  void close() override {}
  std::mutex mu;
  std::vector<std::pair<uint16_t, std::string>> closes;
};

// Lines are appended to one string under the lock, so a test can search the whole output at once.
class CaptureLog : public log::Writer {
 public:
  void write(std::string_view line) override {
    std::lock_guard lk(mu);
    text += line;
  }
  std::mutex mu;
  std::string text;
};

// Each case drops one table that READY needs. A missing table must not look like an empty list,
// which a client would take for the truth.
TEST_F(ReadyTest, DatabaseErrorClosesTheSessionInsteadOfSendingEmptyLists) {
  struct Case {
    const char* breakage;
    const char* user;
  } cases[] = {
      {"DROP TABLE badge_user_groups", "mem"},
      {"DROP TABLE dm_conversations", "mem"},
      {"DROP TABLE channel_group_members", "mem"},  // the visibility model
      {"DROP TABLE channel_reads", "adm"},
  };
  for (const auto& c : cases) {
    // A new fixture per case, because a dropped table stays gone for the rest of that database's
    // life.
    Fixture fx(std::string("ready-dberr-") + c.user);
    fx.user("mem");
    fx.user("adm", "admin");
    fx.channel("c1", 0);
    fx.d().exec(c.breakage);
    auto conn = std::make_shared<RecordingConn>();
    auto s = Session::Create({.user_id = c.user, .conn = conn, .hub = fx.hub.get()});
    fx.hub->Register(s);
    // An ASSERT, so that SendReady does not run on a session the hub has not yet taken in.
    ASSERT_TRUE(s->waitRegistered(std::chrono::seconds(5)));

    auto cap = std::make_shared<CaptureLog>();
    auto prev = log::writer();
    log::set_writer(cap);
    auto st = SendReady(*s);
    // Put back before the checks: a failing ASSERT returns from the test at once and would leave
    // the capturing writer installed for later tests.
    log::set_writer(prev);

    EXPECT_FALSE(st) << c.breakage;
    EXPECT_TRUE(taken(*s, "READY").empty()) << c.breakage;
    ASSERT_EQ(conn->closes.size(), 1u) << c.breakage;
    // 1011 is the WebSocket status for an internal server error.
    EXPECT_EQ(conn->closes[0].first, 1011);
    EXPECT_EQ(conn->closes[0].second, "INTERNAL_ERROR");
    EXPECT_TRUE(s->IsClosed());
    EXPECT_NE(cap->text.find("READY"), std::string::npos) << cap->text;
    EXPECT_NE(cap->text.find("ERROR"), std::string::npos) << cap->text;
  }
}

// "ghost" has no users row, and the session is never registered with the hub. The account lookup
// failing is an error with one close, the same outcome as a broken database.
TEST_F(ReadyTest, MissingAccountIsAnError) {
  Fixture fx("ready-nouser");
  auto conn = std::make_shared<RecordingConn>();
  auto s = Session::Create({.user_id = "ghost", .conn = conn, .hub = fx.hub.get()});
  auto st = SendReady(*s);
  ASSERT_FALSE(st);
  EXPECT_EQ(conn->closes.size(), 1u);
}

}  // namespace
}  // namespace qirova::ws
