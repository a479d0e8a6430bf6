#pragma once
// The TURN protocol engine (allocations, permissions, channel bindings, refreshes) on UDP and
// TCP listeners, with the long-term credential check of the shared secret. It never relays to
// the open internet: peers are only the server's own media addresses given in the options.
// One thread (epoll) serves every socket; relayed sockets are UDP on IPv4 with OS-picked ports.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "rtc/address.h"

namespace qirova::turn {

// Quotas and lifetimes of the relay; tests shorten them.
struct RelayLimits {
  int max_allocations_per_user = 10;
  uint64_t rate_bits_per_second = 10'000'000;  // relayed bytes per user part, both directions
  std::chrono::seconds default_lifetime{600};
  std::chrono::seconds max_lifetime{3600};
  std::chrono::seconds permission_lifetime{300};
  std::chrono::seconds channel_lifetime{600};
  std::chrono::seconds nonce_lifetime{3600};
  std::chrono::seconds tcp_idle{60};  // a TCP connection that holds no allocation
  size_t max_tcp_connections = 1024;
  size_t max_allocations = 20000;
};

struct RelayOptions {
  uint16_t port = 3478;  // 0: the OS picks (tests)
  rtc::Address relay_ip;  // IPv4, advertised in XOR-RELAYED-ADDRESS
  std::string secret;
  std::string realm = "qirova";
  // The only peers: their IPs may get permissions, and only these exact addresses
  // (IP and port) may be sent to or heard from.
  std::vector<rtc::Address> allowed_peers;
  // Whether the user part of a user name may allocate or refresh (exists, not banned).
  // Called on the relay thread for Allocate and Refresh only. Unset: every user.
  std::function<bool(std::string_view user_part)> user_ok;
  RelayLimits limits;
  std::function<int64_t()> now;  // Unix seconds; unset: the system clock
};

struct RelayCounters {
  std::atomic<uint64_t> to_peers{0};    // datagrams relayed to peers
  std::atomic<uint64_t> to_clients{0};  // datagrams relayed to clients
  std::atomic<uint64_t> dropped{0};     // refused or over quota
  std::atomic<uint64_t> allocations{0};  // live allocations
};

class Relay {
 public:
  // Opens the listeners (UDP IPv4 required; TCP IPv4 and the IPv6 ones only warn) and starts
  // the thread. Errors: "failed to listen on UDP port N: ..." or "failed to create TURN server: ...".
  static Result<std::unique_ptr<Relay>> open(RelayOptions opt);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Stops the thread and closes every socket; ends every allocation. Idempotent.
  Status close();
  bool tcp_enabled() const;
  uint16_t port() const;
  const RelayCounters& counters() const;

  struct Impl;

 private:
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qirova::turn
