// libFuzzer entry: the RTP parser, and a rebuild of what it accepts that must parse again.
#include <cstdlib>

#include "rtc/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = rtc::rtp::parse(rtc::Bytes(data, size));
  if (!p) return 0;
  (void)rtc::rtp::twcc_seq(*p, 3);
  uint8_t out[2048];
  rtc::rtp::Header h{p->marker, p->payload_type, p->seq, p->timestamp, p->ssrc};
  size_t n = rtc::rtp::build(out, h, std::span(p->ext.data(), p->ext_count), p->payload);
  if (n && !rtc::rtp::parse(rtc::Bytes(out, n))) abort();
  return 0;
}
