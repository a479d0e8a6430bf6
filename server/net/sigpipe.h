#pragma once
// Inside server/net only.
#include <signal.h>

#include <cerrno>

namespace qirova::net {

// Takes back the SIGPIPE a write without MSG_NOSIGNAL (sendfile, OpenSSL's socket BIO) to a
// closed connection raised (blocked on the I/O threads), so none stays pending.
inline void take_sigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  timespec now{0, 0};
  const int err = errno;  // the loop ends on EAGAIN; callers still read the write's error
  while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
  }
  errno = err;
}

}  // namespace qirova::net
