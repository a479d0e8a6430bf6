// The peer's progress on a TCP socket, for the WebSocket writer's deadline. Apart from the
// other files: the kernel's tcp_info (with the acknowledged byte count) and the C library's
// declare the same names.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qirova::net::ws_detail {

bool tcp_bytes_acked(int fd, uint64_t& out) {
  tcp_info info;
  std::memset(&info, 0, sizeof info);
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // A kernel too old to fill the field answers a shorter structure.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return false;
  out = info.tcpi_bytes_acked;
  return true;
}

bool tcp_unsent_bytes(int fd, size_t& out) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQNSD, &n) != 0 || n < 0) return false;
  out = size_t(n);
  return true;
}

}  // namespace qirova::net::ws_detail
