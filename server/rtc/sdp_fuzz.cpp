// libFuzzer entry: the session-description parser; what it accepts is written and read again.
#include <cstdlib>

#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtc::sdp::Description d, again;
  std::string error;
  if (!rtc::sdp::parse_into(std::string_view(reinterpret_cast<const char*>(data), size), d, error)) return 0;
  for (auto& m : d.media)
    for (auto& c : m.codecs) (void)rtc::sdp::fmtp_value(c.fmtp, "profile-level-id");
  (void)rtc::sdp::parse_into(rtc::sdp::write(d), again, error);
  return 0;
}
