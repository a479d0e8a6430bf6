/*
 * Parses an RTP packet into header fields, header extensions and payload, and builds one from such
 * parts. parse checks lengths from front to back, hands the extension block to parse_extensions,
 * then trims padding from the end. The payload and extension values are views into the input
 * buffer, which must outlive the Packet.
 */
#include "rtc/rtp.h"

namespace rtc::rtp {

const Extension* Packet::find_ext(uint8_t id) const {
  for (size_t i = 0; i < ext_count; ++i)
    if (ext[i].id == id) return &ext[i];
  return nullptr;
}

namespace {

bool parse_extensions(Packet& p, Bytes block) {
  bool one_byte = p.ext_profile == 0xBEDE;
  bool two_byte = (p.ext_profile & 0xFFF0) == 0x1000;
  if (!one_byte && !two_byte) return true;  // an unknown profile is carried but not read
  size_t i = 0;
  while (i < block.size()) {
    uint8_t b = block[i];
    if (b == 0) { ++i; continue; }  // padding
    uint8_t id;
    size_t len;
    if (one_byte) {
      // Byte 0x12 means id 1 and length 3, since the low nibble holds the length minus one.
      id = b >> 4;
      len = (b & 0x0F) + 1;
      // 15 is reserved; 0 with a length is no element (0 is padding only as a whole zero
      // byte), and carrying it would rebuild into a block no receiver can read: stop reading.
      if (id == 15 || id == 0) return true;
      i += 1;
    } else {
      if (block.size() - i < 2) return false;
      id = b;
      len = block[i + 1];
      i += 2;
    }
    if (block.size() - i < len) return false;
    // Elements past kMaxExtensions are dropped, yet their lengths are still checked and skipped.
    if (p.ext_count < kMaxExtensions) p.ext[p.ext_count++] = Extension{id, block.subspan(i, len)};
    i += len;
  }
  return true;
}

}  // namespace

std::optional<Packet> parse(Bytes d) {
  if (d.size() < 12 || (d[0] >> 6) != 2) return std::nullopt;
  Packet p;
  bool has_padding = d[0] & 0x20;
  bool has_ext = d[0] & 0x10;
  p.csrc_count = d[0] & 0x0F;
  p.marker = d[1] & 0x80;
  p.payload_type = d[1] & 0x7F;
  p.seq = load16(&d[2]);
  p.timestamp = load32(&d[4]);
  p.ssrc = load32(&d[8]);
  size_t off = 12;
  if (d.size() - off < size_t(p.csrc_count) * 4) return std::nullopt;
  for (int i = 0; i < p.csrc_count; ++i, off += 4) p.csrc[i] = load32(&d[off]);
  if (has_ext) {
    if (d.size() - off < 4) return std::nullopt;
    p.ext_profile = load16(&d[off]);
    size_t words = load16(&d[off + 2]);
    off += 4;
    if (d.size() - off < words * 4) return std::nullopt;
    if (!parse_extensions(p, d.subspan(off, words * 4))) return std::nullopt;
    off += words * 4;
  }
  size_t end = d.size();
  if (has_padding) {
    if (end == off) return std::nullopt;
    p.padding = d[end - 1];
    // The last byte counts itself, so zero is invalid, and the padding may not reach back into the
    // header.
    if (p.padding == 0 || p.padding > end - off) return std::nullopt;
    end -= p.padding;
  }
  p.header_size = off;
  p.payload = d.subspan(off, end - off);
  return p;
}

size_t build(MutBytes out, const Header& h, std::span<const Extension> ext, Bytes payload) {
  Writer w(out);
  // One element that does not fit the one-byte form (id 1 to 14, value of 1 to 16 bytes) switches
  // the whole block to the two-byte form.
  bool one_byte = true;
  for (const auto& e : ext)
    if (e.id == 0 || e.id > 14 || e.value.empty() || e.value.size() > 16) one_byte = false;
  w.u8(uint8_t(0x80 | (ext.empty() ? 0 : 0x10)));
  w.u8(uint8_t((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F)));
  w.u16(h.seq);
  w.u32(h.timestamp);
  w.u32(h.ssrc);
  if (!ext.empty()) {
    size_t body = 0;
    for (const auto& e : ext) body += (one_byte ? 1 : 2) + e.value.size();
    // A single 2-byte value in one-byte form gives body 3 and words 1, so one zero byte follows
    // it.
    size_t words = (body + 3) / 4;
    w.u16(one_byte ? 0xBEDE : 0x1000);
    w.u16(uint16_t(words));
    for (const auto& e : ext) {
      if (e.value.size() > 255) return 0;
      if (one_byte) {
        w.u8(uint8_t(e.id << 4 | (e.value.size() - 1)));
      } else {
        w.u8(e.id);
        w.u8(uint8_t(e.value.size()));
      }
      w.bytes(e.value);
    }
    w.zeros(words * 4 - body);
  }
  w.bytes(payload);
  // Zero means failure, and out may then hold part of a packet.
  return w.ok() ? w.size() : 0;
}

std::optional<uint16_t> twcc_seq(const Packet& p, uint8_t ext_id) {
  const Extension* e = p.find_ext(ext_id);
  if (!e || e->value.size() < 2) return std::nullopt;
  return load16(e->value.data());
}

}  // namespace rtc::rtp
