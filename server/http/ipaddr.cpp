/*
 * Reduces the spellings of an IP address to one text, by parsing to bytes with inet_pton and
 * printing them back with inet_ntop. Everything rests on bare, which takes an address alone;
 * canonical_ip trims the text and strips brackets and port around it. rate_limit_key works on the
 * result and widens an IPv6 address to its /64.
 */
#include "http/ipaddr.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/encoding.h"

namespace qirova::http {
namespace {

constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::string> format(int family, const void* addr) {
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(family, addr, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

// Dotted-quad IPv4 as inet_ntop writes it (no leading zeros): already canonical. Every
// request asks for its peer's address, so this skips a parse and a print.
bool canonical_v4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && i - start < 4 && s[i] >= '0' && s[i] <= '9') v = v * 10 + unsigned(s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || len > 3 || v > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
    if (i == s.size()) return false;
  }
  return parts == 4;
}

// A bare address (no port, no brackets).
std::optional<std::string> bare(std::string_view s) {
  // The length limit leaves room in z for the terminating NUL that inet_pton needs.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  if (canonical_v4(s)) return std::string(s);
  char z[INET6_ADDRSTRLEN];
  std::memcpy(z, s.data(), s.size());
  z[s.size()] = 0;
  unsigned char a[16];
  if (inet_pton(AF_INET, z, a) == 1) return format(AF_INET, a);
  if (inet_pton(AF_INET6, z, a) != 1) return std::nullopt;
  if (std::memcmp(a, kMapped, 12) == 0) return format(AF_INET, a + 12);
  return format(AF_INET6, a);
}

bool is_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> canonical_ip(std::string_view text) {
  std::string_view s = str::trim(text);
  // Goes first because a bare IPv6 address is full of colons, which the port handling below would
  // refuse.
  if (auto b = bare(s)) return b;
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && !(rest[0] == ':' && is_port(rest.substr(1)))) return std::nullopt;
    auto inner = s.substr(1, close - 1);
    if (inner.find(':') == std::string_view::npos) return std::nullopt;  // "[1.2.3.4]" is no form
    return bare(inner);
  }
  // "a.b.c.d:port": exactly one colon, so never an IPv6 address.
  auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  if (!is_port(s.substr(colon + 1))) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  unsigned char a[4];
  std::string z(host);
  if (inet_pton(AF_INET, z.c_str(), a) != 1) return std::nullopt;
  return format(AF_INET, a);
}

std::optional<std::string> canonical_address(std::string_view text) { return bare(text); }

std::string rate_limit_key(std::string_view client_ip) {
  // Text without a colon can't be IPv6 and is its own key; so is text that fails to parse, which
  // means there is a key for whatever comes in.
  if (client_ip.find(':') == std::string_view::npos || client_ip.size() >= INET6_ADDRSTRLEN) return std::string(client_ip);
  std::string z(client_ip);
  unsigned char a[16];
  if (inet_pton(AF_INET6, z.c_str(), a) != 1) return std::string(client_ip);
  // Clears the lower 64 bits: "2001:db8:1:2:3:4:5:6" becomes "2001:db8:1:2::/64", the same key as
  // its neighbours in that network.
  std::memset(a + 8, 0, 8);
  auto f = format(AF_INET6, a);
  return f ? *f + "/64" : std::string(client_ip);
}

}  // namespace qirova::http
