#pragma once
// Tests of the network layer from outside: a server on a loopback port (plain or TLS)
// and a client connection written and read by hand.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/pool.h"
#include "net/server.h"
#include "testutil/fake_https.h"

namespace qirova::net::loopback {

using namespace std::chrono_literals;

struct Running {
  WorkerPool pool;
  std::unique_ptr<net::HttpServer> server;
  int port = 0;
  Running(net::Handler h, net::ServerOptions o, bool tls = false, size_t workers = 4) : pool(workers, 64) {
    static testutil::SelfSignedCert cert;
    if (tls) o.tls = *net::TlsContext::create(cert.chain, cert.key, {});
    o.address = "127.0.0.1:0";
    server = std::make_unique<net::HttpServer>(o, std::move(h), pool);
    EXPECT_TRUE(server->listen());
    server->start();
    auto a = server->bound_address();
    port = std::stoi(a.substr(a.rfind(':') + 1));
  }
  ~Running() { (void)server->shutdown(std::chrono::steady_clock::now() + 2s); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// One client connection, plain or TLS, written and read by hand.
class Conn {
 public:
  // rcvbuf: a small fixed receive buffer, so the server's writes fill up quickly.
  Conn(int port, bool tls, const char* from = nullptr, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from) {  // another loopback address: a client of its own for the server
      sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &b.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (!tls) {
      ok_ = true;
      return;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // False once the server stopped taking bytes (closed or reset).
  bool send(std::string_view b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, b.data() + off, int(b.size() - off))
                      : ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // Up to n bytes once some came within `limit`: 0 when the server closed, nullopt when
  // nothing came in time.
  std::optional<size_t> recv_some(char* out, size_t n, std::chrono::milliseconds limit) {
    if (!(ssl_ && SSL_pending(ssl_) > 0)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(limit.count())) <= 0) return std::nullopt;
    }
    ssize_t got = ssl_ ? SSL_read(ssl_, out, int(n)) : ::recv(fd_, out, n, 0);
    if (got <= 0) return 0;
    return size_t(got);
  }
  // Everything until the server closes, or what came within `limit` (which only catches a hang).
  std::string read_until_closed(std::chrono::milliseconds limit = 60s) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[16384];
    while (std::chrono::steady_clock::now() < until) {
      auto n = recv_some(buf, sizeof buf, 50ms);
      if (!n) continue;
      if (*n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  // Exactly n more bytes (fewer when the server closed or `limit` passed first).
  std::string read_exact(size_t n, std::chrono::milliseconds limit = 60s) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      size_t want = std::min(sizeof buf, n - out.size());
      auto got = recv_some(buf, want, 50ms);
      if (!got) continue;
      if (*got == 0) break;
      out.append(buf, *got);
    }
    return out;
  }
  // An answer's head up to and including the blank line (the bytes after it stay unread).
  std::string read_head(std::chrono::milliseconds limit = 60s) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    while (!out.ends_with("\r\n\r\n") && std::chrono::steady_clock::now() < until) {
      char c;
      auto got = recv_some(&c, 1, 50ms);
      if (!got) continue;
      if (*got == 0) break;
      out += c;
    }
    return out;
  }
  // True when the server closed the connection within `limit` (no answer expected).
  bool closed_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }
  // Ends its half first (the server's side is then half closed), then leaves with a
  // reset: the server's next write fails with EPIPE rather than ECONNRESET.
  void close_then_reset() {
    ::shutdown(fd_, SHUT_WR);
    abort();
  }
  // Leaves at once with a reset, whatever is still unread.
  void abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// Everything the server sends over a blocking TLS connection until it closes (or the
// socket's own time-out passes).
inline std::string tls_read_to_end(SSL* s) {
  std::string out;
  char buf[16384];
  for (;;) {
    int n = SSL_read(s, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

// `body` in chunked framing, the chunk sizes cycled.
inline std::string chunked(std::string_view body, const std::vector<size_t>& chunks) {
  std::string out;
  for (size_t at = 0, k = 0; at < body.size(); ++k) {
    size_t n = std::min(chunks[k % chunks.size()], body.size() - at);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line;
    out.append(body.substr(at, n));
    out += "\r\n";
    at += n;
  }
  return out + "0\r\n\r\n";
}

// One answer off a kept-alive connection: the head, then Content-Length bytes ("" when the
// connection closed first). `read(buf, n)` reads the connection once, <= 0 at its end.
template <class Read>
std::string read_answer_with(Read&& read) {
  std::string in;
  char buf[4096];
  for (;;) {
    if (auto end = in.find("\r\n\r\n"); end != std::string::npos) {
      auto cl = in.find("Content-Length: ");
      size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(in.substr(cl + 16));
      if (in.size() >= end + 4 + len) return in;
    }
    const long n = read(buf, sizeof buf);
    if (n <= 0) return "";
    in.append(buf, size_t(n));
  }
}
inline std::string read_answer(int fd) {
  return read_answer_with([fd](char* b, size_t n) { return long(::read(fd, b, n)); });
}
inline std::string read_answer(SSL* s) {
  return read_answer_with([s](char* b, size_t n) { return long(SSL_read(s, b, int(n))); });
}

}  // namespace qirova::net::loopback
