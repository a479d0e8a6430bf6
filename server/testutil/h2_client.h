#pragma once
// HTTP/2 over TLS (ALPN "h2", the certificate not checked: loopback) through libnghttp2's client,
// with request bodies that go out only as far as the caller allows: for tests and load tools
// that hold many slow uploads on a few connections. Flow control, SETTINGS and PING are the
// library's; nothing here waits except pump_until.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qirova::testutil {

// The first flight of a browser-like TLS client (SNI "localhost", ALPN h2 and http/1.1): a
// ClientHello that any number of raw connections can send, to hold handshakes open.
std::string client_hello();

// A TLS connection to loopback with the ALPN protocol of our choosing, blocking until
// set_nonblocking() (reads and writes then time out after 30 s).
class TlsSocket {
 public:
  TlsSocket();
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  // Connects and completes the handshake, which must pick `alpn`. A positive `rcvbuf` sets
  // the socket's receive buffer before it connects; a `from` address (127.x.y.z) is the
  // connection's source instead of 127.0.0.1.
  Status open(int port, std::string_view alpn, int rcvbuf = 0, const std::string& from = {});
  void set_nonblocking();
  int fd() const { return fd_; }
  void* ssl() const { return ssl_; }  // SSL

 private:
  int fd_ = -1;
  void* ctx_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;  // SSL
};

struct H2Stream {
  std::string body;      // the request body
  size_t allowed = 0;    // bytes of it the caller has let go so far
  size_t sent = 0;       // bytes the connection has framed
  int status = 0;        // the answer's :status; -1: closed or reset without one
  uint32_t reset_code = 0;
  bool done = false;     // the stream is closed
  std::chrono::steady_clock::time_point answered_at{};
  std::vector<std::pair<std::string, std::string>> headers;  // the answer's, in order
  std::string answer;    // the answer's body
  int32_t id = 0;
};

class H2Connection {
 public:
  H2Connection();
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // Connects, completes the handshake (which must pick "h2") and queues the client's SETTINGS.
  Status open(int port);
  // A request: pseudo-headers first, names in lower case; `allowed` bytes of the body may go
  // at once. Its index in streams().
  size_t submit(const std::vector<std::pair<std::string, std::string>>& headers, std::string body, size_t allowed);
  // Lets `bytes` more of a body go (never past its end).
  void allow(size_t index, size_t bytes);
  // Moves what can move both ways, without waiting.
  void pump();
  int fd() const { return tls_.fd(); }
  void* ssl() const { return tls_.ssl(); }  // SSL
  // The frames queued so far, taken out instead of written: for a caller that encrypts and
  // sends them itself, in records and pieces of its choosing.
  std::string take_frames();
  // What the peer lets a new stream send at once: its connection window and its streams'
  // initial window, whichever is smaller.
  int32_t send_room() const;
  bool dead() const { return dead_; }
  bool wants_write() const { return !out_.empty(); }
  const std::deque<H2Stream>& streams() const { return streams_; }
  bool all_done() const;

 private:
  struct Callbacks;
  void fail_open_streams();
  TlsSocket tls_;
  void* session_ = nullptr;  // nghttp2_session
  std::string out_;          // framed bytes the socket has not taken yet
  std::deque<H2Stream> streams_;
  bool dead_ = false;
};

// Pumps the connections (poll, 100 ms at a time) until done() or the deadline; done()'s answer.
bool pump_until(const std::vector<H2Connection*>& conns, const std::function<bool()>& done,
                std::chrono::steady_clock::time_point deadline);

}  // namespace qirova::testutil
