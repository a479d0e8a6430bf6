#pragma once
// Datagrams collected and sent with one sendmmsg call: the media thread's sends during one
// receive burst go out together instead of one system call each.
#include <sys/socket.h>

#include <array>
#include <cstdint>

#include "rtc/address.h"
#include "rtc/bytes.h"
#include "rtc/pktinfo.h"

namespace rtc {

class SendBatch {
 public:
  static constexpr size_t kMax = 64;
  static constexpr size_t kMtu = 1600;
  explicit SendBatch(bool socket_v6) : v6_(socket_v6) {}
  // Copies the datagram in; sends everything first when full. False when it is too large.
  // It leaves from `from` when that is set (the address the peer wrote to), else from the
  // address the kernel picks.
  bool add(int fd, const Address& to, const Address& from, Bytes d);
  // Sends what is queued (a datagram the kernel refuses is dropped like a lost packet).
  void flush(int fd);
  size_t size() const { return n_; }

 private:
  bool v6_;
  size_t n_ = 0;
  // Left unset: a datagram is copied in before it is sent, and 100 KiB of zeros touched at the
  // mux's opening cost a start more than the sends they never served.
  std::array<std::array<uint8_t, kMtu>, kMax> data_;
  std::array<sockaddr_storage, kMax> to_{};
  std::array<socklen_t, kMax> to_len_{};
  std::array<size_t, kMax> len_{};
  std::array<PktinfoBuf, kMax> ctrl_;  // IP_PKTINFO / IPV6_PKTINFO
  std::array<size_t, kMax> ctrl_len_{};
};

// Shared with the mux: fills a socket address for `a` on a socket of the given family.
socklen_t to_sockaddr(const Address& a, bool socket_v6, sockaddr_storage& ss);

}  // namespace rtc
