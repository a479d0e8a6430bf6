#pragma once
// A crowd of bare TCP connects (no byte sent, each closed after a while) from many source
// addresses, and an honest TLS client on a slow link (its ClientHello some time after its
// connect), for tests and load tools of a TLS listener. IPv4 sources are loopback addresses
// (127.x.y.z); an IPv6 source is an address of a prefix routed to the local host (bound with
// IP_FREEBIND), or "<prefix>/64" for a fresh random address of that /64 per connection
// ("<prefix>/48": of a fresh random /64 of that /48).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace qirova::testutil {

struct BareCrowdOptions {
  int port = 0;
  std::string to = "127.0.0.1";   // the server's address
  std::vector<std::string> from;  // source addresses, taken round robin
  double rate = 1000;             // connects a second
  std::chrono::milliseconds hold{2000};      // each is closed this long after its connect
  std::chrono::milliseconds duration{2000};  // connects are opened for this long
  size_t max_connects = 100000;              // and at most this many
  // Sent on each once it is connected (then nothing more): one byte makes a handshake that
  // stalls at once. Empty: a bare connect.
  std::string send{};
};

// Runs on its own thread from start() until the duration passed and every connection it
// opened was closed (or stop()).
class BareCrowd {
 public:
  explicit BareCrowd(BareCrowdOptions o) : o_(std::move(o)) {}
  ~BareCrowd() { stop(); }
  BareCrowd(const BareCrowd&) = delete;
  BareCrowd& operator=(const BareCrowd&) = delete;
  void start();
  void stop();  // closes whatever is open and joins
  void join();  // waits for the run's end
  size_t opened() const { return opened_.load(); }
  size_t failed() const { return failed_.load(); }
  size_t open_now() const { return open_now_.load(); }
  size_t sent() const { return sent_.load(); }  // connections that sent `send`
  // Connections the server closed (or reset) before their hold ended, seen when they are closed.
  size_t closed_early() const { return closed_early_.load(); }

 private:
  void run();
  BareCrowdOptions o_;
  std::thread t_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0}, failed_{0}, open_now_{0}, sent_{0}, closed_early_{0};
};

struct SlowTlsResult {
  bool ok = false;     // the handshake completed and the answer's status was 200
  double secs = 0;     // from the ClientHello to the answer's head
  std::string error;   // what failed
};

// Connects from `from` to `to`:port, waits `delay`, then makes its handshake and asks GET path
// (Connection: close). Every wait is bounded by `timeout`.
SlowTlsResult slow_tls_get(int port, const std::string& from, std::chrono::milliseconds delay,
                           const std::string& path = "/api/ping", const std::string& to = "127.0.0.1",
                           std::chrono::seconds timeout = std::chrono::seconds(30));

}  // namespace qirova::testutil
