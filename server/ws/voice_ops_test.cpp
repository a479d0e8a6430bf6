// Voice operations from outside: the real binary with its media port, gateway sessions that
// join rooms without media (the server's offers stay unanswered, which the tests rely on).
#include <future>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "ws/voice_test_util.h"
#include "testutil/wait.h"

namespace qirova::testfix {
namespace {

// Plays the client side of the voice operations against one server shared by the suite, and
// compares the frames that members, onlookers and an administrator get. The join helper only
// sends, so each test reads the offer, the refusal or VOICE_JOINED itself, and debug shows the
// server's own view of a room. Frames are used up as they are read, so many reads serve to clear
// the way for the next check. Two tests use the same voice channel, which is why members leave at
// the end of a test.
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
    // The conversations are written straight to the database. A call room is named by "call:" and
    // the conversation's id, so dm-ab gives call:dm-ab; a takes part in that one and not in dm-cd.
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

  // attempt is a JSON value and not a string so that a test can also send a number; null leaves
  // the key out.
  static void join(testutil::WsClient& c, const std::string& room, const json::value& attempt = nullptr) {
    json::object d{{"channel_id", room}};
    if (!attempt.is_null()) d["attempt_id"] = attempt;
    LiveServer::send(c, "VOICE_JOIN", d);
  }
  // Needs a session that holds manage_system, which is why the tests pass own. room must not be
  // empty: a named room brings an array, while an empty name can bring null, which as_array
  // rejects.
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
  // A text channel, an unknown id, a private channel and a conversation of others get the same
  // answer, so a refusal does not tell the client which of these it met.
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
  // The two bad payloads take different ways: {} reaches the handler, which finds no channel_id,
  // while a bare string is no object and gets the registered answer with an empty channel_id.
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
  auto joined = LiveServer::until(*a, "VOICE_JOINED", testutil::kPatience, &seen);
  ASSERT_TRUE(joined);
  EXPECT_EQ(str(*joined, "channel_id"), dm_ab);
  LiveServer::send(*a, "VOICE_LEAVE", {{"channel_id", dm_ab}});
  ASSERT_TRUE(LiveServer::until(*a, "VOICE_LEFT"));
  // Bad payloads of the other operations.
  for (auto op : {"VOICE_LEAVE", "VOICE_ANSWER", "VOICE_ICE"}) {
    // A number is no text for optText, so the payload is turned away before the handler asks for
    // the manager; being outside a room plays no part.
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
  auto joined = LiveServer::until(*a, "VOICE_JOINED", testutil::kPatience, &before);
  ASSERT_TRUE(joined);
  auto offers = LiveServer::only(before, {"VOICE_OFFER"});
  ASSERT_EQ(offers.size(), 1u) << "the first offer comes before VOICE_JOINED";
  EXPECT_EQ(offers[0].at("d").at("sdp").at("type").as_string(), "offer");
  EXPECT_NE(std::string(offers[0].at("d").at("sdp").at("sdp").as_string()).find("m=audio"), std::string::npos);
  EXPECT_EQ(str(*joined, "user_id"), "a");
  EXPECT_EQ(str(*joined, "attempt_id"), "a1");
  EXPECT_TRUE(str(*joined, "session_started_at").ends_with("Z"));
  // v never joins; it gets the state because it can see the channel.
  auto state = LiveServer::until(*v, "VOICE_STATE");
  ASSERT_TRUE(state);
  // The whole payload is compared, so an extra key such as the session_started_at of a snapshot
  // would fail here.
  EXPECT_EQ(state->at("d"), (json::value{{"user_id", "a"}, {"channel_id", voice}, {"is_muted", false},
                                         {"is_deafened", false}, {"action", "join"}}));
  // Our candidates follow the offer.
  auto ice = LiveServer::only(before, {"VOICE_OFFER", "VOICE_ICE"});
  // Two entries are the least for one offer and one candidate. Both came ahead of VOICE_JOINED,
  // since before holds just what was read on the way to it.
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
  // a sends no VOICE_ANSWER in this test, so its connection still waits on the server's offer.
  EXPECT_EQ(peers[0].at("signaling_state").as_string(), "have-local-offer");
  EXPECT_EQ(peers[0].at("offered").as_bool(), false);
  EXPECT_TRUE(peers[0].as_object().contains("offered_at"));
  EXPECT_TRUE(r.at("tracks").as_array().empty());
  LiveServer::send(*a, "VOICE_DEBUG_REQ", {{"channel_id", voice}});
  auto forbidden = LiveServer::until(*a, "ERROR");
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->at("d"), (json::value{{"code", "FORBIDDEN"}, {"message", "manage_system required"}}));
  EXPECT_TRUE(debug(*own, "unknown-room").empty());

