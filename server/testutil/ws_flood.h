// Members flooding one channel over the gateway, for tests of what a flood does to others.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testutil/ws_client.h"

namespace qirova::testutil {

// Members "p0", "p1", … posting messages of `size` bytes to `channel`, each waiting for its
// own MSG_ACK (and `gap`) before the next, until stopped; at most `per_poster` each.
class WsFlood {
 public:
  // A session of the account past READY (nullptr: that poster does not post).
  using Connect = std::function<std::unique_ptr<WsClient>(const std::string& uid)>;
  struct Options {
    std::string channel{};
    int posters = 3;
    int per_poster = 1000;
    size_t size = 1500;
    std::chrono::milliseconds gap{5};
  };

  WsFlood(Connect connect, Options o);
  ~WsFlood() { stop(); }
  WsFlood(const WsFlood&) = delete;
  WsFlood& operator=(const WsFlood&) = delete;

  void stop();
  // Messages acknowledged so far.
  int posted() const { return posted_; }

 private:
  void post(const Connect& connect, int poster, const Options& o);

  std::atomic<bool> stop_{false};
  std::atomic<int> posted_{0};
  std::vector<std::thread> threads_;
};

}  // namespace qirova::testutil
