#pragma once
// Bounds-checked big-endian readers and writers for wire formats.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace rtc {

inline std::span<const uint8_t> key_bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

inline uint16_t load16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t load24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void store16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void store24(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 16); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v); }
inline void store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

// Appends into a caller-owned buffer; `ok()` turns false (and nothing more is written) once
// a write would pass the end, so builders need check only once at the end.
class Writer {
 public:
  explicit Writer(MutBytes out) : buf_(out) {}
  bool ok() const { return ok_; }
  size_t size() const { return pos_; }
  uint8_t* at(size_t off) { return buf_.data() + off; }
  bool reserve(size_t n) {
    if (!ok_ || buf_.size() - pos_ < n) { ok_ = false; return false; }
    return true;
  }
  void u8(uint8_t v) { if (reserve(1)) buf_[pos_++] = v; }
  void u16(uint16_t v) { if (reserve(2)) { store16(&buf_[pos_], v); pos_ += 2; } }
  void u24(uint32_t v) { if (reserve(3)) { store24(&buf_[pos_], v); pos_ += 3; } }
  void u32(uint32_t v) { if (reserve(4)) { store32(&buf_[pos_], v); pos_ += 4; } }
  void bytes(Bytes b) {
    if (b.empty()) return;
    if (reserve(b.size())) { std::memcpy(&buf_[pos_], b.data(), b.size()); pos_ += b.size(); }
  }
  void zeros(size_t n) { if (reserve(n)) { std::memset(&buf_[pos_], 0, n); pos_ += n; } }

 private:
  MutBytes buf_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace rtc