  // Read off so that the next VOICE_STATE on v is the leave.
  LiveServer::until(*v, "VOICE_STATE");  // b's join
  LiveServer::send(*b, "VOICE_LEAVE", {{"channel_id", voice}});
  auto left = LiveServer::until(*b, "VOICE_LEFT");
  ASSERT_TRUE(left);
  // The tag comes from b's join; the VOICE_LEAVE carried none.
  EXPECT_EQ(left->at("d"), (json::value{{"channel_id", voice}, {"user_id", "b"}, {"attempt_id", "b1"}}));
  auto leave = LiveServer::until(*v, "VOICE_STATE");
  ASSERT_TRUE(leave);
  EXPECT_EQ(str(*leave, "action"), "leave");
  EXPECT_EQ(str(*leave, "user_id"), "b");

  // Taken before the leave is sent, so the span measured below is no shorter than the time the
  // room has been empty. The 4 s bound keeps 1 s clear of the 5 s grace.
  const auto leaving = std::chrono::steady_clock::now();
  LiveServer::send(*a, "VOICE_LEAVE", {{"channel_id", voice}});
  ASSERT_TRUE(LiveServer::until(*a, "VOICE_LEFT"));
  const size_t live = debug(*own, voice).size();
  // The room lives through its 5-second grace; a machine that took longer than that to
  // answer cannot show it (the room may rightly be gone by then).
  if (std::chrono::steady_clock::now() - leaving < 4s) {
    EXPECT_EQ(live, 1u) << "an empty room lives through its grace";
  }
  // Each try sleeps 250 ms before it asks for a new dump, which keeps the polling to about four
  // requests a second at most.
  EXPECT_TRUE(testutil::eventually([&] {
    std::this_thread::sleep_for(250ms);
    return debug(*own, voice).empty();
  })) << "the room ends after its grace";
}

TEST_F(VoiceOps, SimultaneousJoinsShareOneRoom) {
  auto c = srv->connect("c");
  auto d = srv->connect("d");
  auto own = srv->connect("own");
  ASSERT_TRUE(c && d && own);
  // Two threads send at nearly the same moment, so both joins may find no room yet and set out to
  // create it. get() waits for the sends alone; the joins themselves are awaited below.
  auto fc = std::async(std::launch::async, [&] { join(*c, dm_cd); });
  auto fd = std::async(std::launch::async, [&] { join(*d, dm_cd); });
  fc.get();
  fd.get();
  ASSERT_TRUE(LiveServer::until(*c, "VOICE_JOINED"));
  ASSERT_TRUE(LiveServer::until(*d, "VOICE_JOINED"));
  auto rooms = debug(*own, dm_cd);
  // One entry with two peers means that both joins ended up in the same room.
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].at("peer_count").as_int64(), 2);
  LiveServer::send(*c, "VOICE_LEAVE", {{"channel_id", dm_cd}});
  LiveServer::send(*d, "VOICE_LEAVE", {{"channel_id", dm_cd}});
  ASSERT_TRUE(LiveServer::until(*c, "VOICE_LEFT"));
  ASSERT_TRUE(LiveServer::until(*d, "VOICE_LEFT"));
}

