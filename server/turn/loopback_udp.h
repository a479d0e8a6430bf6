/*
 * Gives its user one end of a UDP exchange on the local machine. The constructor binds a socket to
 * a port the kernel picks and keeps the result in addr, which can be handed to the other side;
 * send_to and recv then exchange datagrams by port number alone. The object owns its descriptor
 * and closes it at the end of its life, which is why it cannot be copied.
 */
#pragma once
// Tests and benchmarks: a UDP socket on 127.0.0.1 (a peer or media-port stand-in) and loopback
// addresses.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "rtc/address.h"
#include "rtc/bytes.h"

namespace qirova::turn {

inline rtc::Address loopback(uint16_t port) {
  rtc::Address a;
  a.ip = {127, 0, 0, 1};
  a.port = port;
  return a;
}

struct LoopbackUdp {
  int fd = -1;
  rtc::Address addr;

  LoopbackUdp() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    // The bind asked for port 0, so the real port is known only after this call.
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = loopback(ntohs(sa.sin_port));
  }
  ~LoopbackUdp() { ::close(fd); }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  bool readable(std::chrono::milliseconds wait) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, int(wait.count())) > 0;
  }
  // The next datagram within `wait` and its source port.
  std::optional<std::pair<std::vector<uint8_t>, uint16_t>> recv(std::chrono::milliseconds wait) const {
    if (!readable(wait)) return std::nullopt;
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // A datagram longer than buf is cut to 2048 bytes without notice.
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return std::pair{std::vector<uint8_t>(buf, buf + n), ntohs(from.sin_port)};
  }
  void send_to(uint16_t port, rtc::Bytes b) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
};

}  // namespace qirova::turn
