#pragma once
// A blocking TLS client connection from a given loopback source address, for load tools of the
// real binary: connect, handshake, one GET at a time on a kept-alive connection, each step
// bounded by a receive/send time-out. The server's certificate is not checked (its own
// self-signed one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace qirova::bench {

class TlsClient {
 public:
  // from: an IPv4 or IPv6 address to bind (IPv6: free-bound).
  TlsClient(int port, const std::string& from, const std::string& to = "127.0.0.1", int timeout_secs = 30) {
    static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const bool v6 = from.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{timeout_secs, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (v6) {
      ::setsockopt(fd_, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
      sockaddr_in6 b{}, a{};
      b.sin6_family = a.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, from.c_str(), &b.sin6_addr);
      ::inet_pton(AF_INET6, to.c_str(), &a.sin6_addr);
      a.sin6_port = htons(uint16_t(port));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 ||
          ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return;
    } else {
      sockaddr_in b{}, a{};
      b.sin_family = a.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &b.sin_addr);
      ::inet_pton(AF_INET, to.c_str(), &a.sin_addr);
      a.sin_port = htons(uint16_t(port));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 ||
          ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return;
    }
    connected_ = true;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return connected_; }
  bool handshake() { return ssl_ && (shaken_ = SSL_connect(ssl_) == 1); }
  bool shaken() const { return shaken_; }
  bool send(const std::string& b) {
    size_t off = 0;
    while (off < b.size()) {
      const int n = SSL_write(ssl_, b.data() + off, int(b.size() - off));
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // A GET on this connection: the answer's status (0: none came), its body read past.
  int get(const std::string& path, bool close = false) {
    if (!shaken_ && !handshake()) return 0;
    if (!send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n")) return 0;
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!more()) return 0;
    const size_t end = buf_.find("\r\n\r\n") + 4;
    const std::string head = buf_.substr(0, end);
    size_t len = 0;
    for (const char* h : {"Content-Length: ", "content-length: "})
      if (auto at = head.find(h); at != std::string::npos) len = std::strtoull(head.c_str() + at + std::strlen(h), nullptr, 10);
    while (buf_.size() < end + len)
      if (!more()) break;
    buf_.erase(0, std::min(buf_.size(), end + len));
    if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return 0;
    return std::atoi(head.c_str() + 9);
  }

 private:
  bool more() {
    char b[16384];
    const int n = SSL_read(ssl_, b, sizeof b);
    if (n <= 0) return false;
    buf_.append(b, size_t(n));
    return true;
  }
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool shaken_ = false;
  std::string buf_;
};

}  // namespace qirova::bench
