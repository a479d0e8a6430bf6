#pragma once
// Helpers of the voice gateway tests.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace qirova::testfix {

// A UDP port nobody uses right now (for the server's media port).
inline uint16_t free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t sl = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A text member of a frame's payload.
inline std::string str(const boost::json::object& f, std::string_view k) {
  return std::string(f.at("d").at(k).as_string());
}

}  // namespace qirova::testfix
