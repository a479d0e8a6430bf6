/*
 * Reads and writes ChannelData headers and finds message boundaries in a TCP stream; the readers
 * check the size before they touch a header or payload.
 */
#include "turn/wire.h"

#include "rtc/stun.h"

namespace qirova::turn {

std::optional<ChannelData> parse_channel_data(rtc::Bytes d) {
  if (d.size() < kChannelHeader) return std::nullopt;
  uint16_t ch = rtc::load16(d.data());
  if (ch < kMinChannel || ch > kMaxChannel) return std::nullopt;
  size_t len = rtc::load16(d.data() + 2);
  // The size check above keeps this subtraction from wrapping; bytes beyond len are ignored.
  if (d.size() - kChannelHeader < len) return std::nullopt;
  return ChannelData{ch, d.subspan(kChannelHeader, len)};
}

void put_channel_header(uint8_t* at, uint16_t channel, uint16_t len) {
  rtc::store16(at, channel);
  rtc::store16(at + 2, len);
}

std::optional<size_t> next_frame_length(rtc::Bytes b) {
  if (b.size() < kChannelHeader) return size_t(0);
  uint8_t top = b[0] >> 6;
  size_t len = rtc::load16(b.data() + 2);
  size_t total;
  if (top == 0) {
    if (len % 4 != 0) return std::nullopt;
    total = rtc::stun::kHeaderSize + len;
  } else if (top == 1) {
    // Rounds the payload up to a multiple of 4: len 5 gives 4 + 8 = 12.
    total = kChannelHeader + ((len + 3) & ~size_t(3));
  } else {
    return std::nullopt;
  }
  return b.size() < total ? size_t(0) : total;
}

}  // namespace qirova::turn
