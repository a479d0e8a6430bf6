// The result-typed entry of the session-description parser (kept apart from the parser,
// which the fuzz build compiles with a compiler that lacks std::expected).
#include "rtc/sdp.h"

namespace rtc::sdp {

Result<Description> parse(std::string_view text) {
  Description d;
  std::string error;
  if (!parse_into(text, d, error)) return qirova::fail("VALIDATION_ERROR", error);
  return d;
}

}  // namespace rtc::sdp
