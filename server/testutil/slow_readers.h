#pragma once
// Clients that ask a TLS server for one answer each and then read it slowly: HTTP/1.1 with a
// small receive buffer, or HTTP/2 with a small window that is never widened. For tests and
// load tools that measure what such readers cost the server. Loopback only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace qirova::testutil {

struct SlowReaderOptions {
  int port = 0;
  std::string path = "/";
  bool h2 = false;             // HTTP/2 by ALPN, else HTTP/1.1
  int rcvbuf = 4096;           // the socket's receive buffer, set before connecting
  uint32_t h2_window = 65535;  // the stream window announced in SETTINGS (HTTP/2)
  std::string from{};          // the source address (127.x.y.z), empty: 127.0.0.1
};

// One whole download at full speed over TLS (the certificate is not checked), HTTP/2 by ALPN
// or HTTP/1.1: the answer's status, 0 when it failed.
long fetch_tls(const std::string& url, bool h2);

class SlowReaders {
 public:
  SlowReaders();
  ~SlowReaders();
  SlowReaders(const SlowReaders&) = delete;
  SlowReaders& operator=(const SlowReaders&) = delete;

  // Opens n more connections (handshake and request each, one after another); stops at the
  // first failure or at the deadline, which only catches a hang.
  Status open(const SlowReaderOptions& o, size_t n, std::chrono::steady_clock::time_point deadline);
  // Takes up to `bytes` of the answer from every connection, without waiting.
  void nibble(size_t bytes);
  // Answer bytes taken so far, over all connections (HTTP/2: frames included).
  uint64_t received() const { return received_; }
  // Connections the server has closed (seen by nibble).
  size_t closed_by_server() const;
  // HTTP/1.1: the connections by the status of their answer (0: its status line not read yet).
  std::map<int, size_t> statuses() const;
  size_t size() const { return conns_.size(); }
  void close_all();

 private:
  struct Conn;
  std::vector<std::unique_ptr<Conn>> conns_;
  uint64_t received_ = 0;
};

}  // namespace qirova::testutil
