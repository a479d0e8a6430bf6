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

// An answer our stack accepts for one of its offers, without media behind it.
inline std::string answerFor(std::string sdp) {
  std::string out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t nl = sdp.find("\r\n", pos);
    std::string line = sdp.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? sdp.size() : nl + 2;
    if (line == "a=ice-lite" || line.starts_with("a=candidate") || line == "a=end-of-candidates") continue;
    if (line == "a=setup:actpass") line = "a=setup:active";
    else if (line == "a=recvonly") line = "a=inactive";
    else if (line == "a=sendonly" || line == "a=sendrecv") line = "a=recvonly";
    else if (line.starts_with("a=ssrc") || line.starts_with("a=msid")) continue;
    out += line + "\r\n";
  }
  return out;
}

// A text member of a frame's payload.
inline std::string str(const boost::json::object& f, std::string_view k) {
  return std::string(f.at("d").at(k).as_string());
}

}  // namespace qirova::testfix