TEST_F(VoiceOps, ScreensAndCamerasAnnouncedAndRenegotiated) {
  auto a = srv->connect("a");
  auto v = srv->connect("v");
  ASSERT_TRUE(a && v);
  join(*a, voice, "s1");
  Frames all;
  auto offered = LiveServer::until(*a, "VOICE_OFFER", testutil::kPatience, &all);
  ASSERT_TRUE(offered);
  // until returns the offer apart from the frames it skipped, so it is added by hand. The 300 ms
  // of reading that follow would bring in a second offer and break the count of one.
  all.push_back(*offered);
  for (auto& f : LiveServer::collect(*a, 300ms)) all.push_back(std::move(f));
  auto offers = LiveServer::only(all, {"VOICE_OFFER"});
  ASSERT_EQ(offers.size(), 1u);
  std::string first(offers[0].at("d").at("sdp").at("sdp").as_string());
  // The answer brings the connection back to the stable state; with the first offer still open,
  // the one for the screen could not go out at once.
  LiveServer::send(*a, "VOICE_ANSWER", {{"channel_id", voice}, {"sdp", {{"type", "answer"}, {"sdp", answerFor(first)}}}});
  // Drains what v got from the join, so that its next reads concern the screen.
  LiveServer::collect(*v, 300ms);

  // Naming another room is refused.
  for (auto op : {"SCREEN_START", "CAMERA_START"}) {
    LiveServer::send(*a, op, {{"channel_id", text}});
    auto e = LiveServer::until(*a, "ERROR");
    ASSERT_TRUE(e) << op;
    EXPECT_EQ(e->at("d"), (json::value{{"code", "VALIDATION_ERROR"}, {"message", "Not in this voice channel"}}));
  }

  LiveServer::send(*a, "SCREEN_START", {{"channel_id", voice}});
  Frames seen;
  auto started = LiveServer::until(*a, "SCREEN_STARTED", testutil::kPatience, &seen);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->at("d"), (json::value{{"channel_id", voice}, {"user_id", "a"}}));
  // Read after SCREEN_STARTED, so this is an offer that followed it; one sent ahead would have
  // landed in seen.
  auto offer = LiveServer::until(*a, "VOICE_OFFER");
  ASSERT_TRUE(offer) << "a stable connection is renegotiated at once";
  std::string sdp(offer->at("d").at("sdp").at("sdp").as_string());
  size_t mv = sdp.find("m=video ");
  ASSERT_NE(mv, std::string::npos);
  size_t audio_lines = 0;
  // The search resumes one character past each hit, so a section is counted once.
  for (size_t at = sdp.find("m=audio "); at != std::string::npos; at = sdp.find("m=audio ", at + 1)) ++audio_lines;
  EXPECT_EQ(audio_lines, 2u) << "the microphone's and the screen's audio";
  std::string first_pt = sdp.substr(mv, sdp.find("\r\n", mv) - mv);
  // Takes the first payload type off the video line: in "m=video 9 UDP/TLS/RTP/SAVPF 102 96" the 6
  // characters of "SAVPF " are skipped and 102 is left, so the rtpmap line of 102 must name H264.
  // SDP lists formats in order of preference.
  first_pt = first_pt.substr(first_pt.find("SAVPF ") + 6);
  first_pt = first_pt.substr(0, first_pt.find(' '));
  EXPECT_NE(sdp.find("a=rtpmap:" + first_pt + " H264/90000"), std::string::npos) << "H.264 listed first";
  auto state = LiveServer::until(*v, "SCREEN_STATE");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->at("d"), (json::value{{"user_id", "a"}, {"channel_id", voice}, {"action", "start"}}));
  // Answered as well, so that the camera does not start while this offer is still open.
  LiveServer::send(*a, "VOICE_ANSWER",
                   {{"channel_id", voice}, {"sdp", {{"type", "answer"}, {"sdp", answerFor(sdp)}}}});

  LiveServer::send(*a, "CAMERA_START", {{"channel_id", voice}, {"stream_id", "cam-1"}});
  auto cam = LiveServer::until(*v, "CAMERA_STATE");
  ASSERT_TRUE(cam);
  EXPECT_EQ(cam->at("d"), (json::value{{"user_id", "a"}, {"channel_id", voice}, {"action", "start"}, {"stream_id", "cam-1"}}));
  LiveServer::send(*a, "CAMERA_STOP", {{"channel_id", voice}});
  cam = LiveServer::until(*v, "CAMERA_STATE");
  ASSERT_TRUE(cam);
  // Unlike the start, the stop names no stream_id, and the full comparison would fail if it did.
  EXPECT_EQ(cam->at("d"), (json::value{{"user_id", "a"}, {"channel_id", voice}, {"action", "stop"}}));

  LiveServer::send(*a, "SCREEN_STOP", {{"channel_id", voice}});
  EXPECT_TRUE(LiveServer::until(*a, "SCREEN_STOPPED"));
  state = LiveServer::until(*v, "SCREEN_STATE");
  ASSERT_TRUE(state);
  EXPECT_EQ(str(*state, "action"), "stop");

  // Leaving while sharing with the camera on: the room reports both ends.
  LiveServer::send(*a, "SCREEN_START", {{"channel_id", voice}});
  ASSERT_TRUE(LiveServer::until(*a, "SCREEN_STARTED"));
  // v reads both start frames here and below, so what it collects after the leave holds the end
  // frames alone.
  ASSERT_TRUE(LiveServer::until(*v, "SCREEN_STATE"));
  LiveServer::send(*a, "CAMERA_START", {{"channel_id", voice}, {"stream_id", "cam-2"}});
  ASSERT_TRUE(LiveServer::until(*v, "CAMERA_STATE"));
  LiveServer::send(*a, "VOICE_LEAVE", {{"channel_id", voice}});
  auto after = LiveServer::only(
      LiveServer::collect_until(*v, {{"SCREEN_STATE", 1}, {"CAMERA_STATE", 1}, {"VOICE_STATE", 1}}),
      {"SCREEN_STATE", "CAMERA_STATE", "VOICE_STATE"});
  // One frame of each kind, and the checks below fix their order: the screen and the camera end
  // first, so viewers hear of the leave when nothing of a's is still shown as running.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].at("op"), "SCREEN_STATE");
  EXPECT_EQ(str(after[0], "action"), "stop");
  EXPECT_EQ(after[1].at("op"), "CAMERA_STATE");
  EXPECT_FALSE(after[1].at("d").as_object().contains("stream_id"));
  EXPECT_EQ(str(after[2], "action"), "leave");
}

}  // namespace
}  // namespace qirova::testfix
