#pragma once
// For the fuzz entry points that drive a listener in their own process over plain TCP:
// one input is one connection's bytes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace qirova::net::fuzz {

// Connects to 127.0.0.1:port, writes `bytes`, shuts the sending side and reads the
// answers until the server closes, or 50 ms pass without a byte (at most 2 s in all).
inline void exchange(int port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    bool open = bytes.empty() || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0;
    ::shutdown(fd, SHUT_WR);
    char buf[16384];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (open && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) break;
      open = ::recv(fd, buf, sizeof buf, 0) > 0;
    }
  }
  ::close(fd);
}

}  // namespace qirova::net::fuzz
