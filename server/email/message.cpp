/*
 * Turns a Message into the text sent over SMTP and picks the address out of a typed mailbox.
 * build_message checks both addresses first, then writes the headers through the encoders and
 * appends the body as base64 lines. The encoders blank control characters before they choose
 * between plain text, a quoted string and encoded words, so a value cannot add a header line of
 * its own. parse_mailbox finds the address part and leaves the final verdict to valid_address.
 */
#include "email/message.h"

#include <ctime>

#include "common/crypto.h"
#include "common/encoding.h"

namespace qirova::email {
namespace {

constexpr size_t kMaxAddressBytes = 254;
constexpr size_t kMaxMailboxBytes = 1024;
// The frame around the text adds 12 characters to those 60, giving 72; 45 is divisible by 3, so a
// full word needs no padding.
constexpr size_t kWordBytes = 45;  // 60 base64 characters: a word stays under 75

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool is_atext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(char(c)) != std::string_view::npos;
}

// dot-atom: atoms of atext joined by single dots.
bool is_dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!is_atext((unsigned char)c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

// Length of the UTF-8 sequence starting at s[i], kept inside the text.
size_t utf8_step(std::string_view s, size_t i) {
  unsigned char c = s[i];
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
  // continuation byte counts as one, so the caller's loop still advances.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return std::min(n, s.size() - i);
}

std::string encoded_words(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size()) {
      size_t n = utf8_step(s, i);
      // Stops before a character that would not fit whole: with two-byte characters a word ends at
      // 44 bytes, since 46 exceeds 45. A step is at most 4 bytes, so a word takes at least one
      // character.
      if (i - start + n > kWordBytes) break;
      i += n;
    }
    // CRLF and a blank fold the header; decoders drop the blank between adjacent encoded words, so
    // the text joins up again.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + enc::base64(s.substr(start, i - start)) + "?=";
  }
  return out;
}

std::string base64_lines(std::string_view body) {
  std::string b = enc::base64(body), out;
  out.reserve(b.size() + b.size() / 76 * 2 + 2);
  for (size_t i = 0; i < b.size(); i += 76) {
    out.append(b, i, 76);
    out += "\r\n";
  }
  return out;
}

}  // namespace

std::string strip_controls(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (is_control((unsigned char)c)) c = ' ';
  return out;
}

std::string encode_header_text(std::string_view s) {
  std::string clean = strip_controls(s);
  if (is_ascii(clean) && clean.find("=?") == std::string::npos) return clean;
  return encoded_words(clean);
}

std::string encode_display_name(std::string_view s) {
  std::string clean = strip_controls(s);
  if (!is_ascii(clean) || clean.find("=?") != std::string::npos) return encoded_words(clean);
  bool special = false;
  for (char c : clean)
    if (std::string_view("()<>[]:;@\\,.\"").find(c) != std::string_view::npos) special = true;
  if (!special) return clean;
  std::string q = "\"";
  for (char c : clean) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

bool valid_address(std::string_view a) {
  if (a.empty() || a.size() > kMaxAddressBytes) return false;
  size_t at = a.find('@');
  if (at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos) return false;
  return is_dot_atom(a.substr(0, at)) && is_dot_atom(a.substr(at + 1));
}

std::optional<std::string> parse_mailbox(std::string_view s) {
  s = str::trim(s);
  if (s.empty() || s.size() > kMaxMailboxBytes) return std::nullopt;
  // Find the '<' that opens the angle address, outside any quoted display name.
  bool quoted = false;
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (is_control((unsigned char)c)) return std::nullopt;
    if (quoted) {
      // A backslash takes the next character with it, so an escaped quote does not end the quoted
      // name.
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '<') {
      open = i;
      break;
    } else if (c == '>') {
      return std::nullopt;
    }
  }
  if (quoted) return std::nullopt;
  std::string_view addr = s;
  if (open != std::string_view::npos) {
    if (s.back() != '>') return std::nullopt;
    addr = s.substr(open + 1, s.size() - open - 2);
  }
  if (!valid_address(addr)) return std::nullopt;
  return std::string(addr);
}

std::string rfc5322_date(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Result<std::string> build_message(const Message& m, std::chrono::system_clock::time_point now) {
  // Addresses go into the headers as they are, unlike the name and subject, so both must pass
  // before any text is built.
  if (!valid_address(m.from_addr)) return fail("invalid sender address");
  if (!valid_address(m.to)) return fail("invalid recipient address");
  std::string domain = m.from_addr.substr(m.from_addr.find('@') + 1);
  std::string id = enc::hex(crypto::random_bytes(16));
  std::string out;
  out += "From: " + encode_display_name(m.from_name) + " <" + m.from_addr + ">\r\n";
  out += "To: " + m.to + "\r\n";
  out += "Subject: " + encode_header_text(m.subject) + "\r\n";
  out += "Date: " + rfc5322_date(now) + "\r\n";
  out += "Message-ID: <" + id + "@" + domain + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/html; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n\r\n";
  out += base64_lines(m.html);
  return out;
}

}  // namespace qirova::email
