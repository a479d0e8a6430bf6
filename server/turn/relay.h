#pragma once
// The TURN protocol engine (allocations, permissions, channel bindings, refreshes) on UDP and
// TCP listeners, with the long-term credential check of the shared secret. It never relays to
// the open internet: peers are only the server's own media addresses given in the options.
// One thread (epoll) serves every socket; relayed sockets are UDP on IPv4 with OS-picked ports.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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
  std::chrono::seconds tcp_allocate_within{5};  // a TCP connection without an allocation by then is closed
  // Upper bounds; the descriptor budget may set lower ones.
  size_t max_tcp_connections = 1024;
  size_t max_allocations = 20000;
};

// The descriptors the relay may hold for its clients: half of the process's limit, so that
// HTTP, the gateway, the database and the media port always keep the other half. The budget
// is split evenly between TCP connections and relayed sockets.
struct DescriptorBudget {
  uint64_t limit = 0;    // the soft RLIMIT_NOFILE
  uint64_t reserve = 0;  // left to the rest of the process
  size_t max_tcp_connections = 0;
  size_t max_allocations = 0;
};
DescriptorBudget DescriptorBudgetFor(uint64_t limit);

// Requests other threads hand to a relay's thread. Whoever holds one may keep it after the
// relay closed; requests then do nothing. Never blocks beyond a short lock.
class RelayControl {
 public:
  explicit RelayControl(int wake_fd) : wake_fd_(wake_fd) {}
  ~RelayControl();
  RelayControl(const RelayControl&) = delete;
  RelayControl& operator=(const RelayControl&) = delete;

  // Ends at once every allocation of this user part, with its TCP connection (a ban or a
  // removal; Refresh and Allocate are refused by the user check from then on).
  void end_user(std::string user_part);
  // Ends the allocations whose relayed socket sent from one of these sources as the media
  // port saw them (an own address and the relayed port): the connection they carried has
  // ended, and a client that vanished will not release them itself.
  void release_relayed(std::vector<rtc::Address> sources);

  struct Pending {
    std::vector<std::string> users;
    std::vector<rtc::Address> sources;
  };
  Pending take();  // the relay's thread
  void wake();
  void close();    // the relay's thread is gone: later requests are dropped
  int wake_fd() const { return wake_fd_; }

 private:
  std::mutex mu_;
  Pending pending_;
  bool closed_ = false;
  int wake_fd_;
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
  uint64_t descriptor_limit = 0;  // 0: the process's soft RLIMIT_NOFILE, read at open
};

struct RelayCounters {
  std::atomic<uint64_t> to_peers{0};    // datagrams relayed to peers
  std::atomic<uint64_t> to_clients{0};  // datagrams relayed to clients
  std::atomic<uint64_t> dropped{0};     // refused or over quota
  std::atomic<uint64_t> allocations{0};  // live allocations
  std::atomic<uint64_t> tcp_connections{0};  // open TCP connections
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
  // The caps in force (the limits and the descriptor budget).
  size_t max_tcp_connections() const;
  size_t max_allocations() const;
  std::shared_ptr<RelayControl> control() const;

  struct Impl;

 private:
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qirova::turn
