/*
 * Gathers a descriptor's bytes in chunks until read reports the end.
 */
#include "common/fd_read.h"

#include <unistd.h>

#include <cerrno>

namespace qirova {

std::optional<std::string> read_to_end(int fd, size_t cap) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, size_t(n));
    // Exactly cap bytes still pass; a longer stream is refused, not cut.
    if (out.size() > cap) return std::nullopt;
  }
}

}  // namespace qirova
