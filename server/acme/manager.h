#pragma once
// The automatic certificate of one domain: served from the cache when one is there,
// ordered right after the listeners open otherwise, renewed ahead of its end, with
// back-off after failures. Runs on a thread of its own; never blocks start-up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "acme/challenges.h"
#include "acme/client.h"
#include "config/tls.h"

namespace qirova::acme {

struct Timings {
  std::chrono::milliseconds check_every{std::chrono::hours(12)};
  std::chrono::milliseconds backoff_first{std::chrono::minutes(1)};  // doubles after each failed round
  std::chrono::milliseconds backoff_max{std::chrono::hours(1)};
  std::chrono::milliseconds poll_interval{std::chrono::seconds(1)};
  std::chrono::milliseconds poll_timeout{std::chrono::minutes(2)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// A certificate in use: its PEM pair and end.
struct Issued {
  config::CertPair pair;
  std::chrono::system_clock::time_point not_before, not_after;
};

struct ManagerOptions {
  std::string domain;
  std::string cache_dir;      // account.key, <domain>.crt, <domain>.key
  std::string directory_url;
  std::string extra_roots_pem;
  Timings timings;
  // A new certificate to serve (from the cache at start, or freshly issued).
  std::function<void(const Issued&)> on_certificate;
};

// Renew when less than min(30 days, a third of the lifetime) remains.
bool needs_renewal(const Issued& c, std::chrono::system_clock::time_point now);

class Manager {
 public:
  explicit Manager(ManagerOptions opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Serves a valid cached certificate at once (no contact with the authority), then
  // starts the loop that orders or renews.
  void start();
  void stop();

  std::shared_ptr<ChallengeStore> challenges() const { return store_; }

 private:
  void run();
  void load_cache();
  // One order; true when a certificate came.
  bool order_once(std::string_view type, Outcome& out, std::string& reason, std::string& code);
  Result<EcKey> account_key();
  Status store(const config::CertPair& pair);
  void report_failure(const std::string& reason, std::chrono::milliseconds next_in) const;
  bool wait(std::chrono::milliseconds d);
  std::string path(const std::string& name) const;

  ManagerOptions opts_;
  std::shared_ptr<ChallengeStore> store_ = std::make_shared<ChallengeStore>();
  std::optional<Issued> current_;
  std::unique_ptr<Client> client_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace qirova::acme
