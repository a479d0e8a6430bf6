// What a live gateway session hears back for payloads an operation cannot use: each op
// answers a frame nested too deep or holding bytes that are not UTF-8 the way it answers
// any payload it cannot decode; text that is not JSON gets nothing; half a surrogate pair
// is a replacement character, and every refused send names its client message id.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testutil/live_server_fixture.h"
#include "ws/voice_test_util.h"

using namespace qirova;
using namespace qirova::testfix;

namespace {

using Client = std::unique_ptr<testutil::WsClient>;

// The 1 sits inside the given number of arrays: nested(2) is [[1]]. The tests use 70 as a depth
// the gateway refuses.
std::string nested(int levels) { return std::string(size_t(levels), '[') + "1" + std::string(size_t(levels), ']'); }

// One server, three users, a channel and a DM serve the whole suite, so rows and the marker
// counter carry over from test to test. Client message ids therefore have to differ between tests.
class PayloadAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With voice rooms, so the voice ops reach their payloads.
    s = new LiveServer({{"VOICE_UDP_PORT", std::to_string(free_udp_port())}, {"STUN_SERVER", "127.0.0.1"}});
    s->user("boss", "owner");
    s->user("mia", "member");
    s->user("ned", "member");
    channel = s->channel("boss", json::object{{"name", "answers"}, {"type", "text"}});
    auto dm = s->call("POST", "/api/dms", "mia", json::object{{"target_user_id", "ned"}});
    EXPECT_EQ(dm.status, 201) << dm.raw;
    // A failed DM leaves dm_id empty instead of throwing on the missing conversation; the EXPECT
    // above has already recorded the failure.
    if (dm.status == 201) dm_id = std::string(dm.body.at("conversation").at("id").as_string());
  }
  static void TearDownTestSuite() {
    delete s;
    s = nullptr;
  }
  // Pastes d into the frame unescaped, so a test can send a payload that a JSON serializer would
  // not produce. Payloads with a stray 0xff byte go as binary, because a WebSocket text frame must
  // be valid UTF-8.
  static void raw(testutil::WsClient& c, std::string_view op, std::string_view d, bool binary = false) {
    const std::string frame = "{\"v\":1,\"op\":\"" + std::string(op) + "\",\"d\":" + std::string(d) + "}";
    must(binary ? c.send_binary(frame) : c.send_text(frame));
  }
  // What the session answered to everything sent before: the frames in front of the
  // refusal of a SUBSCRIBE sent now to a channel that does not exist (one session's
  // operations are handled in arrival order).
  static Frames answers_before_marker(testutil::WsClient& c) {
    // The counter never restarts, so a late refusal of an earlier marker cannot end this wait.
    const std::string marker = "marker-" + std::to_string(++markers);
    LiveServer::send(c, "SUBSCRIBE", {{"channel_id", marker}});
    Frames seen;
    // One deadline covers the whole wait; it is not renewed per frame, so a steady flow of
    // unrelated events cannot prolong it.
    auto end = std::chrono::steady_clock::now() + testutil::kPatience;
    for (int i = 0; i < 1000; ++i) {
      auto f = LiveServer::next_frame(c, end);
      if (!f) {
        ADD_FAILURE() << "no answer to " << marker;
        break;
      }
      // A PONG or another event may carry a d that is not an object, and an ERROR may lack
      // details, so both are looked up through pointers before the channel id is compared.
      const auto* d = f->at("d").if_object();
      const auto* details = d ? d->if_contains("details") : nullptr;
      if (f->at("op") == "ERROR" && details && details->as_object().if_contains("channel_id") &&
          details->at("channel_id") == json::value(marker))
        break;
      seen.push_back(std::move(*f));
    }
    // The marker's own refusal is not in seen, since the loop breaks before storing it. The filter
    // then drops events that are not answers, such as broadcasts, but keeps PONG and the acks, so
    // an empty result also proves that nothing was accepted.
    return LiveServer::only(seen, {"ERROR", "VOICE_ERROR", "PONG", "MSG_ACK", "DM_MSG_ACK"});
  }
  static inline int markers = 0;
  static inline LiveServer* s = nullptr;
  static inline std::string channel, dm_id;
};

// The answer an op gives to a payload it cannot use: an event and its payload, or
// nothing (answer_op empty).
struct Answer {
  std::string op, answer_op;
  json::value d;
  bool handler_agrees = true;  // a payload its own decoder refuses gets the same
};

// Boost.JSON turns a list of pairs that each start with a string into an object, so this yields
// {"code": ..., "message": ...}.
json::value error_d(std::string_view code, std::string_view message) { return {{"code", code}, {"message", message}}; }

