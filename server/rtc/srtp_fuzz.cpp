// libFuzzer entry: SRTP and SRTCP of outside bytes. The first byte picks the profile and the
// packet kind; the rest is taken (1) as a received packet, which must be refused or come out
// shorter without reading past it, and (2) as a packet to send, which once protected must
// come back unchanged through a receiver with the same key.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtc/srtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtc;
  if (size < 1 || size > 2048) return 0;
  bool gcm = data[0] & 1, rtcp = data[0] & 2;
  SrtpProfile prof = gcm ? SrtpProfile::AeadAes128Gcm : SrtpProfile::Aes128CmSha1_80;
  std::vector<uint8_t> key(gcm ? 28 : 30, 0x3c);
  auto in = SrtpContext::create(prof, key, SrtpContext::Direction::Inbound);
  auto out = SrtpContext::create(prof, key, SrtpContext::Direction::Outbound);
  if (!in || !out) abort();
  size_t n = size - 1;
  // Exactly as long as the input, so a read past it shows under the sanitizer.
  std::vector<uint8_t> wire(data + 1, data + size);
  size_t len = n;
  if (rtcp ? (*in)->unprotect_rtcp(wire.data(), len) : (*in)->unprotect_rtp(wire.data(), len)) {
    if (len >= n) abort();
  }
  std::vector<uint8_t> buf(n + kSrtpTrailer);
  std::memcpy(buf.data(), data + 1, n);
  len = n;
  if (!(rtcp ? (*out)->protect_rtcp(buf.data(), len, buf.size()) : (*out)->protect_rtp(buf.data(), len, buf.size())))
    return 0;
  std::vector<uint8_t> sent(buf.begin(), buf.begin() + long(len));
  size_t back = sent.size();
  if (!(rtcp ? (*in)->unprotect_rtcp(sent.data(), back) : (*in)->unprotect_rtp(sent.data(), back))) abort();
  if (back != n || std::memcmp(sent.data(), data + 1, n) != 0) abort();
  return 0;
}
