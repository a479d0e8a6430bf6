// libFuzzer entry: the compound RTCP reader and every typed decoder.
#include "rtc/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtc::rtcp;
  Reader r(rtc::Bytes(data, size));
  size_t sink = 0;
  while (auto v = r.next()) {
    (void)parse_report(*v);
    parse_sdes(*v, [&](uint32_t s, uint8_t, std::string_view t) { sink += s + t.size(); });
    parse_bye(*v, [&](uint32_t s) { sink += s; });
    // The format field is not consulted, so one feedback body reaches the NACK, FIR, REMB and
    // transport-cc decoders alike.
    auto fb = parse_feedback(*v);
    if (!fb) continue;
    parse_nack(*fb, [&](uint16_t s) { sink += s; });
    parse_fir(*fb, [&](uint32_t s, uint8_t q) { sink += s + q; });
    (void)parse_remb(*fb);
    parse_twcc(*fb, [&](uint16_t s, bool rx, int32_t d) { sink += s + rx + uint32_t(d); });
  }
  // The mask makes the result 0 for every input while the expression still reads sink.
  return int(sink & 0);
}
