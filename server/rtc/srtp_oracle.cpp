/*
 * Runs libsrtp2 sessions behind the calls SrtpContext offers, so the same packets can go through
 * both and be compared. A session is built once from a profile and a joined key and salt, for one
 * direction and any SSRC. After that, each call works in place on the caller's buffer and passes
 * the length through an int that the library rewrites. The length is stored back only on success,
 * so a refused packet leaves `len` as it was.
 */
#include "rtc/srtp_oracle.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <string>

namespace rtc {
namespace {

// The static's initialiser runs once even with concurrent callers, and its result is kept: after a
// failed start every later create fails too.
bool init_once() {
  static bool ok = [] { return srtp_init() == srtp_err_status_ok; }();
  return ok;
}

srtp_t as_session(void* p) { return static_cast<srtp_t>(p); }

}  // namespace

qirova::Result<std::unique_ptr<LibSrtp>> LibSrtp::create(SrtpProfile profile, Bytes key_salt, Direction dir,
                                                         bool rtcp_encrypted) {
  if (!init_once()) return qirova::fail("SRTP library failed to start");
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  size_t want;
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    want = 16 + 12;
  } else if (profile == SrtpProfile::Aes128CmSha1_80) {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    want = 16 + 14;
  } else {
    return qirova::fail("no SRTP profile");
  }
  // Only the RTCP policy changes; RTP stays encrypted.
  if (!rtcp_encrypted) policy.rtcp.sec_serv = sec_serv_auth;
  if (key_salt.size() != want) return qirova::fail("SRTP key has the wrong length");
  // The length check above bounds the copy: at most 16 + 14 = 30 bytes go into the 64.
  uint8_t key[64];
  std::memcpy(key, key_salt.data(), key_salt.size());
  policy.key = key;
  policy.ssrc.type = dir == Direction::Inbound ? ssrc_any_inbound : ssrc_any_outbound;
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;
  policy.next = nullptr;
  srtp_t s = nullptr;
  auto st = srtp_create(&s, &policy);
  std::memset(key, 0, sizeof key);
  if (st != srtp_err_status_ok) return qirova::fail("SRTP session failed (" + std::to_string(int(st)) + ")");
  auto ctx = std::unique_ptr<LibSrtp>(new LibSrtp());
  ctx->session_ = s;
  return ctx;
}

LibSrtp::~LibSrtp() {
  if (session_) srtp_dealloc(as_session(session_));
}

bool LibSrtp::protect_rtp(uint8_t* buf, size_t& len, size_t cap) {
  // srtp_protect is not told the buffer's size, so room for its largest trailer is required up
  // front, more than the 10 or 16 tag bytes these profiles add.
  if (cap < len + SRTP_MAX_TRAILER_LEN) return false;
  int n = int(len);
  if (srtp_protect(as_session(session_), buf, &n) != srtp_err_status_ok) return false;
  len = size_t(n);
  return true;
}

bool LibSrtp::protect_rtcp(uint8_t* buf, size_t& len, size_t cap) {
  // The extra 4 bytes are the word with the E flag and SRTCP index.
  if (cap < len + SRTP_MAX_TRAILER_LEN + 4) return false;
  int n = int(len);
  if (srtp_protect_rtcp(as_session(session_), buf, &n) != srtp_err_status_ok) return false;
  len = size_t(n);
  return true;
}

bool LibSrtp::unprotect_rtp(uint8_t* buf, size_t& len) {
  if (len < 12) return false;
  int n = int(len);
  if (srtp_unprotect(as_session(session_), buf, &n) != srtp_err_status_ok) return false;
  len = size_t(n);
  return true;
}

bool LibSrtp::unprotect_rtcp(uint8_t* buf, size_t& len) {
  if (len < 8) return false;
  int n = int(len);
  if (srtp_unprotect_rtcp(as_session(session_), buf, &n) != srtp_err_status_ok) return false;
  len = size_t(n);
  return true;
}

}  // namespace rtc
