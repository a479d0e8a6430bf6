#pragma once
// What a BodyStream::read failure carries: kBodyStalled when no byte came within the stall
// time-out or the body came too slowly, kBodyUnreadable when it could not be read (the
// client left, broken framing). A handler answers these as what they are.
#include <string>
#include <string_view>

#include "common/result.h"

namespace qirova::http {

inline constexpr std::string_view kBodyStalled = "BODY_STALLED";
inline constexpr std::string_view kBodyUnreadable = "BODY_UNREADABLE";
inline constexpr std::string_view kBodyStalledText = "request body stalled";
inline constexpr std::string_view kBodyTooSlowText = "request body too slow";

// A body reader's failure described by `why`, with its code.
inline Error body_failure(std::string_view why) {
  const bool slow = why == kBodyStalledText || why == kBodyTooSlowText;
  return Error{std::string(slow ? kBodyStalled : kBodyUnreadable), std::string(why)};
}

}  // namespace qirova::http
