/*
 * Converts transport addresses to and from text and hashes them for use as container keys.
 */
#include "rtc/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace rtc {

std::string Address::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::string Address::to_string() const {
  return v6 ? "[" + ip_string() + "]:" + std::to_string(port) : ip_string() + ":" + std::to_string(port);
}

bool Address::parse_ip(const std::string& text, Address& out) {
  // Parsing into a fresh Address leaves bytes 4 to 15 zero for IPv4; operator== compares all 16.
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.ip.data()) == 1) {
    a.v6 = false;
  } else if (inet_pton(AF_INET6, text.c_str(), a.ip.data()) == 1) {
    a.v6 = true;
  } else {
    return false;
  }
  // The caller's port survives, and text that fails to parse leaves out untouched.
  a.port = out.port;
  out = a;
  return true;
}

size_t AddressHash::operator()(const Address& a) const noexcept {
  size_t h = a.v6 ? 0x9e3779b97f4a7c15ULL : 0;
  for (size_t i = 0; i < (a.v6 ? 16u : 4u); ++i) h = h * 131 + a.ip[i];
  return h * 65599 + a.port;
}

}  // namespace rtc
