#pragma once
// Reading one incoming gateway frame: the payload is kept as the client sent it (the
// limits measure that text), and a frame the server refuses is told apart from one
// that is simply unreadable.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ws/envelope.h"

namespace qirova::ws {

// The nesting limit of a whole incoming frame (the envelope's own object counts).
inline constexpr size_t kMaxFrameDepth = 64;

// How reading ended. An escaped surrogate without its partner reads as U+FFFD in
// every case. Unreadable: not one JSON frame (dropped with a log line, whatever bytes
// it holds). Refused: well-formed JSON the server does not take (nested deeper than
// kMaxFrameDepth, or raw bytes that are not UTF-8): `op` holds the frame's op when a
// shallow scan finds one written as a plain string, and `env.d` the payload's text as
// far as the scan cuts it out (empty when it does not), for the op's own answer.
struct FrameRead {
  enum Kind { Ok, Unreadable, Refused } kind = Ok;
  Envelope env;  // Ok: `d` is the payload's text as sent ("null" when absent)
  std::string op;
  std::string error;
};
FrameRead ReadFrame(std::string_view message);

// The string value of a top-level member of an object's text, found without parsing
// the rest (which may be too deep or hold bytes that are not UTF-8); nullopt when the
// member is absent, not a string, or itself not valid text.
std::optional<std::string> PeekText(std::string_view object_text, std::string_view key);

}  // namespace qirova::ws