std::vector<Answer> op_answers() {
  // inv and val build the same message and differ only in the code, which is part of what clients
  // see for each op.
  auto inv = [](std::string_view op) { return error_d("INVALID_PAYLOAD", "Invalid " + std::string(op) + " payload"); };
  auto val = [](std::string_view op) { return error_d("VALIDATION_ERROR", "Invalid " + std::string(op) + " payload"); };
  const json::value dm_required = error_d("INVALID_PAYLOAD", "dm_id is required");
  std::vector<Answer> a = {
      {"PING", "PONG", nullptr},
      {"SUBSCRIBE", "ERROR", inv("SUBSCRIBE")},
      {"UNSUBSCRIBE", "", nullptr},
      {"MSG_EDIT", "ERROR", inv("MSG_EDIT")},
      {"MSG_DELETE", "ERROR", inv("MSG_DELETE")},
      {"MSG_PIN", "ERROR", inv("MSG_PIN")},
      {"DM_MSG_PIN", "ERROR", inv("DM_MSG_PIN")},
      {"MSG_REACT", "ERROR", inv("MSG_REACT")},
      {"MARK_READ", "ERROR", error_d("VALIDATION_ERROR", "invalid JSON payload")},
      {"DM_SUBSCRIBE", "ERROR", dm_required},
      {"DM_UNSUBSCRIBE", "", nullptr},
      {"DM_MSG_EDIT", "ERROR", inv("DM_MSG_EDIT")},
      {"DM_MSG_DELETE", "ERROR", inv("DM_MSG_DELETE")},
      {"DM_MSG_REACT", "ERROR", inv("DM_MSG_REACT")},
      {"DM_TYPING", "", nullptr},
      {"CALL_OFFER", "ERROR", dm_required},
      {"CALL_ANSWER", "ERROR", dm_required},
      {"CALL_DECLINE", "", nullptr},
      {"CALL_END", "", nullptr},
      {"CALL_UPGRADE_TO_VIDEO", "ERROR", dm_required},
      {"SOUND_PLAY", "ERROR", error_d("VALIDATION_ERROR", "channel_id and sound_id are required")},
      {"VOICE_JOIN", "VOICE_ERROR",
       {{"channel_id", ""}, {"code", "VALIDATION_ERROR"}, {"error", "Invalid VOICE_JOIN payload"}}},
      {"VOICE_DEBUG_REQ", "ERROR", error_d("VALIDATION_ERROR", "Invalid payload")},
      {"VOICE_CLIENT_STATS", "", nullptr},
      {"IO_JOIN", "ERROR", val("IO_JOIN")},
      {"IO_LEAVE", "", nullptr},
      // Refused frames are told; what the app handlers cannot decode they drop.
      {"IO_MESSAGE", "ERROR", inv("IO_MESSAGE"), false},
      {"IO_STORAGE_REQ", "ERROR", inv("IO_STORAGE_REQ"), false},
  };
  // These ten ops share one answer shape, so they are added in a loop: VOICE_MUTE, for instance,
  // expects VALIDATION_ERROR with "Invalid VOICE_MUTE payload".
  for (std::string_view op : {"VOICE_LEAVE", "VOICE_ANSWER", "VOICE_ICE", "VOICE_MUTE", "SCREEN_START", "SCREEN_STOP",
                              "CAMERA_START", "CAMERA_STOP", "SCREEN_SUBSCRIBE", "SCREEN_UNSUBSCRIBE"})
    a.push_back({std::string(op), "ERROR", val(op)});
  return a;
}

// Checks one op's answer in three ways: an empty answer_op forbids both error events, PONG must
// come once with its payload left unchecked, and an error event must come once with exactly the
// wanted payload.
void expect_answer(const Frames& got, const Answer& want, std::string_view how) {
  if (want.answer_op.empty()) {
    EXPECT_TRUE(LiveServer::only(got, {"ERROR", "VOICE_ERROR"}).empty()) << want.op << " " << how;
    return;
  }
  auto mine = LiveServer::only(got, {std::string_view(want.answer_op)});
  // The fatal assertion leaves only this helper; the calling test carries on with its next op.
  ASSERT_EQ(mine.size(), 1u) << want.op << " " << how;
  if (want.answer_op != "PONG") {
    EXPECT_EQ(mine[0].at("d"), want.d) << want.op << " " << how;
  }
  // Counts both error events together, so an op that sends the right ERROR plus a VOICE_ERROR
  // still fails, as does a PONG accompanied by an error.
  EXPECT_EQ(LiveServer::only(got, {"ERROR", "VOICE_ERROR"}).size(), want.answer_op == "PONG" ? 0u : 1u)
      << want.op << " " << how;
}

