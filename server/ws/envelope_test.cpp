/*
 * Pins down how an incoming gateway frame is split into op and payload text, and how a frame that
 * cannot be accepted is classed. Each test feeds literal messages to ReadFrame and checks the kind
 * first, then the op and payload. The surrogate test also runs ParseEnvelope on the same message,
 * so the two readers cannot drift apart. PeekText is tried on payloads of refused frames, and
 * FrameOp on frames the server builds itself.
 */
#include "ws/frame_read.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>

using namespace qirova::ws;

namespace {

// Wraps the number 1 in that many arrays, so nested(2) is [[1]]. Objects around it add their own
// levels to the frame's depth.
std::string nested(int levels) { return std::string(size_t(levels), '[') + "1" + std::string(size_t(levels), ']'); }

TEST(ReadFrame, PayloadIsTheRawText) {
  // The payload keeps its inner spacing, and braces inside a string do not end it. An escaped
  // member name is the exception: that payload comes back re-encoded, without its spaces.
  struct Case {
    std::string message, op, d;
  } cases[] = {
      {R"({"v":1,"op":"X","d":{ "a" : [1, 2] ,"b":"}{"} })", "X", R"({ "a" : [1, 2] ,"b":"}{"})"},
      {R"({"d":"q\"}","op":"Y"})", "Y", R"("q\"}")"},
      {R"(  {"op":"Z"}  )", "Z", "null"},
      {R"({"op":"D","d":1,"d":{"x":2}})", "D", R"({"x":2})"},       // the last of a repeated member
      {R"({"op":"E","\u0064":{"x" : 3}})", "E", R"({"x":3})"},       // escaped key: re-encoded
      {R"({"op":"N","d":-1.5e3 })", "N", "-1.5e3"},
  };
  for (auto& c : cases) {
    FrameRead r = ReadFrame(c.message);
    ASSERT_EQ(r.kind, FrameRead::Ok) << c.message << " " << r.error;
    EXPECT_EQ(r.env.op, c.op);
    EXPECT_EQ(r.env.d, c.d) << c.message;
  }
}

TEST(ReadFrame, UnreadableAndRefusedFrames) {
  // Malformed JSON wins over the other faults: 70 levels followed by a stray bracket is
  // Unreadable, though the depth alone would make it Refused. A refused frame whose op holds an
  // escape or a bad byte reports an empty op.
  struct Case {
    std::string message;
    FrameRead::Kind kind;
    std::string op;
  } cases[] = {
      {"{\"op\":\"A\",\"d\":1}\n{\"op\":\"B\"}", FrameRead::Unreadable, ""},
      {"[1]", FrameRead::Unreadable, ""},
      {"{\"op\":7}", FrameRead::Unreadable, ""},
      {"{\"op\":\"IO_MESSAGE\",\"d\":{\"data\":" + nested(63) + "}}", FrameRead::Refused, "IO_MESSAGE"},
      {"{\"d\":" + nested(20000) + ",\"op\":\"MSG_SEND\"}", FrameRead::Refused, "MSG_SEND"},
      {"{\"op\":\"MSG_SEND\",\"d\":{\"content\":\"a\xff\"}}", FrameRead::Refused, "MSG_SEND"},
      {"{\"op\":\"MSG_SEND\",\"d\":{\"content\":\"\\udc00\",\"x\":" + nested(70) + "}}", FrameRead::Refused, "MSG_SEND"},
      {"{\"op\":\"X\",\"d\":{\"a\":1}} trailing", FrameRead::Unreadable, ""},
      {"{\"op\":\"M\xffX\",\"d\":1}", FrameRead::Refused, ""},
      {"{\"op\":\"M\\u0053G\",\"d\":" + nested(70) + "}", FrameRead::Refused, ""},
      // Not JSON at all, whatever bytes or depth it holds: only dropped.
      {"{\"d\":" + nested(70), FrameRead::Unreadable, ""},
      {"{\"op\":\"MSG_SEND\",\"d\":{,\"x\":\"\\ud83d\"}}", FrameRead::Unreadable, ""},
      {"{\"op\":\"MSG_SEND\",\"d\":{\"x\":\"\xff\",}}", FrameRead::Unreadable, ""},
      {"{\"op\":\"MSG_SEND\",\"d\":" + nested(70) + "]}", FrameRead::Unreadable, ""},
      {"{\"op\":\"MSG_SEND\",\"d\":\"\\x\"}", FrameRead::Unreadable, ""},
      {"{\"op\":\"MSG_SEND\",\"d\":[01]}", FrameRead::Unreadable, ""},
      {"{\"op\":\"MSG_SEND\",\"d\":\"a\tb\"}", FrameRead::Unreadable, ""},
  };
  for (auto& c : cases) {
    FrameRead r = ReadFrame(c.message);
    // One message is over 40000 characters long, so only its start is printed.
    EXPECT_EQ(r.kind, c.kind) << c.message.substr(0, 80);
    EXPECT_EQ(r.op, c.op) << c.message.substr(0, 80);
  }
  // The envelope, the payload object and 62 arrays make 64 levels, exactly kMaxFrameDepth; the 63
  // arrays refused above make 65.
  EXPECT_EQ(ReadFrame("{\"op\":\"IO_MESSAGE\",\"d\":{\"data\":" + nested(62) + "}}").kind, FrameRead::Ok);
  // An escaped backslash before "ud800", and a whole pair, are plain text.
  EXPECT_EQ(ReadFrame("{\"op\":\"A\",\"d\":\"\\\\ud800 \\ud83d\\ude00\"}").env.d, "\"\\\\ud800 \\ud83d\\ude00\"");
}

