/*
 * Reads the start of a file and scans it for image facts without decoding a pixel. imageHead
 * supplies the bytes; imageHeadFacts and isAnimatedHead pick a scanner by the MIME type they are
 * given, not by the content. The scanners keep no state and accept a head cut off at any byte.
 * What a short PNG or JPEG head leaves open comes out as the heavier case: transparent,
 * progressive or animated.
 */
#include "media/image_head.h"

#include <fcntl.h>
#include <unistd.h>

#include "media/bytes.h"

namespace qirova::media {
namespace {

const std::string_view kPngSig = kPngSignature;

// Walks PNG chunks from offset 8 until one of the two types; nullopt when the head
// ends first (the next chunk's header or the advance leaves it).
std::optional<std::string_view> png_walk_until(std::string_view head, std::string_view a, std::string_view b) {
  // The first chunk follows the 8-byte signature. A step is the data plus 12 bytes of length, type
  // and CRC, so an IHDR of 13 leads from 8 to 33.
  uint64_t off = 8;
  while (off + 8 <= head.size()) {
    uint64_t len = be32(head, off);
    std::string_view type = head.substr(off + 4, 4);
    if (type == a) return a;
    if (type == b) return b;
    off += len + 12;  // 64-bit: a length near 2^32 cannot wrap
    if (off > head.size()) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> imageHead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(kHeadBytes, '\0');
  size_t got = 0;
  // One read may deliver less than asked, so the loop runs until the buffer is full or the file
  // ends.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts off the zero filling, so the scanners' size checks count only bytes that came from the
  // file.
  out.resize(got);
  return out;
}

std::optional<PngHead> scanPNGHead(std::string_view head) {
  // 33 bytes are the signature and the whole IHDR chunk, which lets the fixed offsets 24, 25 and
  // 28 be read unchecked.
  if (head.size() < 33 || !head.starts_with(kPngSig) || head.substr(12, 4) != "IHDR") return std::nullopt;
  int depth = uint8_t(head[24]), type = uint8_t(head[25]);
  int channels;
  switch (type) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 3: channels = 1; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return std::nullopt;
  }
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return std::nullopt;
  auto stop = png_walk_until(head, "IDAT", "tRNS");
  // PNG puts tRNS before IDAT, so meeting IDAT first proves there is none.
  bool transparent = !stop || *stop == "tRNS";
  PngHead r;
  // Bits per pixel as stored: 16-bit RGB gives 48 here but 8 in bytesPerPixel.
  r.rowBits = int64_t(channels) * depth;
  r.interlaced = head[28] != 0;
  if (type == 3) r.bytesPerPixel = 1;
  else if (type == 0 && !transparent) r.bytesPerPixel = depth == 16 ? 2 : 1;
  else r.bytesPerPixel = depth == 16 ? 8 : 4;
  return r;
}

JpegSampling sofSampling(std::string_view p) {
  JpegSampling s;
  if (p.size() < 6) return s;
  int nf = uint8_t(p[5]);
  // The exact size keeps the loop inside the payload: three components need 15 bytes.
  if (nf < 1 || nf > 4 || p.size() != size_t(6 + 3 * nf)) return s;
  s.components = nf;
  for (int i = 0; i < nf; ++i) {
    uint8_t f = uint8_t(p[7 + 3 * i]);
    s.h[i] = f >> 4;
    s.v[i] = f & 15;
  }
  return s;
}

std::pair<int, ExifStatus> orientationFromEXIF(std::string_view p) {
  if (p.size() < 6 || p.substr(0, 6) != std::string_view("Exif\0\0", 6)) return {1, ExifStatus::Absent};
  // The 6-byte identifier and the 8-byte TIFF header; offsets from here on count from the TIFF
  // header.
  if (p.size() < 14) return {1, ExifStatus::Broken};
  std::string_view t = p.substr(6);
  bool le;
  if (t.substr(0, 2) == "II") le = true;
  else if (t.substr(0, 2) == "MM") le = false;
  else return {1, ExifStatus::Broken};
  // Neither reader checks bounds, so a caller must have compared the offset with t.size() first.
  auto u16 = [&](uint64_t at) -> uint32_t {
    return le ? uint32_t(uint8_t(t[at]) | (uint8_t(t[at + 1]) << 8)) : be16(t, at);
  };
  auto u32 = [&](uint64_t at) -> uint64_t {
    return le ? (uint64_t(u16(at)) | (uint64_t(u16(at + 2)) << 16)) : be32(t, at);
  };
  if (u16(2) != 42) return {1, ExifStatus::Broken};
  uint64_t ifd = u32(4);
  if (ifd < 8 || ifd + 2 > t.size()) return {1, ExifStatus::Broken};
  uint64_t count = u16(ifd);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t e = ifd + 2 + i * 12;
    // The count comes from the file, so each entry is checked before it is read.
    if (e + 12 > t.size()) return {1, ExifStatus::Broken};
    if (u16(e) != 274) continue;
    uint32_t type = u16(e + 2);
    uint64_t n = u32(e + 4);
    // A short value sits at the front of its 4-byte field in both byte orders, so one 16-bit read
    // serves both.
    uint32_t v = u16(e + 8);
    if (type == 3 && n == 1 && v >= 1 && v <= 8) return {int(v), ExifStatus::Found};
    return {1, ExifStatus::Broken};
  }
  return {1, ExifStatus::Absent};
}

HeadFacts scanJPEGHead(std::string_view h) {
  HeadFacts f;
  f.progressive = true;
  f.isJPEG = true;
  bool broken = false;
  if (h.size() < 4 || uint8_t(h[0]) != 0xFF || uint8_t(h[1]) != 0xD8) return f;
  uint64_t pos = 2;
  while (true) {
    if (pos + 4 > h.size() || uint8_t(h[pos]) != 0xFF) break;
    while (pos < h.size() && uint8_t(h[pos]) == 0xFF) ++pos;  // fill bytes
    if (pos + 3 > h.size()) break;                           // the marker and 2 more bytes
    uint8_t m = uint8_t(h[pos]);
    if (m == 0x00 || m == 0x01 || m == 0xD8) break;
    // Restart markers carry no length field, so only the code byte is skipped.
    if (m >= 0xD0 && m <= 0xD7) {
      ++pos;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) {
      // No more EXIF is looked for past this point, so the orientation is final unless a broken
      // block left it in doubt.
      if (!broken) f.settled = true;
      break;
    }
    uint64_t len = be16(h, pos + 1);
    if (len < 2) break;
    // The length counts its own two bytes but not the marker: with pos 3 and length 16 the next
    // marker is at 20.
    uint64_t next = pos + 1 + len;
    if (next > h.size()) break;
    std::string_view payload = h.substr(pos + 3, len - 2);
    if (m == 0xC0 || m == 0xC1) f.progressive = false;
    else if (m == 0xC2 && f.sampling.components == 0) f.sampling = sofSampling(payload);
    else if (m == 0xE1 && !f.settled && !broken) {
      auto [o, st] = orientationFromEXIF(payload);
      // Finding the orientation does not end the walk, because the frame header may still follow.
      // An Absent block lets a later one be tried; a Broken one does not.
      if (st == ExifStatus::Found) {
        f.orientation = o;
        f.settled = true;
      } else if (st == ExifStatus::Broken) {
        broken = true;
      }
    }
    pos = next;
  }
  return f;
}

HeadFacts imageHeadFacts(std::string_view head, std::string_view mime) {
  HeadFacts f;
  if (mime == "image/gif") {
    f.settled = true;
    f.doubled = true;
  } else if (mime == "image/png") {
    f.settled = true;
    if (auto p = scanPNGHead(head)) {
      f.doubled = p->interlaced;
      f.minBytesPerPixel = p->bytesPerPixel;
      f.rowBits = p->rowBits;
    } else {
      // Takes the largest figures scanPNGHead can give: four channels of 16 bits.
      f.doubled = true;
      f.minBytesPerPixel = 8;
      f.rowBits = 64;
    }
  } else if (mime == "image/jpeg") {
    f = scanJPEGHead(head);
  } else {
    f.settled = true;
  }
  return f;
}

bool pngHasACTL(std::string_view head) {
  if (head.size() < 8 || !head.starts_with(kPngSig)) return false;
  auto stop = png_walk_until(head, "acTL", "IDAT");
  return !stop || *stop == "acTL";
}

bool isAnimatedHead(std::string_view head, std::string_view mime) {
  if (mime == "image/gif") return true;
  if (mime == "image/png") return pngHasACTL(head);
  if (mime == "image/webp") return head.find("ANIM") != std::string_view::npos;
  return false;
}

bool isAnimated(std::string_view head, bool head_read, std::string_view mime) {
  if (mime == "image/gif") return true;
  // An unread head counts as animated here.
  if (mime == "image/png" || mime == "image/webp") return head_read ? isAnimatedHead(head, mime) : true;
  return false;
}

}  // namespace qirova::media
