#pragma once
// SRTP/SRTCP contexts (libsrtp2) for one direction of one connection. Replay protection is on;
// repeated transmission of a sequence number is allowed, since retransmissions resend them.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "rtc/bytes.h"
#include "rtc/dtls.h"

namespace rtc {

using qirova::Result;
using qirova::fail;

// Room an SRTP/SRTCP trailer may need past the payload (tag, index, MKI).
constexpr size_t kSrtpTrailer = 148;

class SrtpContext {
 public:
  enum class Direction { Inbound, Outbound };
  static Result<std::unique_ptr<SrtpContext>> create(SrtpProfile profile, Bytes key_salt, Direction dir);
  ~SrtpContext();

  // In place. `len` is updated; `cap` is the buffer's size (len + kSrtpTrailer at least).
  bool protect_rtp(uint8_t* buf, size_t& len, size_t cap);
  bool protect_rtcp(uint8_t* buf, size_t& len, size_t cap);
  bool unprotect_rtp(uint8_t* buf, size_t& len);
  bool unprotect_rtcp(uint8_t* buf, size_t& len);

 private:
  SrtpContext() = default;
  void* session_ = nullptr;  // srtp_t
};

}  // namespace rtc
