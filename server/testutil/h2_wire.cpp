/*
 * Builds HTTP/2 octets in plain strings and keeps no connection state. The result of
 * h2_request_block is meant to be passed to h2_frame as a payload.
 */
#include "testutil/h2_wire.h"

#include <utility>

namespace qirova::testutil {

namespace {

// An HPACK integer with an n-bit prefix (the first byte's high bits are `first`).
void hpack_int(std::string& out, uint8_t first, int bits, size_t v) {
  const size_t max = (size_t(1) << bits) - 1;
  if (v < max) {
    out += char(first | uint8_t(v));
    return;
  }
  // A value that does not fit fills the prefix, and the rest follows in 7-bit groups, lowest
  // first. With 7 bits, 200 becomes 0x7f then 0x49 (73), and 127 becomes 0x7f then 0x00.
  out += char(first | uint8_t(max));
  v -= max;
  while (v >= 128) {
    out += char(0x80 | (v & 0x7f));
    v >>= 7;
  }
  out += char(v);
}

}  // namespace

std::string h2_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f(9, '\0');
  // The length field has 24 bits, high byte first, so the payload must be shorter than 2^24 bytes.
  f[0] = char(payload.size() >> 16);
  f[1] = char(payload.size() >> 8);
  f[2] = char(payload.size());
  f[3] = char(type);
  f[4] = char(flags);
  // The top bit of the stream field is reserved and is sent as zero.
  f[5] = char((stream >> 24) & 0x7f);
  f[6] = char(stream >> 16);
  f[7] = char(stream >> 8);
  f[8] = char(stream);
  f += payload;
  return f;
}

std::string h2_request_block(std::string_view method, std::string_view path) {
  std::string out;
  for (auto [k, v] : {std::pair<std::string_view, std::string_view>{":method", method}, {":scheme", "https"},
                      {":authority", "localhost"}, {":path", path}}) {
    out += char(0x10);  // literal, never indexed, new name
    hpack_int(out, 0, 7, k.size());
    out += k;
    hpack_int(out, 0, 7, v.size());
    out += v;
  }
  return out;
}

}  // namespace qirova::testutil
