#include "ws/frame_read.h"

#include <gtest/gtest.h>

using namespace qirova::ws;

namespace {

std::string nested(int levels) { return std::string(size_t(levels), '[') + "1" + std::string(size_t(levels), ']'); }

TEST(ReadFrame, PayloadIsTheRawText) {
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
      {"{\"op\":\"MSG_SEND\",\"d\":{\"content\":\"\\udc00\"}}", FrameRead::Refused, "MSG_SEND"},
      {"{\"op\":\"MSG_SEND\",\"d\":{\"content\":\"\\ud800 x\"}}", FrameRead::Refused, "MSG_SEND"},
      {"{\"op\":\"MSG_SEND\",\"d\":{\"content\":\"\\ud800\\u0041\"}}", FrameRead::Refused, "MSG_SEND"},
      {"{\"op\":\"X\",\"d\":{\"a\":1}} trailing", FrameRead::Unreadable, ""},
      {"{\"op\":\"M\xffX\",\"d\":1}", FrameRead::Refused, ""},
      {"{\"op\":\"M\\u0053G\",\"d\":" + nested(70) + "}", FrameRead::Refused, ""},
      {"{\"d\":" + nested(70), FrameRead::Refused, ""},
  };
  for (auto& c : cases) {
    FrameRead r = ReadFrame(c.message);
    EXPECT_EQ(r.kind, c.kind) << c.message.substr(0, 80);
    EXPECT_EQ(r.op, c.op) << c.message.substr(0, 80);
  }
  EXPECT_EQ(ReadFrame("{\"op\":\"IO_MESSAGE\",\"d\":{\"data\":" + nested(62) + "}}").kind, FrameRead::Ok);
  // An escaped backslash before "ud800", and a whole pair, are plain text.
  EXPECT_EQ(ReadFrame("{\"op\":\"A\",\"d\":\"\\\\ud800 \\ud83d\\ude00\"}").kind, FrameRead::Ok);
}

}  // namespace
