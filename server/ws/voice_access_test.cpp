// Voice rooms follow access, from outside: mute state, READY's voice keys, eviction when a
// channel turns private or a grant goes, the room's state for a user who gains sight of it,
// and oversized client statistics. Members join without media (their offers stay open).
#include <fstream>
#include <future>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "ws/voice_test_util.h"
#include "testutil/wait.h"

namespace qirova::testfix {
namespace {


// Drives one running server through gateway sessions and REST calls, and checks which voice frames
// members and onlookers get as mute state and channel access change. Onlookers need not join:
// VOICE_STATE reaches sessions that can see the channel. Reading a session uses up its frames, so
// the order of reads matters: a frame left unread is what the next stateOf may return. The server
// and its users live for the whole suite, so rooms and memberships can carry over from one test to
// the next.
struct VoiceAccess : ::testing::Test {
  static inline LiveServer* srv = nullptr;

  static void SetUpTestSuite() {
    srv = new LiveServer({{"VOICE_UDP_PORT", std::to_string(free_udp_port())}, {"STUN_SERVER", "127.0.0.1"}});
    srv->user("own", "owner");
    for (auto u : {"a", "b", "c"}) srv->user(u);
    // One user for each room of the last test: a user has a single current room, and joining a
    // second one leaves the first.
    for (int i = 0; i < 10; ++i) srv->user("m" + std::to_string(i));
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(srv); }

  static std::string voice(const std::string& name) { return srv->channel("own", {{"name", name}, {"type", "voice"}}); }
  static void join(testutil::WsClient& c, const std::string& room) {
    LiveServer::send(c, "VOICE_JOIN", {{"channel_id", room}});
    ASSERT_TRUE(LiveServer::until(c, "VOICE_JOINED")) << room;
  }
  // The next VOICE_STATE about `user` (other frames skipped).
  static std::optional<json::object> stateOf(testutil::WsClient& c, const std::string& user,
                                             std::chrono::milliseconds limit = 30s) {
    // The deadline is fixed once, so skipped frames use up the same limit: if frames about others
    // take 10 s of the default 30 s, the next read waits at most 20 s.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto f = LiveServer::until(c, "VOICE_STATE", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       end - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      if (str(*f, "user_id") == user) return f;
    }
    return std::nullopt;
  }
  static void leave(testutil::WsClient& c, const std::string& room) {
    LiveServer::send(c, "VOICE_LEAVE", {{"channel_id", room}});
    LiveServer::until(c, "VOICE_LEFT");
  }
};

TEST_F(VoiceAccess, MuteStateFollowsTheUserAndReadyListsMembers) {
  auto v1 = voice("Mute-1"), v2 = voice("Mute-2");
  auto a = srv->connect("a");
  auto c = srv->connect("c");
  ASSERT_TRUE(a && c);
  join(*a, v1);
  // c reads the join here so that the next stateOf returns the mute_update and not this frame.
  ASSERT_TRUE(stateOf(*c, "a"));
  LiveServer::send(*a, "VOICE_MUTE", {{"channel_id", v1}, {"is_muted", true}, {"is_deafened", false}});
  auto mute = stateOf(*c, "a");
  ASSERT_TRUE(mute);
  EXPECT_EQ(mute->at("d"), (json::value{{"user_id", "a"}, {"channel_id", v1}, {"is_muted", true},
                                        {"is_deafened", false}, {"action", "mute_update"}}));

  // READY of a new session lists the member with its state.
  auto c2 = srv->connect("c");
  ASSERT_TRUE(c2);
  c2.reset();
  {
    auto r = testutil::ws_connect(srv->server->port(), "/ws?token=" + LiveServer::token("c") + "&p=B3");
    ASSERT_TRUE(r && r->status == 101);
    auto ready = LiveServer::until(*r->client, "READY");
    ASSERT_TRUE(ready);
    const auto& states = ready->at("d").at("voice_states").as_array();
    // Exactly one entry is expected because a is the only member in a room that c can see; anyone
    // else still in such a room would break the count.
    ASSERT_EQ(states.size(), 1u);
    const auto& e = states[0].as_object();
    EXPECT_EQ(e.at("user_id").as_string(), "a");
    EXPECT_EQ(e.at("channel_id").as_string(), v1);
    EXPECT_EQ(e.at("is_muted").as_bool(), true);
    EXPECT_EQ(e.at("is_deafened").as_bool(), false);
    EXPECT_EQ(e.at("screen_sharing").as_bool(), false);
    EXPECT_TRUE(std::string(e.at("session_started_at").as_string()).ends_with("Z"));
    EXPECT_EQ(ready->at("d").at("whip_streaming_channels"), json::object{});
  }

  // Moving to another room keeps it.
  join(*a, v2);
  std::optional<json::object> st;
  // Moving ends the stay in v1 before the one in v2 starts, so c may read a's leave first; up to
  // three frames are read to reach the join.
  for (int i = 0; i < 3 && (!st || str(*st, "action") != "join"); ++i) st = stateOf(*c, "a");
  ASSERT_TRUE(st);
  EXPECT_EQ(str(*st, "channel_id"), v2);
  // HandleVoiceJoin leaves the old room through the manager without clearing the stored mute
  // state, while HandleVoiceLeave clears it for the current room.
  EXPECT_EQ(st->at("d").at("is_muted").as_bool(), true);

  // Leaving clears it; a mute outside any room stores and sends nothing.
  leave(*a, v2);
  LiveServer::send(*a, "VOICE_MUTE", {{"channel_id", v2}, {"is_muted", true}, {"is_deafened", true}});
  // The text "yes" is no boolean, and types are checked before the current room is looked up, so
  // the error comes although a is in no room.
  must(a->send_text(R"({"v":1,"op":"VOICE_MUTE","d":{"is_muted":"yes"}})"));
  auto err = LiveServer::until(*a, "ERROR");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->at("d"), (json::value{{"code", "VALIDATION_ERROR"}, {"message", "Invalid VOICE_MUTE payload"}}));
  join(*a, v1);
  // st still holds the join to v2 from above, so testing the action alone would end the loop at
  // once; comparing the channel as well makes it read on to the join of v1.
  for (int i = 0; i < 4 && (!st || str(*st, "action") != "join" || str(*st, "channel_id") != v1); ++i)
    st = stateOf(*c, "a");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->at("d").at("is_muted").as_bool(), false);
  leave(*a, v1);
}