TEST_F(PayloadAnswers, EachOpAnswersAPayloadItCannotUseAsItsOwnDecoderDoes) {
  auto c = s->connect("boss");
  ASSERT_TRUE(c);
  // Real ids are included so that a missing id cannot explain the refusal. DM_SUBSCRIBE is still
  // expected to say "dm_id is required", because a frame refused for its depth gets the same
  // answer as one whose dm_id could not be read.
  const std::string deep = "{\"channel_id\":\"" + channel + "\",\"dm_id\":\"" + dm_id + "\",\"x\":" + nested(70) + "}";
  // The bad byte sits inside channel_id while dm_id stays readable, so ops that need just dm_id
  // must refuse the payload as well.
  const std::string bad_byte = "{\"channel_id\":\"" + channel + "\xff\",\"dm_id\":\"" + dm_id + "\"}";
  for (const Answer& want : op_answers()) {
    raw(*c, want.op, deep);
    expect_answer(answers_before_marker(*c), want, "nested 70 deep");
    raw(*c, want.op, bad_byte, true);
    expect_answer(answers_before_marker(*c), want, "a byte that is not UTF-8");
    // Valid JSON of the wrong type gets past the depth and UTF-8 checks and reaches the op's own
    // decoder.
    raw(*c, want.op, "5");
    // For IO_MESSAGE and IO_STORAGE_REQ the expectation flips to silence here, although the two
    // frames before it had to bring an ERROR.
    const Answer to_undecodable = want.handler_agrees ? want : Answer{want.op, "", nullptr};
    expect_answer(answers_before_marker(*c), to_undecodable, "not an object");
  }
  // None of the refusals may cost the client its connection.
  ASSERT_TRUE(c->open());
}

TEST_F(PayloadAnswers, TheDumpRefusesOthersBeforeReadingTheirPayload) {
  auto c = s->connect("mia");
  ASSERT_TRUE(c);
  // The same nesting brings the owner a VALIDATION_ERROR in the test above. A member gets
  // FORBIDDEN instead, which shows that the right is checked before the payload is judged.
  raw(*c, "VOICE_DEBUG_REQ", "{\"x\":" + nested(70) + "}");
  expect_answer(answers_before_marker(*c),
                Answer{"VOICE_DEBUG_REQ", "ERROR", error_d("FORBIDDEN", "manage_system required")}, "deep, no right");
}

TEST_F(PayloadAnswers, TextThatIsNotJsonGetsNothingWhateverItHolds) {
  auto c = s->connect("boss");
  ASSERT_TRUE(c);
  // Each text also holds something that would earn an answer in a well-formed frame: half a
  // surrogate, a bad byte, deep nesting. The fourth loses one opening bracket and so closes 70
  // arrays after opening 69. The last is a complete PING followed by a second value, and must not
  // bring even a PONG.
  const std::string cases[] = {
      R"({"v":1,"op":"MSG_SEND","d":{,"x":"\ud83d"}})",
      "{\"v\":1,\"op\":\"MSG_SEND\",\"d\":{,\"x\":\"\xff\"}}",
      "{\"v\":1,\"op\":\"VOICE_JOIN\",\"d\":" + nested(70) + ",}",
      "{\"v\":1,\"op\":\"MARK_READ\",\"d\":" + nested(70).substr(1) + "}",
      "{\"v\":1,\"op\":\"PING\",\"d\":{\"a\":1}} {\"v\":1,\"op\":\"PING\"}",
  };
  // All go as binary because one holds a raw 0xff. A single marker afterwards covers the five
  // together.
  for (const auto& text : cases) must(c->send_binary(text));
  EXPECT_TRUE(answers_before_marker(*c).empty());
  ASSERT_TRUE(c->open());
}

TEST_F(PayloadAnswers, HalfASurrogatePairIsStoredAsAReplacementCharacter) {
  const std::string replacement = "\xef\xbf\xbd";
  auto c = s->connect("mia");
  ASSERT_TRUE(c);
  // In the raw string the escape travels as plain ASCII, so the text frame itself is valid UTF-8
  // and the lone half appears only when the JSON is decoded.
  must(c->send_text(R"({"v":1,"op":"MSG_SEND","d":{"client_msg_id":"cut-1","channel_id":")" + channel +
                    R"(","content":"emoji cut \ud83d"}})"));
  auto ack = LiveServer::until(*c, "MSG_ACK");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->at("d").at("client_msg_id"), "cut-1");
  EXPECT_EQ(ack->at("d").at("content"), json::value("emoji cut " + replacement));
  // The DM case uses the other half, a low surrogate with nothing before it, and puts it at the
  // start of the text.
  must(c->send_text(R"({"v":1,"op":"DM_MSG_SEND","d":{"client_msg_id":"cut-2","dm_id":")" + dm_id +
                    R"(","content":"\udc00 tail cut"}})"));
  auto dm_ack = LiveServer::until(*c, "DM_MSG_ACK");
  ASSERT_TRUE(dm_ack);
  EXPECT_EQ(dm_ack->at("d").at("content"), json::value(replacement + " tail cut"));
  // Stored as shown; a whole pair stays the character it names.
  for (const auto& [cmid, content] : {std::pair<std::string, std::string>{"cut-1", "emoji cut " + replacement},
                                      std::pair<std::string, std::string>{"cut-2", replacement + " tail cut"}})
    EXPECT_EQ(s->count("SELECT COUNT(*) FROM messages WHERE client_msg_id = ? AND content = '" + content + "'", cmid),
              1)
        << cmid;
  must(c->send_text(R"({"v":1,"op":"MSG_SEND","d":{"client_msg_id":"pair-1","channel_id":")" + channel +
                    R"(","content":"\ud83d\ude00"}})"));
  auto pair = LiveServer::until(*c, "MSG_ACK");
  ASSERT_TRUE(pair);
  // The pair decodes to 0x10000 + (0x3d << 10) + 0x200 = U+1F600, which is these four bytes in
  // UTF-8.
  EXPECT_EQ(pair->at("d").at("content"), "\xf0\x9f\x98\x80");
}

