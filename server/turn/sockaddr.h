/*
 * Converts between rtc::Address and the socket API's sockaddr_storage. Ports change between host
 * and network byte order, while IP bytes are copied unchanged because both sides keep them in
 * network order.
 */
#pragma once
// rtc::Address to and from the socket API's addresses.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "rtc/address.h"

namespace qirova::turn {

inline socklen_t to_sockaddr(const rtc::Address& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    std::memcpy(&s->sin6_addr, a.ip.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* s = reinterpret_cast<sockaddr_in*>(&ss);
  s->sin_family = AF_INET;
  s->sin_port = htons(a.port);
  std::memcpy(&s->sin_addr, a.ip.data(), 4);
  return sizeof(sockaddr_in);
}

// IPv4-mapped IPv6 sources become IPv4, so a peer reads the same on every socket.
inline rtc::Address from_sockaddr(const sockaddr_storage& ss) {
  rtc::Address a;
  if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.port = ntohs(s->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
      std::memcpy(a.ip.data(), reinterpret_cast<const uint8_t*>(&s->sin6_addr) + 12, 4);
    } else {
      a.v6 = true;
      std::memcpy(a.ip.data(), &s->sin6_addr, 16);
    }
  } else {
    // Every family but AF_INET6 is read as IPv4, so callers must pass one of these two.
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    a.port = ntohs(s->sin_port);
    std::memcpy(a.ip.data(), &s->sin_addr, 4);
  }
  return a;
}

}  // namespace qirova::turn