TEST_F(VoiceAccess, LosingAndGainingSightOfTheChannel) {
  auto v = voice("Turns-Private");
  // The explicit member row keeps b admitted once the channel is private; a has none and loses
  // access by the same PATCH.
  must(srv->db->exec("INSERT INTO channel_members (channel_id, user_id, role) VALUES (?, 'b', 'member')", v));
  auto a = srv->connect("a");
  auto b = srv->connect("b");
  auto c = srv->connect("c");
  ASSERT_TRUE(a && b && c);
  join(*a, v);
  join(*b, v);
  ASSERT_TRUE(stateOf(*c, "b"));
  // Frames left from the joins are read off first, so that the count below starts with what the
  // PATCH causes.
  LiveServer::collect(*a, 300ms);
  LiveServer::collect(*b, 300ms);

  auto r = srv->call("PATCH", "/api/channels/" + v, "own", json::value{{"is_private", true}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // Both the audience diff and the sweep it requests remove a; whichever is first, a gets the
  // channel's deletion and his VOICE_LEFT, once each.
  Frames got;
  for (const auto end = std::chrono::steady_clock::now() + testutil::kPatience; got.size() < 2;) {
    auto f = LiveServer::next_frame(*a, end);
    if (!f) break;
    if (f->at("op") == "CHANNEL_DELETE" || f->at("op") == "VOICE_LEFT") got.push_back(std::move(*f));
  }
  // The loop ends at two frames, so a repeat would go unseen there; listening 300 ms more adds it
  // to got and makes the size 3.
  for (auto& f : LiveServer::only(LiveServer::collect(*a, 300ms), {"CHANNEL_DELETE", "VOICE_LEFT"})) got.push_back(f);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].at("op"), got[1].at("op"));
  Frames seen;
  // b may still have a's arrival to read first.
  std::optional<json::object> gone;
  for (int i = 0; i < 4 && (!gone || str(*gone, "action") != "leave"); ++i) gone = stateOf(*b, "a");
  ASSERT_TRUE(gone);
  EXPECT_EQ(str(*gone, "action"), "leave");
  LiveServer::send(*a, "VOICE_JOIN", {{"channel_id", v}});
  auto refused = LiveServer::until(*a, "VOICE_ERROR");
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "code"), "NOT_FOUND");

  // Public again: a learns who is inside.
  r = srv->call("PATCH", "/api/channels/" + v, "own", json::value{{"is_private", false}});
  ASSERT_EQ(r.status, 200) << r.raw;
  seen.clear();
  auto st = LiveServer::until(*a, "VOICE_STATE", testutil::kPatience, &seen);
  ASSERT_TRUE(st);
  // Frames skipped on the way to VOICE_STATE land in seen, so this also checks the order: the
  // client learns of the channel before it hears who is inside.
  EXPECT_EQ(LiveServer::only(seen, {"CHANNEL_CREATE"}).size(), 1u);
  EXPECT_EQ(str(*st, "user_id"), "b");
  EXPECT_EQ(str(*st, "action"), "join");
  EXPECT_TRUE(str(*st, "session_started_at").ends_with("Z"));
  leave(*b, v);
}

