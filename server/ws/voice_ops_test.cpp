// Voice operations from outside: the real binary with its media port, gateway sessions that
// join rooms without media (the server's offers stay unanswered, which the tests rely on).
#include <future>
#include <thread>

#include "api/live_server_fixture.h"
#include "ws/voice_test_util.h"

namespace qirova::testfix {
namespace {


struct VoiceOps : ::testing::Test {
  static inline LiveServer* srv = nullptr;
  static inline std::string voice, text, hidden, dm_ab, dm_cd;

  static void SetUpTestSuite() {
    srv = new LiveServer({{"VOICE_UDP_PORT", std::to_string(free_udp_port())}, {"STUN_SERVER", "127.0.0.1"}});
    srv->user("own", "owner");
    for (auto u : {"a", "b", "c", "d", "v"}) srv->user(u);
    voice = srv->channel("own", {{"name", "Lounge"}, {"type", "voice"}});
    text = srv->channel("own", {{"name", "chat"}, {"type", "text"}});
    hidden = srv->channel("own", {{"name", "Backroom"}, {"type", "voice"}, {"is_private", true}});
    auto now = time::format_rfc3339(time::now());
    must(srv->db->exec("INSERT INTO dm_conversations (id, user1_id, user2_id, created_at) VALUES "
                       "('dm-ab', 'a', 'b', ?), ('dm-cd', 'c', 'd', ?)",
                       now, now));
    dm_ab = "call:dm-ab";
    dm_cd = "call:dm-cd";
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(srv); }