TEST(ReadFrame, HalfASurrogatePairReadsAsAReplacementCharacter) {
  struct Case {
    std::string message, d;
  } cases[] = {
      {R"({"op":"MSG_SEND","d":{"content":"emoji cut \ud83d"}})", R"({"content":"emoji cut \ufffd"})"},
      {R"({"op":"MSG_SEND","d":{"content":"\udc00 x"}})", R"({"content":"\ufffd x"})"},
      {R"({"op":"MSG_SEND","d":{"content":"\uD800\u0041"}})", R"({"content":"\ufffd\u0041"})"},
      {R"({"op":"MSG_SEND","d":{"content":"\ud800\ud800\udc00"}})", R"({"content":"\ufffd\ud800\udc00"})"},
      {R"({"op":"MSG_SEND","d":{"\ud83d":1}})", R"({"\ufffd":1})"},
  };
  for (auto& c : cases) {
    FrameRead r = ReadFrame(c.message);
    ASSERT_EQ(r.kind, FrameRead::Ok) << c.message << " " << r.error;
    EXPECT_EQ(r.env.d, c.d);
    // The envelope around each payload here is 22 characters, closing brace included. The
    // replacement escape is six characters like the one it replaces, so the length holds.
    EXPECT_EQ(r.env.d.size() + 22, c.message.size()) << "the limits measure the text as sent";
    auto again = ParseEnvelope(c.message);
    ASSERT_TRUE(again);
    // Compared as parsed values, since the two readers may spell the same string with different
    // escapes.
    EXPECT_EQ(boost::json::parse(again->d), boost::json::parse(r.env.d));
  }
}

TEST(ReadFrame, ARefusedFrameHandsOnWhatItsOpNeedsToAnswer) {
  // Refused on two counts: the raw 0xff byte, and 72 levels with the two objects.
  const std::string d = "{\"client_msg_id\":\"c-1\",\"content\":\"bad \xff\",\"x\":" + nested(70) + "}";
  FrameRead r = ReadFrame("{\"v\":1,\"op\":\"MSG_SEND\",\"d\":" + d + "}");
  ASSERT_EQ(r.kind, FrameRead::Refused);
  EXPECT_EQ(r.op, "MSG_SEND");
  EXPECT_EQ(r.env.d, d);
  struct Case {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {d, "c-1"},
      {R"({"a":{"client_msg_id":"inner"},"client_msg_id":"c\u002d2"})", "c-2"},
      {R"({"client_msg_id":7})", std::nullopt},
      {"{\"client_msg_id\":\"c\xff\"}", std::nullopt},
      {R"({"client\u005fmsg_id":"escaped key"})", std::nullopt},
      {R"({"content":"x"})", std::nullopt},
      {R"([{"client_msg_id":"in a list"}])", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(PeekText(c.text, "client_msg_id"), c.id) << c.text;
}

}  // namespace

// The drop log names a refused frame by its op, read from the frame's own bytes.
TEST(FrameOp, NamesTheOpOfABuiltFrame) {
  // The payload has an op member too; the envelope's must be the one returned.
  EXPECT_EQ(FrameOp(**NewEnvelope("MSG_NEW", boost::json::object{{"op", "x"}})), "MSG_NEW");
  EXPECT_EQ(FrameOp(**NewEnvelopeRaw("PRESENCE_UPDATE", "")), "PRESENCE_UPDATE");
  for (std::string_view other : {"", "{\"v\":1,\"op\":\"UNENDED", "{\"op\":\"X\"}", "{\"v\":1,\"op\":\"A\\\"B\"}"})
    EXPECT_EQ(FrameOp(other), "") << other;
}
