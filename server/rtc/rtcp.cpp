/*
 * Walks a compound RTCP packet, decodes its parts into structs or callback calls, and builds such
 * packets. Data flows from Reader::next through a View to the decoder for its type; feedback
 * packets pass through parse_feedback first, which splits off the two SSRCs. Bodies and texts
 * handed out are views into the input buffer, so it must outlive them. The builders work out the
 * body size before writing, since the length field precedes the data.
 */
#include "rtc/rtcp.h"

#include <algorithm>

namespace rtc::rtcp {

// Takes one packet off the front of rest_. A failure latches: error_ stays set and rest_ does not
// move, so later calls keep returning nullopt.
std::optional<View> Reader::next() {
  if (rest_.empty() || error_) return std::nullopt;
  if (rest_.size() < 4 || (rest_[0] >> 6) != 2) { error_ = true; return std::nullopt; }
  // The length field counts 32-bit words minus one, so 6 gives (6 + 1) * 4 = 28 bytes. The result
  // is at least 4, which keeps len - 4 below from wrapping.
  size_t len = (size_t(load16(&rest_[2])) + 1) * 4;
  if (len > rest_.size()) { error_ = true; return std::nullopt; }
  View v;
  v.count = rest_[0] & 0x1F;
  v.type = rest_[1];
  v.whole = rest_.first(len);
  Bytes body = rest_.subspan(4, len - 4);
  if (rest_[0] & 0x20) {
    // The last body byte holds the padding size and counts itself, so zero or a value larger than
    // the body is malformed.
    if (body.empty() || body.back() == 0 || body.back() > body.size()) { error_ = true; return std::nullopt; }
    body = body.first(body.size() - body.back());
  }
  v.body = body;
  rest_ = rest_.subspan(len);
  return v;
}

bool valid_compound(Bytes compound) {
  Reader r(compound);
  size_t n = 0;
  while (r.next()) ++n;
  return !r.error() && n > 0;
}

namespace {

ReportBlock read_block(const uint8_t* p) {
  ReportBlock b;
  b.ssrc = load32(p);
  b.fraction_lost = p[4];
  uint32_t lost = load24(p + 5);
  // Sign-extends the 24-bit count, so 0xFFFFFF becomes -1.
  b.cumulative_lost = (lost & 0x800000) ? int32_t(lost | 0xFF000000u) : int32_t(lost);
  b.highest_seq = load32(p + 8);
  b.jitter = load32(p + 12);
  b.lsr = load32(p + 16);
  b.dlsr = load32(p + 20);
  return b;
}

// body_bytes must be a multiple of 4, because the division drops a remainder. For feedback
// packets, count carries the format number instead of a count.
void write_header(Writer& w, uint8_t count, uint8_t type, size_t body_bytes) {
  w.u8(uint8_t(0x80 | (count & 0x1F)));
  w.u8(type);
  w.u16(uint16_t(body_bytes / 4));  // length in words minus one, header word included
}

void write_block(Writer& w, const ReportBlock& b) {
  w.u32(b.ssrc);
  w.u8(b.fraction_lost);
  w.u24(uint32_t(b.cumulative_lost) & 0xFFFFFF);
  w.u32(b.highest_seq);
  w.u32(b.jitter);
  w.u32(b.lsr);
  w.u32(b.dlsr);
}

}  // namespace

std::optional<Reports> parse_report(const View& v) {
  if (v.type != kSR && v.type != kRR) return std::nullopt;
  size_t fixed = v.type == kSR ? 24 : 4;
  if (v.body.size() < fixed + size_t(v.count) * 24) return std::nullopt;
  Reports r;
  const uint8_t* p = v.body.data();
  r.ssrc = load32(p);
  if (v.type == kSR) {
    SenderInfo si;
    si.ssrc = r.ssrc;
    si.ntp = uint64_t(load32(p + 4)) << 32 | load32(p + 8);
    si.rtp_ts = load32(p + 12);
    si.packets = load32(p + 16);
    si.octets = load32(p + 20);
    r.sender = si;
  }
  r.block_count = std::min<size_t>(v.count, kMaxBlocks);
  for (size_t i = 0; i < r.block_count; ++i) r.blocks[i] = read_block(p + fixed + i * 24);
  return r;
}

// Items are delivered as they are parsed, so fn may already have run when a later malformed item
// makes the result false.
bool parse_sdes(const View& v, FnRef<void(uint32_t, uint8_t, std::string_view)> fn) {
  if (v.type != kSDES) return false;
  Bytes b = v.body;
  size_t off = 0;
  for (int c = 0; c < v.count; ++c) {
    if (b.size() - off < 4) return false;
    uint32_t ssrc = load32(&b[off]);
    off += 4;
    while (true) {
      if (off >= b.size()) return false;
      uint8_t t = b[off];
      if (t == 0) {
        // A null at offset 8 or at offset 11 moves to 12. The result may pass the end of the body,
        // which the check after the loop catches before the next subtraction can wrap.
        off = (off + 4) & ~size_t(3);  // the null item and padding to the next word
        break;
      }
      if (b.size() - off < 2) return false;
      size_t len = b[off + 1];
      if (b.size() - off - 2 < len) return false;
      fn(ssrc, t, std::string_view(reinterpret_cast<const char*>(b.data() + off + 2), len));
      off += 2 + len;
    }
    if (off > b.size()) return false;
  }
  return true;
}

bool parse_bye(const View& v, FnRef<void(uint32_t)> fn) {
  if (v.type != kBYE || v.body.size() < size_t(v.count) * 4) return false;
  for (int i = 0; i < v.count; ++i) fn(load32(&v.body[i * 4]));
  return true;
}

// The format in v.count is neither checked nor passed on, so the caller must use it to pick the
// decoder for fci.
std::optional<FeedbackHeader> parse_feedback(const View& v) {
  if ((v.type != kRTPFB && v.type != kPSFB) || v.body.size() < 8) return std::nullopt;
  return FeedbackHeader{load32(&v.body[0]), load32(&v.body[4]), v.body.subspan(8)};
}

bool parse_nack(const FeedbackHeader& fb, FnRef<void(uint16_t)> fn) {
  if (fb.fci.size() % 4 != 0) return false;
  for (size_t i = 0; i < fb.fci.size(); i += 4) {
    uint16_t pid = load16(&fb.fci[i]);
    uint16_t blp = load16(&fb.fci[i + 2]);
    fn(pid);
    // Bit 0 stands for pid + 1 and bit 15 for pid + 16: pid 100 with blp 5 reports 100, 101 and
    // 103. The cast wraps past 65535 to 0.
    for (int bit = 0; bit < 16; ++bit)
      if (blp & (1 << bit)) fn(uint16_t(pid + bit + 1));
  }
  return true;
}

bool parse_fir(const FeedbackHeader& fb, FnRef<void(uint32_t, uint8_t)> fn) {
  if (fb.fci.size() % 8 != 0) return false;
  for (size_t i = 0; i < fb.fci.size(); i += 8) fn(load32(&fb.fci[i]), fb.fci[i + 4]);
  return true;
}

std::optional<Remb> parse_remb(const FeedbackHeader& fb) {
  const Bytes f = fb.fci;
  if (f.size() < 8 || f[0] != 'R' || f[1] != 'E' || f[2] != 'M' || f[3] != 'B') return std::nullopt;
  Remb r;
  size_t n = f[4];
  if (f.size() < 8 + n * 4) return std::nullopt;
  uint8_t exp = f[5] >> 2;
  uint64_t mantissa = (uint64_t(f[5] & 0x03) << 16) | load16(&f[6]);
  // An 18-bit mantissa shifted by up to 46 fits in 64 bits; larger exponents saturate instead of
  // losing high bits.
  r.bitrate = exp > 46 ? UINT64_MAX : mantissa << exp;
  r.ssrc_count = std::min<size_t>(n, r.ssrcs.size());
  for (size_t i = 0; i < r.ssrc_count; ++i) r.ssrcs[i] = load32(&f[8 + i * 4]);
  return r;
}

namespace {

// Walks the packet status chunks that start at offset 8, calling sym(index, symbol) for each
// of the `count` statuses until it answers false: the offset past the chunks (where the
// receive deltas start), or nullopt for a short or malformed list or a refusal.
template <class Sym>
std::optional<size_t> walk_status_chunks(const Bytes f, size_t count, Sym&& sym) {
  size_t off = 8, n = 0;
  while (n < count) {
    if (f.size() - off < 2) return std::nullopt;
    uint16_t c = load16(&f[off]);
    off += 2;
    if (!(c & 0x8000)) {  // run length
      uint8_t s = (c >> 13) & 0x03;
      // A run may claim more than the statuses still due; the surplus is ignored, as are spare
      // symbols in the vector chunks. A zero run is refused because it makes no progress.
      size_t run = c & 0x1FFF;
      if (run == 0) return std::nullopt;
      for (size_t i = 0; i < run && n < count; ++i)
        if (!sym(n++, s)) return std::nullopt;
    } else if (!(c & 0x4000)) {  // 14 one-bit symbols
      for (int i = 13; i >= 0 && n < count; --i)
        if (!sym(n++, uint8_t((c >> i) & 1))) return std::nullopt;
    } else {  // 7 two-bit symbols
      // Symbols sit highest bits first: 0xD800 gives 1, 2 and then five zeros.
      for (int i = 6; i >= 0 && n < count; --i)
        if (!sym(n++, uint8_t((c >> (i * 2)) & 3))) return std::nullopt;
    }
  }
  return off;
}

}  // namespace

std::optional<TwccHeader> parse_twcc(const FeedbackHeader& fb, FnRef<void(uint16_t, bool, int32_t)> fn) {
  const Bytes f = fb.fci;
  if (f.size() < 8) return std::nullopt;
  TwccHeader h;
  h.base_seq = load16(&f[0]);
  h.status_count = load16(&f[2]);
  uint32_t ref = load24(&f[4]);
  h.reference_time = (ref & 0x800000) ? int32_t(ref | 0xFF000000u) : int32_t(ref);
  h.fb_count = f[7];
  // The receive deltas follow every chunk: the first walk finds where they start, the second
  // reads them beside the symbols again (no copy of up to 65,535 symbols).
  auto deltas = walk_status_chunks(f, h.status_count, [](size_t, uint8_t) { return true; });
  if (!deltas) return std::nullopt;
  size_t off = *deltas;
  // off now runs through the deltas while the walk repeats the same chunks. fn may already have
  // run for earlier packets when a short delta list or reserved symbol ends in nullopt.
  auto walked = walk_status_chunks(f, h.status_count, [&](size_t i, uint8_t s) {
    uint16_t seq = uint16_t(h.base_seq + i);
    if (s == 1) {
      if (off >= f.size()) return false;
      // Symbol 1 carries an unsigned byte, 0 to 255 units; symbol 2 carries a signed 16-bit value,
      // so it also covers negative and larger deltas.
      fn(seq, true, f[off]);
      off += 1;
    } else if (s == 2) {
      if (f.size() - off < 2) return false;
      fn(seq, true, int16_t(load16(&f[off])));
      off += 2;
    } else if (s == 0) {
      fn(seq, false, 0);
    } else {
      return false;  // reserved symbol
    }
    return true;
  });
  if (!walked) return std::nullopt;
  return h;
}

void write_sr(Writer& w, const SenderInfo& si, std::span<const ReportBlock> blocks) {
  size_t nb = std::min(blocks.size(), kMaxBlocks);
  write_header(w, uint8_t(nb), kSR, 24 + nb * 24);
  w.u32(si.ssrc);
  w.u32(uint32_t(si.ntp >> 32));
  w.u32(uint32_t(si.ntp));
  w.u32(si.rtp_ts);
  w.u32(si.packets);
  w.u32(si.octets);
  for (size_t i = 0; i < nb; ++i) write_block(w, blocks[i]);
}

void write_rr(Writer& w, uint32_t ssrc, std::span<const ReportBlock> blocks) {
  size_t nb = std::min(blocks.size(), kMaxBlocks);
  write_header(w, uint8_t(nb), kRR, 4 + nb * 24);
  w.u32(ssrc);
  for (size_t i = 0; i < nb; ++i) write_block(w, blocks[i]);
}

void write_sdes_cname(Writer& w, uint32_t ssrc, std::string_view cname) {
  size_t len = std::min<size_t>(cname.size(), 255);
  size_t chunk = 4 + 2 + len + 1;
  // Rounds the chunk up to whole words. A 6-byte name gives chunk 13 and padded 16, so the zeros
  // call writes 4 bytes: the terminating null and 3 of padding.
  size_t padded = (chunk + 3) & ~size_t(3);
  write_header(w, 1, kSDES, padded);
  w.u32(ssrc);
  w.u8(1);
  w.u8(uint8_t(len));
  w.bytes(key_bytes_of(cname.substr(0, len)));
  w.zeros(padded - chunk + 1);
}

void write_bye(Writer& w, std::span<const uint32_t> ssrcs) {
  size_t n = std::min<size_t>(ssrcs.size(), 31);
  write_header(w, uint8_t(n), kBYE, n * 4);
  for (size_t i = 0; i < n; ++i) w.u32(ssrcs[i]);
}

void write_pli(Writer& w, uint32_t sender_ssrc, uint32_t media_ssrc) {
  write_header(w, kPli, kPSFB, 8);
  w.u32(sender_ssrc);
  w.u32(media_ssrc);
}

void write_fir(Writer& w, uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t seq) {
  write_header(w, kFir, kPSFB, 16);
  w.u32(sender_ssrc);
  w.u32(0);
  w.u32(media_ssrc);
  w.u8(seq);
  w.zeros(3);
}

void write_nack(Writer& w, uint32_t sender_ssrc, uint32_t media_ssrc, std::span<const uint16_t> lost) {
  // Pack sorted sequence numbers into (pid, blp) pairs.
  std::array<uint32_t, 64> items{};
  size_t n = 0;
  // Emits one pair per pass and moves i to the first number that pair could not hold. Losses 100,
  // 101, 103 and 120 give (100, 5) and (120, 0). Once 64 pairs are full, the remaining numbers are
  // left out.
  for (size_t i = 0; i < lost.size() && n < items.size();) {
    uint16_t pid = lost[i];
    uint16_t blp = 0;
    size_t j = i + 1;
    while (j < lost.size()) {
      uint16_t d = uint16_t(lost[j] - pid);
      if (d == 0 || d > 16) break;
      blp |= uint16_t(1 << (d - 1));
      ++j;
    }
    items[n++] = uint32_t(pid) << 16 | blp;
    i = j;
  }
  write_header(w, kNack, kRTPFB, 8 + n * 4);
  w.u32(sender_ssrc);
  w.u32(media_ssrc);
  for (size_t i = 0; i < n; ++i) w.u32(items[i]);
}

void write_remb(Writer& w, uint32_t sender_ssrc, uint64_t bitrate, std::span<const uint32_t> ssrcs) {
  size_t n = std::min<size_t>(ssrcs.size(), 255);
  // Finds the smallest exponent that brings the bitrate into 18 bits: 1,000,000 gives exp 2 and
  // mantissa 250,000. Bits shifted out are lost, so the sent value can be slightly lower.
  uint8_t exp = 0;
  while ((bitrate >> exp) > 0x3FFFF) ++exp;
  uint32_t mantissa = uint32_t(bitrate >> exp);
  write_header(w, kAfb, kPSFB, 16 + n * 4);
  w.u32(sender_ssrc);
  w.u32(0);
  w.bytes(key_bytes_of("REMB"));
  w.u8(uint8_t(n));
  w.u8(uint8_t(exp << 2 | (mantissa >> 16)));
  w.u16(uint16_t(mantissa));
  for (size_t i = 0; i < n; ++i) w.u32(ssrcs[i]);
}

// Statuses are numbered from the first arrival, and gaps become "not received". The loop stops at
// the first arrival it cannot encode, so the covered arrivals form a prefix of the input.
size_t write_twcc(Writer& w, uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t fb_count,
                  std::span<const TwccArrival> arrivals) {
  constexpr size_t kMaxStatus = 2048;
  if (arrivals.empty()) return 0;
  std::array<uint8_t, kMaxStatus> sym{};
  std::array<int16_t, kMaxStatus> delta{};
  uint16_t base = arrivals[0].seq;
  int64_t ref = arrivals[0].arrival_us / 64000;
  // Division truncates toward zero, so a negative time needs this step to round down. At -1 us,
  // ref becomes -1 and the first delta is 63999 / 250 = 255, still one byte.
  if (arrivals[0].arrival_us < 0 && arrivals[0].arrival_us % 64000) --ref;
  int64_t prev = ref * 64000;
  size_t n = 0, covered = 0;
  for (size_t i = 0; i < arrivals.size(); ++i) {
    size_t idx = uint16_t(arrivals[i].seq - base);
    if (idx >= kMaxStatus || idx < n) break;  // too far, or out of order
    int64_t d = (arrivals[i].arrival_us - prev) / 250;
    // The symbol equals the byte size of its delta, which the delta_bytes sum relies on.
    uint8_t s = (d >= 0 && d <= 255) ? 1 : (d >= -32768 && d <= 32767) ? 2 : 0;
    if (s == 0) break;
    while (n < idx) sym[n++] = 0;
    sym[n] = s;
    delta[n] = int16_t(d);
    ++n;
    // Advances by the encoded delta, not the real arrival time, so rounding errors do not add up
    // over the packets.
    prev += d * 250;
    ++covered;
  }
  size_t chunks = (n + 6) / 7;
  size_t delta_bytes = 0;
  for (size_t i = 0; i < n; ++i) delta_bytes += sym[i];
  size_t body = 8 + 8 + chunks * 2 + delta_bytes;
  size_t pad = (4 - body % 4) % 4;
  w.u8(uint8_t(0x80 | (pad ? 0x20 : 0) | kTwcc));
  w.u8(kRTPFB);
  w.u16(uint16_t((body + pad) / 4));
  w.u32(sender_ssrc);
  w.u32(media_ssrc);
  w.u16(base);
  w.u16(uint16_t(n));
  w.u24(uint32_t(ref) & 0xFFFFFF);
  w.u8(fb_count);
  for (size_t c = 0; c < chunks; ++c) {
    uint16_t v = 0xC000;
    for (size_t k = 0; k < 7; ++k) {
      size_t i = c * 7 + k;
      v |= uint16_t((i < n ? sym[i] : 0) << (2 * (6 - k)));
    }
    w.u16(v);
  }
  for (size_t i = 0; i < n; ++i) {
    if (sym[i] == 1) w.u8(uint8_t(delta[i]));
    else if (sym[i] == 2) w.u16(uint16_t(delta[i]));
  }
  if (pad) {
    w.zeros(pad - 1);
    w.u8(uint8_t(pad));
  }
  return covered;
}

}  // namespace rtc::rtcp
