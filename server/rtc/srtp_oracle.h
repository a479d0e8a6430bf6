#pragma once
// The reference library (libsrtp2) behind the same calls as SrtpContext, for tests and
// benches that check our SRTP against it. The server itself does not link it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "rtc/bytes.h"
#include "rtc/dtls.h"

namespace rtc {

class LibSrtp {
 public:
  enum class Direction { Inbound, Outbound };
  // As the server's contexts were: any SSRC, a 1024-packet window, repeated sends allowed.
  // `rtcp_encrypted` false protects SRTCP with authentication only (E = 0).
  static qirova::Result<std::unique_ptr<LibSrtp>> create(SrtpProfile profile, Bytes key_salt, Direction dir,
                                                         bool rtcp_encrypted = true);
  ~LibSrtp();
  bool protect_rtp(uint8_t* buf, size_t& len, size_t cap);
  bool protect_rtcp(uint8_t* buf, size_t& len, size_t cap);
  bool unprotect_rtp(uint8_t* buf, size_t& len);
  bool unprotect_rtcp(uint8_t* buf, size_t& len);

 private:
  LibSrtp() = default;
  void* session_ = nullptr;  // srtp_t
};

}  // namespace rtc
