#pragma once
// TURN on top of the shared STUN codec: methods, attributes, ChannelData framing and the
// message boundaries of a TCP byte stream. Every reader is bounds-checked.
#include <cstdint>
#include <optional>

#include "rtc/bytes.h"

namespace qirova::turn {

enum Method : uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
};

enum Class : uint16_t { kRequest = 0x0000, kIndication = 0x0010, kSuccess = 0x0100, kError = 0x0110 };

constexpr uint16_t msg_type(uint16_t method, uint16_t cls) { return uint16_t(method | cls); }
constexpr uint16_t class_of(uint16_t type) { return type & 0x0110; }

enum Attr : uint16_t {
  kChannelNumber = 0x000C,
  kRequestedAddressFamily = 0x0017,
  kEvenPort = 0x0018,
  kDontFragment = 0x001A,
  kReservationToken = 0x0022,
  kAdditionalAddressFamily = 0x8000,
};

constexpr uint8_t kTransportUdp = 17;
constexpr uint16_t kMinChannel = 0x4000;
constexpr uint16_t kMaxChannel = 0x4FFF;
constexpr size_t kChannelHeader = 4;

struct ChannelData {
  uint16_t channel = 0;
  rtc::Bytes data;
};

// A ChannelData message (first two bits 01); over UDP the payload may be followed by padding.
std::optional<ChannelData> parse_channel_data(rtc::Bytes d);

// Writes the 4-byte ChannelData header in front of a payload of `len` bytes.
void put_channel_header(uint8_t* at, uint16_t channel, uint16_t len);

// Length of the next whole message at the start of a TCP stream (STUN, or ChannelData padded
// to 4 bytes); 0 when more bytes are needed; nullopt when the stream is not TURN.
std::optional<size_t> next_frame_length(rtc::Bytes buffered);

}  // namespace qirova::turn
