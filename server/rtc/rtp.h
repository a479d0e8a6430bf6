#pragma once
// RTP header parsing and building (RFC 3550) with one- and two-byte header extensions
// (RFC 8285). A parsed packet points into the caller's buffer; nothing is allocated.
#include <array>
#include <cstdint>
#include <optional>

#include "rtc/bytes.h"

namespace rtc::rtp {

constexpr size_t kMaxExtensions = 16;

struct Extension {
  uint8_t id = 0;
  Bytes value;
};

struct Packet {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrc_count = 0;
  std::array<uint32_t, 15> csrc{};
  uint16_t ext_profile = 0;  // 0xBEDE one-byte, 0x100x two-byte, 0 none
  std::array<Extension, kMaxExtensions> ext{};
  size_t ext_count = 0;
  size_t header_size = 0;
  Bytes payload;  // without padding
  uint8_t padding = 0;

  const Extension* find_ext(uint8_t id) const;
};

// True for the RTP/RTCP range of the first byte (RFC 7983: 128..191).
inline bool looks_like_rtp_or_rtcp(Bytes d) { return d.size() >= 2 && d[0] >= 128 && d[0] <= 191; }
// RTCP packet types 192..223 share the range; RFC 5761 sorts them by the second byte.
inline bool is_rtcp(Bytes d) { return d.size() >= 2 && d[1] >= 192 && d[1] <= 223; }

std::optional<Packet> parse(Bytes data);

// The header fields a builder writes; extensions use the one-byte form when every id is
// 1..14 and every value 1..16 bytes, else the two-byte form.
struct Header {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

// Writes header + extensions + payload; returns the size, or 0 when `out` is too small.
size_t build(MutBytes out, const Header& h, std::span<const Extension> ext, Bytes payload);

// Transport-wide sequence number extension value (2 bytes).
std::optional<uint16_t> twcc_seq(const Packet& p, uint8_t ext_id);

}  // namespace rtc::rtp
