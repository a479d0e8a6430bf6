// libFuzzer entry: the STUN parser and every accessor on what it accepts.
#include "rtc/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = rtc::stun::Message::parse(rtc::Bytes(data, size));
  if (!m) return 0;
  (void)m->text(rtc::stun::kUsername);
  (void)m->u32(rtc::stun::kPriority);
  (void)m->xor_address(rtc::stun::kXorMappedAddress);
  (void)m->plain_address(rtc::stun::kMappedAddress);
  (void)m->error_code();
  (void)m->check_integrity(rtc::stun::key_bytes("password-password-pass"));
  (void)m->check_fingerprint();
  return 0;
}
