#pragma once
// Reading one incoming gateway frame: the payload is kept as the client sent it (the
// limits measure that text), and a frame the server refuses is told apart from one
// that is simply unreadable.
#include <cstddef>
#include <string>
#include <string_view>

#include "ws/envelope.h"

namespace qirova::ws {

// The nesting limit of a whole incoming frame (the envelope's own object counts).
inline constexpr size_t kMaxFrameDepth = 64;

// How reading ended. Unreadable: not one JSON frame (dropped with a log line).
// Refused: JSON the server does not take (nested deeper than kMaxFrameDepth, or text
// that is not valid UTF-8): its sender is told, and `op` holds the frame's op when a
// shallow scan finds one written as a plain string.
struct FrameRead {
  enum Kind { Ok, Unreadable, Refused } kind = Ok;
  Envelope env;  // Ok: `d` is the payload's text as sent ("null" when absent)
  std::string op;
  std::string error;
};
FrameRead ReadFrame(std::string_view message);

}  // namespace qirova::ws
