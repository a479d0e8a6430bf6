#pragma once
// Big-endian reads of image headers; callers check the bounds first.
#include <cstdint>
#include <string_view>

namespace qirova::media {

inline constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

inline uint32_t be32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}
inline uint16_t be16(std::string_view s, size_t at) { return uint16_t((uint8_t(s[at]) << 8) | uint8_t(s[at + 1])); }

}  // namespace qirova::media
