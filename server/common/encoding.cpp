/*
 * Converts bytes to and from hex and two base64 alphabets, and checks, repairs, escapes and splits
 * text. The decoders answer nullopt at a bad character rather than a partial result. Both base64
 * variants share one encoder and one decoder, told apart by alphabet and flags. The UTF-8 check
 * and repair skip leading ASCII quickly, then step through the rest with one shared validator.
 * Case changes touch ASCII letters only, so multi-byte text passes unchanged.
 */
#include "common/encoding.h"
#include "common/text_guard.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace qirova::enc {
namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Packs three bytes into 24 bits and writes them as four 6-bit indexes: "Man" is 0x4D616E, indexes
// 19, 22, 5 and 46, so "TWFu".
std::string b64_encode(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  while (i + 3 <= in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
    i += 3;
  }
  // One byte left over fills two characters, "M" giving "TQ==", and two bytes fill three, "Ma"
  // giving "TWE="; without padding the equals signs are left out.
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> b64_decode(std::string_view in, bool url, bool require_pad) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // Checked once the padding is off: a lone last character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (!url && c == '+') v = 62;
    else if (!url && c == '/') v = 63;
    else if (url && c == '-') v = 62;
    else if (url && c == '_') v = 63;
    else return std::nullopt;
    // Bits already written out stay in acc and fall off its top as it shifts. That does no harm,
    // since the shift is unsigned and at most 12 bits are pending at a time.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  (void)require_pad;
  return out;
}
}  // namespace

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view h) {
  // An odd digit has no partner. Empty input passes and gives an empty string, not nullopt.
  if (h.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(h.size() / 2);
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = hexval(h[i]), b = hexval(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    // "4a" gives 4 * 16 + 10 = 74, the letter J.
    out += char(a * 16 + b);
  }
  return out;
}

std::string base64(std::string_view b) { return b64_encode(b, kB64, true); }
std::optional<std::string> unbase64(std::string_view t) { return b64_decode(t, false, true); }
std::string base64url(std::string_view b) { return b64_encode(b, kB64Url, false); }
std::optional<std::string> unbase64url(std::string_view t) { return b64_decode(t, true, false); }

}  // namespace qirova::enc

namespace qirova::str {

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return o;
}
std::string upper(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return o;
}
std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
bool starts_with_ci(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && iequals(s.substr(0, p.size()), p);
}
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Running one step past the last byte closes the final piece, so there is one piece more than
  // there are separators: "a,,b" gives "a", "" and "b", and empty text gives one empty piece. The
  // pieces point into the caller's text and must not outlive it.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}
size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
    // byte or an impossible lead counts as one.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    for (size_t k = 1; k < len; ++k)
      if ((uint8_t(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    i += len;
    ++n;
  }
  return n;
}
namespace {
// The length of the valid UTF-8 sequence that starts at s[i], or 0 when none does
// (overlong forms, surrogates and code points past U+10FFFF are not valid).
size_t utf8_seq_len(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c >> 5) == 6) { len = 2; cp = c & 0x1f; }
  else if ((c >> 4) == 14) { len = 3; cp = c & 0x0f; }
  else if ((c >> 3) == 30) { len = 4; cp = c & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3f);
  }
  // Only the shortest form of a code point is valid: C0 80 decodes to 0, which is under 0x80, and
  // is refused. ED A0 80 decodes to 0xD800, a surrogate, and is refused too.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// The index of the first byte that is not plain ASCII (8 bytes at a time).
size_t ascii_prefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, whatever the byte order; on a hit the
    // byte loop below finds the exact place.
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}
}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = ascii_prefix(s); i < s.size();) {
    size_t len = utf8_seq_len(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}
void mend_utf8(std::string& s) {
  size_t i = ascii_prefix(s);
  // Valid text returns here untouched, without a copy.
  if (i == s.size() || valid_utf8(std::string_view(s).substr(i))) return;
  std::string out(s, 0, i);
  out.reserve(s.size() + 16);
  while (i < s.size()) {
    size_t len = utf8_seq_len(s, i);
    if (len == 0) {
      // U+FFFD replaces one bad byte, not a whole broken sequence, so E2 82 without its third byte
      // becomes two of them.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  s = std::move(out);
}
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20) return true;
  return false;
}
// Stricter than has_control: DEL (0x7f) counts as well.
bool path_has_control(std::string_view path) {
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}
std::string one_line(std::string_view s) {
  if (!has_control(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out;
}
std::optional<int64_t> to_int(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  // from_chars takes a minus but no plus, so a leading plus is stepped over; a plus alone leaves
  // nothing to parse and fails.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  // A number outside the int64_t range comes back as an error, and trailing characters, such as
  // the x in "12x", leave p short of the end.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string query_escape(std::string_view s) {
  // Percent escapes use upper-case digits, unlike enc::hex: "a b/" becomes "a+b%2F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace qirova::str
