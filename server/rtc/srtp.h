#pragma once
// SRTP/SRTCP for one direction of one connection, over OpenSSL: AEAD_AES_128_GCM and
// AES_CM_128_HMAC_SHA1_80, the session keys derived once at creation, one cipher context per
// packet kind reused for every packet (only the IV is set per packet), no allocation or lock
// per packet. Each SSRC has its own rollover counter and replay window (1024 RTP indices,
// 128 SRTCP indices). Outbound, a repeated RTP index is allowed (retransmissions resend it);
// inbound, a repeat is refused. Not thread-safe: the owner serialises calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"
#include "rtc/bytes.h"
#include "rtc/dtls.h"

namespace rtc {

using qirova::Result;
using qirova::fail;

// Room an SRTP/SRTCP trailer may need past the payload (tag, index, MKI).
constexpr size_t kSrtpTrailer = 148;

// The RTP header's length as SRTP sees it (fixed part, CSRCs, extension block), or 0 when
// it does not fit in `len` bytes.
size_t srtp_header_length(const uint8_t* buf, size_t len);

class SrtpContext {
 public:
  enum class Direction { Inbound, Outbound };
  static Result<std::unique_ptr<SrtpContext>> create(SrtpProfile profile, Bytes key_salt, Direction dir);
  ~SrtpContext();
  SrtpContext(const SrtpContext&) = delete;
  SrtpContext& operator=(const SrtpContext&) = delete;

  // In place. `len` is updated; `cap` is the buffer's size (len + kSrtpTrailer at least).
  bool protect_rtp(uint8_t* buf, size_t& len, size_t cap);
  bool protect_rtcp(uint8_t* buf, size_t& len, size_t cap);
  bool unprotect_rtp(uint8_t* buf, size_t& len);
  bool unprotect_rtcp(uint8_t* buf, size_t& len);

  // The SSRCs with state kept; a new SSRC may grow the table, nothing else allocates.
  static constexpr size_t kMaxStreams = 512;

 private:
  struct Keys;  // the session keys of one packet kind (RTP or RTCP)
  // Per SSRC: the highest RTP index (rollover counter << 16 | sequence number) and the
  // window behind it (bit i: index top - i seen), the SRTCP index (outbound: the last one
  // sent; inbound: the window's start, bit i: index start + i seen).
  struct Stream {
    uint32_t ssrc = 0;
    uint64_t last_use = 0;
    uint64_t rtp_top = 0;
    std::array<uint64_t, 16> rtp_seen{};
    uint32_t rtcp_index = 0;
    std::array<uint64_t, 2> rtcp_seen{};
  };

  SrtpContext() = default;
  Stream* find(uint32_t ssrc);
  Stream* add(uint32_t ssrc);
  bool rtp_index(Stream* s, uint16_t seq, uint64_t& index, int64_t& delta) const;

  bool aead_ = false;
  bool outbound_ = false;
  size_t tag_len_ = 0;
  std::unique_ptr<Keys> rtp_, rtcp_;
  std::vector<Stream> streams_;
  size_t last_ = 0;
  uint64_t clock_ = 0;
};

}  // namespace rtc