  static void join(testutil::WsClient& c, const std::string& room, const json::value& attempt = nullptr) {
    json::object d{{"channel_id", room}};
    if (!attempt.is_null()) d["attempt_id"] = attempt;
    LiveServer::send(c, "VOICE_JOIN", d);
  }
  static json::array debug(testutil::WsClient& c, const std::string& room) {
    LiveServer::send(c, "VOICE_DEBUG_REQ", {{"channel_id", room}});
    auto f = LiveServer::until(c, "VOICE_DEBUG");
    EXPECT_TRUE(f);
    return f ? f->at("d").at("rooms").as_array() : json::array{};
  }
};

TEST_F(VoiceOps, RefusalsAndPayloadChecks) {
  auto a = srv->connect("a");
  ASSERT_TRUE(a);
  for (const auto& room : {text, std::string("no-such-room"), hidden, dm_cd}) {
    join(*a, room, "r1");
    auto e = LiveServer::until(*a, "VOICE_ERROR");
    ASSERT_TRUE(e) << room;
    EXPECT_EQ(str(*e, "channel_id"), room);
    EXPECT_EQ(str(*e, "code"), "NOT_FOUND");
    EXPECT_EQ(str(*e, "error"), "This voice channel is not available");
    EXPECT_EQ(str(*e, "attempt_id"), "r1");
  }
  LiveServer::send(*a, "VOICE_JOIN", {});
  must(a->send_text(R"({"v":1,"op":"VOICE_JOIN","d":"x"})"));
  auto bad = LiveServer::until(*a, "VOICE_ERROR");
  ASSERT_TRUE(bad);
  EXPECT_EQ(str(*bad, "code"), "VALIDATION_ERROR");  // {} has no channel_id
  EXPECT_EQ(str(*bad, "error"), "channel_id is required");
  bad = LiveServer::until(*a, "VOICE_ERROR");
  ASSERT_TRUE(bad);
  EXPECT_EQ(str(*bad, "error"), "Invalid VOICE_JOIN payload");
  EXPECT_EQ(str(*bad, "channel_id"), "");
  EXPECT_FALSE(bad->at("d").as_object().contains("attempt_id"));
  // A numeric attempt id is no attempt id.
  join(*a, text, 42);
  auto num = LiveServer::until(*a, "VOICE_ERROR");
  ASSERT_TRUE(num);
  EXPECT_FALSE(num->at("d").as_object().contains("attempt_id"));
  // A participant of the conversation is admitted to its call room.
  join(*a, dm_ab, "c1");
  Frames seen;
  auto joined = LiveServer::until(*a, "VOICE_JOINED", 5s, &seen);
  ASSERT_TRUE(joined);
  EXPECT_EQ(str(*joined, "channel_id"), dm_ab);
  LiveServer::send(*a, "VOICE_LEAVE", {{"channel_id", dm_ab}});
  ASSERT_TRUE(LiveServer::until(*a, "VOICE_LEFT"));
  // Bad payloads of the other operations.
  for (auto op : {"VOICE_LEAVE", "VOICE_ANSWER", "VOICE_ICE"}) {
    must(a->send_text(std::string(R"({"v":1,"op":")") + op + R"(","d":{"channel_id":5}})"));
    auto e = LiveServer::until(*a, "ERROR");
    ASSERT_TRUE(e) << op;
    EXPECT_EQ(str(*e, "message"), std::string("Invalid ") + op + " payload");
  }
}

TEST_F(VoiceOps, JoinOfferDebugLeaveAndRoomEnd) {
  auto a = srv->connect("a");
  auto b = srv->connect("b");
  auto v = srv->connect("v");
  auto own = srv->connect("own");
  ASSERT_TRUE(a && b && v && own);

  join(*a, voice, "a1");
  Frames before;
  auto joined = LiveServer::until(*a, "VOICE_JOINED", 5s, &before);
  ASSERT_TRUE(joined);
  auto offers = LiveServer::only(before, {"VOICE_OFFER"});
  ASSERT_EQ(offers.size(), 1u) << "the first offer comes before VOICE_JOINED";
  EXPECT_EQ(offers[0].at("d").at("sdp").at("type").as_string(), "offer");
  EXPECT_NE(std::string(offers[0].at("d").at("sdp").at("sdp").as_string()).find("m=audio"), std::string::npos);
  EXPECT_EQ(str(*joined, "user_id"), "a");
  EXPECT_EQ(str(*joined, "attempt_id"), "a1");
  EXPECT_TRUE(str(*joined, "session_started_at").ends_with("Z"));
  auto state = LiveServer::until(*v, "VOICE_STATE");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->at("d"), (json::value{{"user_id", "a"}, {"channel_id", voice}, {"is_muted", false},
                                         {"is_deafened", false}, {"action", "join"}}));
  // Our candidates follow the offer.
  auto ice = LiveServer::only(before, {"VOICE_OFFER", "VOICE_ICE"});
  ASSERT_GE(ice.size(), 2u);
  EXPECT_EQ(ice[1].at("op").as_string(), "VOICE_ICE");
  EXPECT_TRUE(std::string(ice[1].at("d").at("candidate").at("candidate").as_string()).starts_with("candidate:"));

  join(*b, voice, "b1");
  ASSERT_TRUE(LiveServer::until(*b, "VOICE_JOINED"));
  auto rooms = debug(*own, voice);
  ASSERT_EQ(rooms.size(), 1u);
  const auto& r = rooms[0].as_object();
  EXPECT_EQ(r.at("room_id").as_string(), voice);
  EXPECT_EQ(r.at("peer_count").as_int64(), 2);
  const auto& peers = r.at("peers").as_array();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].at("user_id").as_string(), "a");  // sorted by user id
  EXPECT_EQ(peers[0].at("signaling_state").as_string(), "have-local-offer");
  EXPECT_EQ(peers[0].at("offered").as_bool(), false);
  EXPECT_TRUE(peers[0].as_object().contains("offered_at"));
  EXPECT_TRUE(r.at("tracks").as_array().empty());
  LiveServer::send(*a, "VOICE_DEBUG_REQ", {{"channel_id", voice}});
  auto forbidden = LiveServer::until(*a, "ERROR");
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->at("d"), (json::value{{"code", "FORBIDDEN"}, {"message", "manage_system required"}}));
  EXPECT_TRUE(debug(*own, "unknown-room").empty());

  LiveServer::until(*v, "VOICE_STATE");  // b's join
  LiveServer::send(*b, "VOICE_LEAVE", {{"channel_id", voice}});
  auto left = LiveServer::until(*b, "VOICE_LEFT");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->at("d"), (json::value{{"channel_id", voice}, {"user_id", "b"}, {"attempt_id", "b1"}}));
  auto leave = LiveServer::until(*v, "VOICE_STATE");
  ASSERT_TRUE(leave);
  EXPECT_EQ(str(*leave, "action"), "leave");
  EXPECT_EQ(str(*leave, "user_id"), "b");

  LiveServer::send(*a, "VOICE_LEAVE", {{"channel_id", voice}});
  ASSERT_TRUE(LiveServer::until(*a, "VOICE_LEFT"));
  EXPECT_EQ(debug(*own, voice).size(), 1u) << "an empty room lives through its grace";
  bool gone = false;
  for (int i = 0; i < 40 && !gone; ++i) {
    std::this_thread::sleep_for(250ms);
    gone = debug(*own, voice).empty();
  }
  EXPECT_TRUE(gone) << "the room ends about 5 s after its last member left";
}

TEST_F(VoiceOps, SimultaneousJoinsShareOneRoom) {
  auto c = srv->connect("c");
  auto d = srv->connect("d");
  auto own = srv->connect("own");
  ASSERT_TRUE(c && d && own);
  auto fc = std::async(std::launch::async, [&] { join(*c, dm_cd); });
  auto fd = std::async(std::launch::async, [&] { join(*d, dm_cd); });
  fc.get();
  fd.get();
  ASSERT_TRUE(LiveServer::until(*c, "VOICE_JOINED"));
  ASSERT_TRUE(LiveServer::until(*d, "VOICE_JOINED"));
  auto rooms = debug(*own, dm_cd);
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].at("peer_count").as_int64(), 2);
  LiveServer::send(*c, "VOICE_LEAVE", {{"channel_id", dm_cd}});
  LiveServer::send(*d, "VOICE_LEAVE", {{"channel_id", dm_cd}});
  ASSERT_TRUE(LiveServer::until(*c, "VOICE_LEFT"));
  ASSERT_TRUE(LiveServer::until(*d, "VOICE_LEFT"));
}

}  // namespace
}  // namespace qirova::testfix
