#pragma once
// What a connection may leave in the kernel not yet sent (TCP_NOTSENT_LOWAT). Without a bound
// every reader that stops keeping up pins the whole autotuned send buffer of a file or large
// answer (about 1 MB, up to tcp_wmem's 4 MiB), out of the memory all the host's TCP shares
// (tcp_mem). With one, a write takes no more once that much waits unsent, and the socket
// reports writable again only when the peer took half of it. Bytes in flight do not count.
//
// A connection starts at ServerOptions::unsent_limit (kUnsentStart, set at its accept). A write
// that waited for the peer and had its room back within kKeptUp shows a reader that keeps up:
// its bound doubles, up to kUnsentMost, so a fast download keeps the slack it needs when its
// sender is not scheduled at once. A wait of kStalled or more (the peer stopped keeping up)
// brings the bound back to kUnsentStart: it adds no more than that (what is queued already
// stays until the peer takes it).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>

namespace qirova::net {

inline constexpr size_t kUnsentStart = size_t(256) << 10;
inline constexpr size_t kUnsentMost = size_t(4) << 20;
inline constexpr std::chrono::milliseconds kKeptUp{20};
inline constexpr std::chrono::milliseconds kStalled{1000};

// At the accept; 0 leaves the socket as it is (no bound). A failure changes nothing.
inline void limit_unsent(int fd, size_t bytes) {
  if (bytes == 0) return;
  const int v = int(std::min(bytes, size_t(INT_MAX)));
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v);
}

// After a write waited `waited` for the socket to take bytes again. Nothing on a socket without
// a bound of ours.
inline void unsent_after_wait(int fd, std::chrono::steady_clock::duration waited) {
  int cur = 0;
  socklen_t len = sizeof cur;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &cur, &len) != 0 || cur <= 0) return;
  size_t next = size_t(cur);
  if (waited <= kKeptUp) next = std::min(next * 2, kUnsentMost);
  else if (waited >= kStalled) next = std::min(next, kUnsentStart);
  if (next != size_t(cur)) limit_unsent(fd, next);
}

}  // namespace qirova::net
