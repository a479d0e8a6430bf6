/*
 * Translates between the kernel's packet-info control messages and Address, so a reply can leave
 * from the address its request was sent to. After receive_destinations has switched reporting on,
 * destination_of reads the address out of a received message and source_control encodes it for
 * sending. The caller's port must not be 0, because port 0 marks an unset address.
 */
#include "rtc/pktinfo.h"

#include <cstring>

namespace rtc {

bool receive_destinations(int fd, bool socket_v6) {
  int one = 1;
  if (socket_v6) return setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) == 0;
  return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;
}

Address destination_of(const msghdr& m, uint16_t port) {
  Address a;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out because control data need not be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // The local address the kernel matched (for unicast, the header's destination).
      std::memcpy(a.ip.data(), &info.ipi_spec_dst, 4);
      a.port = port;
      return a;
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      if (IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr)) {
        std::memcpy(a.ip.data(), reinterpret_cast<const uint8_t*>(&info.ipi6_addr) + 12, 4);
      } else {
        a.v6 = true;
        std::memcpy(a.ip.data(), &info.ipi6_addr, 16);
      }
      a.port = port;
      return a;
    }
  }
  return a;
}

size_t source_control(const Address& local, bool socket_v6, PktinfoBuf& buf) {
  if (!is_set(local)) return 0;
  std::memset(buf.bytes, 0, kPktinfoSpace);
  auto* c = reinterpret_cast<cmsghdr*>(buf.bytes);
  if (!socket_v6) {
    // An IPv4 socket cannot send from an IPv6 address, so no control message is written.
    if (local.v6) return 0;
    // The interface index stays 0, which leaves the choice of interface to routing.
    in_pktinfo info{};
    std::memcpy(&info.ipi_spec_dst, local.ip.data(), 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
  }
  // An IPv6 socket takes IPV6_PKTINFO for both families (IPv4 as a mapped address).
  in6_pktinfo info{};
  auto* b = reinterpret_cast<uint8_t*>(&info.ipi6_addr);
  if (local.v6) {
    std::memcpy(b, local.ip.data(), 16);
  } else {
    b[10] = b[11] = 0xFF;
    std::memcpy(b + 12, local.ip.data(), 4);
  }
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return CMSG_SPACE(sizeof info);
}

}  // namespace rtc
