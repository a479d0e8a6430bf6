#pragma once
// The address a datagram was sent to, and answering from it. A socket bound to the wildcard
// address receives for every address of the host (an alias, a floating IP); without naming the
// source, the kernel answers from the address its route prefers, and a peer that wrote to
// another one hears from a stranger (ICE and TURN clients drop such answers).
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "rtc/address.h"

namespace rtc {

// Room for one source or destination control message of either family.
inline constexpr size_t kPktinfoSpace = CMSG_SPACE(sizeof(in6_pktinfo));
struct alignas(cmsghdr) PktinfoBuf {
  unsigned char bytes[kPktinfoSpace];
};

// Asks the kernel to report each datagram's destination address (IP_PKTINFO, or
// IPV6_RECVPKTINFO on an IPv6 socket, which covers IPv4 on a dual-stack one). False on failure.
bool receive_destinations(int fd, bool socket_v6);

// The destination of a received datagram, with `port`; an unset Address (port 0) when the
// control data carries none. IPv4-mapped IPv6 comes back as IPv4.
Address destination_of(const msghdr& m, uint16_t port);

// Writes the control message that makes a datagram leave from `local` into `buf` and answers
// its length; 0 when `local` is unset.
size_t source_control(const Address& local, bool socket_v6, PktinfoBuf& buf);

// True when `a` names an address (not the unset one).
inline bool is_set(const Address& a) { return a.port != 0; }

}  // namespace rtc
