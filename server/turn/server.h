#pragma once
// The built-in relay's life: start (with a background retry while a host name does not
// resolve), stop, restart, status, credentials and the self-test, and the DDNS refresh that
// moves the relay when its host name's address changes.
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"
#include "rtc/address.h"
#include "turn/credentials.h"
#include "turn/relay.h"

namespace qirova::turn {

struct TURNStatus {
  bool running = false;
  bool retrying = false;
  std::string retry_reason;  // "", "dns" or "rebuild"
  std::string last_error;
  int attempts = 0;
};

// The relay's durations; tests shorten them.
struct TurnTimings {
  std::chrono::milliseconds retry_initial{5000};
  std::chrono::milliseconds retry_max{60000};
  std::chrono::milliseconds ddns_interval{60000};
  std::chrono::milliseconds lookup_deadline{10000};      // start, retry and refresh look-ups
  std::chrono::milliseconds self_addr_deadline{3000};    // the configured host name's look-up
};

// Resolves a host name within the deadline; the addresses as text.
using LookupHost = std::function<Result<std::vector<std::string>>(std::string_view host, std::chrono::milliseconds)>;
// Waits `d` unless the token is stopped first; false when stopped.
using Waiter = std::function<bool(std::chrono::milliseconds d, std::stop_token)>;

struct BuildArgs {
  uint16_t port = 0;
  rtc::Address relay_ip;
  std::string secret;
  std::string realm;
};
struct Built {
  std::unique_ptr<Relay> server;
  bool tcp = false;
};
using BuildFn = std::function<Result<Built>(const BuildArgs&)>;

// What the standard build gives every relay beside the build arguments.
struct RelayEnv {
  std::function<std::vector<rtc::Address>()> allowed_peers;  // the server's own media addresses
  std::function<bool(std::string_view user_part)> user_ok;   // exists and is not banned
  RelayLimits limits;
};
BuildFn StandardBuild(RelayEnv env);

// The system resolver (getaddrinfo_a), honouring the deadline.
Result<std::vector<std::string>> SystemLookupHost(std::string_view host, std::chrono::milliseconds deadline);
// The first entry with an IPv4 form (IPv4-mapped IPv6 included), in answer order.
std::optional<rtc::Address> FirstIPv4(const std::vector<std::string>& addrs);

// Reaches whichever relay runs now, from any thread and without the relay's lock (so the
// media thread and a ban may use it); it may outlive the TURNServer and then does nothing.
class RelayHandle {
 public:
  // RelayControl::end_user / release_relayed of the running relay, if any.
  void end_user(std::string user_part) const;
  void release_relayed(std::vector<rtc::Address> sources) const;

 private:
  friend class TURNServer;
  struct Slot {
    std::atomic<std::shared_ptr<RelayControl>> control;
  };
  std::shared_ptr<Slot> slot_;
};

struct TURNServerSeams {
  LookupHost lookup_host{};  // unset: SystemLookupHost
  Waiter wait{};             // unset: a stop-aware sleep
  BuildFn build;           // unset: StandardBuild with no peers
  TurnTimings timings{};
};

class TURNServer {
 public:
  explicit TURNServer(TURNServerSeams seams = {});
  ~TURNServer();  // stops the relay and joins its tasks
  TURNServer(const TURNServer&) = delete;
  TURNServer& operator=(const TURNServer&) = delete;

  Status StartWithRetry(uint16_t port, std::string public_ip, std::string hostname, std::string secret);
  Status Restart(uint16_t port, std::string public_ip, std::string hostname, std::string secret);
  Status Stop();
  TURNStatus CurrentStatus() const;
  bool IsRunning() const;
  std::string RelayAddress() const;
  uint16_t Port() const;
  std::string Hostname() const;
  bool TCPEnabled() const;
  // "<expiry>:<user part>" and its password; "TURN shared secret not set" without a secret.
  Result<Credentials> GenerateCredentials(std::chrono::seconds lifetime, std::string_view user_part) const;
  // An allocation against the relay itself over loopback: (ok, detail).
  std::pair<bool, std::string> Diagnose() const;
  // The running relay's counters (null when stopped); for tests and the benchmark.
  const RelayCounters* Counters() const;
  RelayHandle Handle() const { return handle_; }

  static constexpr const char* kRealm = "qirova";

 private:
  struct Resolved {
    rtc::Address ip;
    bool valid = true;
    Error error;
    bool ok = false;
    bool dns_error = false;
  };

  Status precheck_locked(const std::string& secret);
  Status start_with_ip_locked(uint16_t port, const rtc::Address& ip, const std::string& hostname,
                              const std::string& secret);
  Status start_with_retry_locked(std::unique_lock<std::shared_mutex>& lock, uint16_t port,
                                 const std::string& public_ip, const std::string& hostname,
                                 const std::string& secret);
  Resolved resolve_relay_ip(const std::string& public_ip, const std::string& hostname) const;
  Resolved resolve_for_start_locked(std::unique_lock<std::shared_mutex>& lock, const std::string& public_ip,
                                    const std::string& hostname);
  Status stop_locked();
  void set_server_locked(std::unique_ptr<Relay> server);
  void end_retry_locked();
  void begin_retry_locked(const std::string& reason, int attempts, uint16_t port, const std::string& hostname,
                          const std::string& secret, bool after_rebuild);
  void retry_loop(std::stop_token cancel, uint16_t port, std::string hostname, std::string secret,
                  bool after_rebuild);
  void dns_refresh_loop(std::string hostname, std::stop_token stop);
  Status restart_for_ddns(const std::string& new_ip, const std::stop_source& caller);
  void hand_off_to_retry_locked(const std::stop_source& caller);
  void spawn(std::function<void(std::stop_token)> task, std::stop_token token);

  mutable std::shared_mutex mu_;
  std::unique_ptr<Relay> server_;
  RelayHandle handle_{};
  bool running_ = false;
  std::string secret_;
  std::string public_ip_;
  std::string hostname_;
  uint16_t port_ = 0;
  std::string realm_ = kRealm;
  bool tcp_enabled_ = false;
  std::optional<std::stop_source> stop_dns_;
  std::optional<std::stop_source> retry_cancel_;
  int retry_attempts_ = 0;
  std::string retry_reason_;
  std::string last_error_;
  uint64_t gen_ = 0;
  TURNServerSeams seams_;

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
};

}  // namespace qirova::turn