TEST_F(VoiceAccess, RevokedGrantRemovesTheMember) {
  auto v = srv->channel("own", {{"name", "Staff-Only"}, {"type", "voice"}, {"is_private", true}});
  // c has no member row for the private channel and gets in through the administrator grant, so
  // deleting the grant takes away the access its stay rests on.
  auto g = srv->call("POST", "/api/permissions/grants", "own",
                     json::value{{"permission", "administrator"}, {"subject_type", "user"}, {"subject_id", "c"}});
  ASSERT_EQ(g.status, 201) << g.raw;
  auto c = srv->connect("c");
  ASSERT_TRUE(c);
  join(*c, v);
  auto del = srv->call("DELETE", "/api/permissions/grants/" + std::string(g.body.at("grant").at("id").as_string()), "own");
  ASSERT_EQ(del.status, 200) << del.raw;
  // c sent no VOICE_LEAVE, so this frame comes from the server removing it.
  EXPECT_TRUE(LiveServer::until(*c, "VOICE_LEFT", testutil::kPatience));
}

TEST_F(VoiceAccess, OversizedClientStatsAreCutAndAnsweredWithNothing) {
  auto a = srv->connect("a");
  ASSERT_TRUE(a);
  std::string big(400 * 1024, 'x');
  must(a->send_text(R"({"v":1,"op":"VOICE_CLIENT_STATS","d":{"blob":")" + big + R"("}})"));
  // The PONG bounds the wait for an answer that should not come: frames read before it land in
  // seen and are checked below.
  LiveServer::send(*a, "PING", {});
  Frames seen;
  ASSERT_TRUE(LiveServer::until(*a, "PONG", testutil::kPatience, &seen)) << "the session stays open";
  // The presence of a's own arrival goes out from a task of its own and may come in
  // meanwhile; nothing else does.
  for (const auto& f : seen) EXPECT_EQ(f.at("op").as_string(), "PRESENCE_UPDATE");
  ASSERT_TRUE(srv->server->wait_file_contains("qiro.log", "Voice ClientStats"));
  std::ifstream log(srv->server->data_dir() / "qiro.log");
  std::string line;
  size_t longest = 0;
  while (std::getline(log, line)) longest = std::max(longest, line.size());
  // 409600 bytes were sent and the handler keeps 4096 of them; x needs no escaping, so lines below
  // 6000 bytes leave room for up to 1903 bytes of other fields.
  EXPECT_LT(longest, 6000u);
}

TEST_F(VoiceAccess, TenChannelsTurnPrivateAtOnce) {
  std::vector<std::string> rooms;
  std::vector<std::unique_ptr<testutil::WsClient>> members;
  for (int i = 0; i < 10; ++i) {
    rooms.push_back(voice("Many-" + std::to_string(i)));
    members.push_back(srv->connect("m" + std::to_string(i)));
    ASSERT_TRUE(members.back());
    join(*members.back(), rooms.back());
  }
  std::vector<std::future<int>> calls;
  for (auto& r : rooms)
    calls.push_back(std::async(std::launch::async, [r] {
      // r is captured by copy and srv is static, so the task does not depend on the loop's
      // variables.
      return srv->call("PATCH", "/api/channels/" + r, "own", json::value{{"is_private", true}}).status;
    }));
  for (auto& f : calls) EXPECT_EQ(f.get(), 200);
  // Each session is read on its own, so a single eviction lost among the ten parallel changes is
  // enough to fail.
  for (auto& m : members) EXPECT_TRUE(LiveServer::until(*m, "VOICE_LEFT", testutil::kPatience));
  EXPECT_EQ(srv->call("GET", "/api/ping", "own").status, 200);
}

}  // namespace
}  // namespace qirova::testfix