TEST_F(PayloadAnswers, EveryRefusedSendNamesItsClientMessageId) {
  auto c = s->connect("mia");
  ASSERT_TRUE(c);
  struct Case {
    std::string op, d;
    bool binary;
    std::string code;
  };
  const std::string ch = "\"channel_id\":\"" + channel + "\"", dm = "\"dm_id\":\"" + dm_id + "\"";
  // The ids run r1 to r9 in list order and the loop derives the expected one from the position, so
  // a case added in the middle means renumbering those after it. In r3 the id follows the deep
  // value, so it has to be found even behind the part that causes the refusal.
  const std::vector<Case> cases = {
      {"MSG_SEND", "{\"client_msg_id\":\"r1\"," + ch + ",\"content\":5}", false, "INVALID_PAYLOAD"},
      {"MSG_SEND", "{\"client_msg_id\":\"r2\"," + ch + ",\"content\":\"bad \xff\"}", true, "INVALID_PAYLOAD"},
      {"MSG_SEND", "{\"content\":\"x\",\"attachments\":" + nested(70) + ",\"client_msg_id\":\"r3\"}", false,
       "INVALID_PAYLOAD"},
      {"MSG_SEND", "{\"client_msg_id\":\"r4\",\"channel_id\":\"no-such-channel\",\"content\":\"x\"}", false,
       "NOT_FOUND"},
      {"MSG_SEND", "{\"client_msg_id\":\"r5\"," + ch + ",\"content\":\"\"}", false, "VALIDATION_ERROR"},
      {"DM_MSG_SEND", "{\"client_msg_id\":\"r6\"," + dm + ",\"content\":[1]}", false, "INVALID_PAYLOAD"},
      {"DM_MSG_SEND", "{\"client_msg_id\":\"r7\"," + dm + ",\"x\":" + nested(70) + ",\"content\":\"x\"}", false,
       "INVALID_PAYLOAD"},
      {"DM_MSG_SEND", "{\"client_msg_id\":\"r8\",\"dm_id\":\"no-such-dm\",\"content\":\"x\"}", false, "NOT_FOUND"},
      {"DM_MSG_SEND", "{\"client_msg_id\":\"r9\"," + dm + "}", false, "VALIDATION_ERROR"},
  };
  for (const auto& k : cases) {
    raw(*c, k.op, k.d, k.binary);
    auto got = LiveServer::only(answers_before_marker(*c), {"ERROR"});
    ASSERT_EQ(got.size(), 1u) << k.d;
    EXPECT_EQ(got[0].at("d").at("code"), json::value(k.code)) << k.d;
    const json::object& d = got[0].at("d").as_object();
    ASSERT_TRUE(d.contains("details")) << k.d;
    // k is a reference into the vector, so the pointer difference is its index: the fourth case
    // gives 3 + 1, hence "r4".
    const std::string want = "r" + std::to_string(&k - cases.data() + 1);
    EXPECT_EQ(d.at("details").at("client_msg_id"), json::value(want)) << k.d;
  }
  // Without a readable id there is none to name.
  raw(*c, "MSG_SEND", "{\"client_msg_id\":\"id \xff\",\"content\":\"x\"}", true);
  auto got = LiveServer::only(answers_before_marker(*c), {"ERROR"});
  ASSERT_EQ(got.size(), 1u);
  // Comparing the whole payload also proves that no details member was added.
  EXPECT_EQ(got[0].at("d"), error_d("INVALID_PAYLOAD", "Invalid MSG_SEND payload"));
  // No refused send may leave a row. Messages stored for mia by the surrogate test start with
  // "cut" or "pair", so the pattern does not count them.
  EXPECT_EQ(s->count("SELECT COUNT(*) FROM messages WHERE author_id = ? AND client_msg_id LIKE 'r%'", "mia"), 0);
}

}  // namespace
