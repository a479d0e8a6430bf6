#include "testutil/tls_crowd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <utility>

namespace qirova::testutil {

namespace {

using Clock = std::chrono::steady_clock;

// An address to bind or connect to: IPv4 or IPv6 text; "<v6 prefix>/64" gets random low bits.
bool make_address(const std::string& text, sockaddr_storage& out, socklen_t& len, std::mt19937_64& rng, int port = 0) {
  std::memset(&out, 0, sizeof out);
  std::string t = text;
  const bool random48 = t.ends_with("/48");
  const bool random64 = random48 || t.ends_with("/64");
  if (random64) t.resize(t.size() - 3);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (!random64 && ::inet_pton(AF_INET, t.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, t.c_str(), &v6->sin6_addr) != 1) return false;
  if (random64) {
    uint64_t low = rng() | 1;
    std::memcpy(reinterpret_cast<unsigned char*>(&v6->sin6_addr) + 8, &low, 8);
  }
  if (random48) {
    const uint16_t subnet = uint16_t(rng());
    std::memcpy(reinterpret_cast<unsigned char*>(&v6->sin6_addr) + 6, &subnet, 2);
  }
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(uint16_t(port));
  len = sizeof(sockaddr_in6);
  return true;
}

// A socket bound to `from` (IPv6: free-bound, an address of a locally routed prefix), not yet
// connected; -1 on failure.
int bound_socket(const std::string& from, std::mt19937_64& rng, bool nonblocking) {
  sockaddr_storage src{};
  socklen_t len = 0;
  if (!make_address(from, src, len, rng)) return -1;
  const int fd = ::socket(src.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  const int one = 1;
  if (src.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  // The port is picked at the connect, by the whole address pair: many connects of one source
  // address, and those of it still in TIME_WAIT, don't run out of ports.
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool connect_to(int fd, const std::string& to, int port, std::mt19937_64& rng) {
  sockaddr_storage dst{};
  socklen_t len = 0;
  if (!make_address(to, dst, len, rng, port)) return false;
  return ::connect(fd, reinterpret_cast<sockaddr*>(&dst), len) == 0 || errno == EINPROGRESS;
}

// Waits until fd is readable (or writable) or the deadline passed.
bool wait_fd(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, int(std::min<long long>(left, 1000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

void BareCrowd::start() { t_ = std::thread([this] { run(); }); }

void BareCrowd::join() {
  if (t_.joinable()) t_.join();
}

void BareCrowd::stop() {
  stop_ = true;
  join();
}

void BareCrowd::run() {
  std::mt19937_64 rng(12345);
  struct Open {
    Clock::time_point until;
    int fd;
    bool sent;
  };
  std::deque<Open> open;  // in the order opened
  const auto from = Clock::now();
  const auto end = from + o_.duration;
  size_t started = 0;
  auto close_due = [&](Clock::time_point now, bool all) {
    while (!open.empty() && (all || open.front().until <= now)) {
      char c;
      const ssize_t n = ::recv(open.front().fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed_early_;
      ::close(open.front().fd);
      open.pop_front();
    }
    open_now_ = open.size();
  };
  // Those still to send, once their connect completed: a walk from the newest, ended by a run of
  // those sent already (they complete in about the order opened).
  auto send_pending = [&] {
    if (o_.send.empty()) return;
    size_t run = 0;
    for (auto it = open.rbegin(); it != open.rend() && run < 256; ++it) {
      if (it->sent) {
        ++run;
        continue;
      }
      run = 0;
      const ssize_t n = ::send(it->fd, o_.send.data(), o_.send.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == ssize_t(o_.send.size())) {
        it->sent = true;
        ++sent_;
      } else if (n >= 0 || (errno != EAGAIN && errno != ENOTCONN && errno != EWOULDBLOCK)) {
        it->sent = true;  // refused or partly sent: not tried again
      }
    }
  };
  while (!stop_) {
    const auto now = Clock::now();
    close_due(now, false);
    send_pending();
    if (now >= end || started >= o_.max_connects || o_.from.empty()) {
      if (open.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // The connects due by now at the rate, a bounded batch per turn.
    const double elapsed = std::chrono::duration<double>(now - from).count();
    const size_t due = std::min(o_.max_connects, size_t(elapsed * o_.rate) + 1);
    for (int k = 0; started < due && k < 256; ++k, ++started) {
      const int fd = bound_socket(o_.from[started % o_.from.size()], rng, true);
      if (fd < 0 || !connect_to(fd, o_.to, o_.port, rng)) {
        if (fd >= 0) ::close(fd);
        ++failed_;
        continue;
      }
      ++opened_;
      open.push_back(Open{Clock::now() + o_.hold, fd, o_.send.empty()});
    }
    open_now_ = open.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close_due(Clock::now(), true);
}

SlowTlsResult slow_tls_get(int port, const std::string& from, std::chrono::milliseconds delay, const std::string& path,
                           const std::string& to, std::chrono::seconds timeout) {
  // The library writes the socket without MSG_NOSIGNAL: a server that closed first fails the
  // write instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  SlowTlsResult res;
  std::mt19937_64 rng(std::random_device{}());
  const auto until = Clock::now() + timeout;
  const int fd = bound_socket(from, rng, true);
  if (fd < 0) {
    res.error = "bind " + from + ": " + std::strerror(errno);
    return res;
  }
  if (!connect_to(fd, to, port, rng) || !wait_fd(fd, POLLOUT, until)) {
    res.error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return res;
  }
  int err = 0;
  socklen_t elen = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
  if (err != 0) {
    res.error = std::string("connect: ") + std::strerror(err);
    ::close(fd);
    return res;
  }
  std::this_thread::sleep_for(delay);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  const auto t0 = Clock::now();
  // Non-blocking steps, each wait bounded by the deadline.
  auto step = [&](auto&& call) {
    for (;;) {
      const int r = call();
      if (r > 0) return r;
      const int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ && wait_fd(fd, POLLIN, until)) continue;
      if (e == SSL_ERROR_WANT_WRITE && wait_fd(fd, POLLOUT, until)) continue;
      return r;
    }
  };
  std::string got;
  if (step([&] { return SSL_connect(ssl); }) != 1) {
    res.error = "handshake failed";
  } else {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (step([&] { return SSL_write(ssl, req.data(), int(req.size())); }) != int(req.size())) {
      res.error = "write failed";
    } else {
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const int n = step([&] { return SSL_read(ssl, buf, sizeof buf); });
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
      res.secs = std::chrono::duration<double>(Clock::now() - t0).count();
      res.ok = got.starts_with("HTTP/1.1 200");
      if (!res.ok) res.error = "answer: " + got.substr(0, 40);
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return res;
}

}  // namespace qirova::testutil
