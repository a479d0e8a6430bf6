#pragma once
// The opt-in usage report: a send loop that posts one snapshot about once a day
// while the setting telemetry_opt_in reads exactly "true", a daily collection that
// only logs, the connection status administrators read, and the deletion request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "common/timeutil.h"
#include "db/sqlite.h"

namespace qirova::telemetry {

struct TelemetryTimings {
  std::chrono::seconds interval{std::chrono::hours(24)};  // the send loop's first interval; the collector's tick
  std::chrono::seconds retry{300};                         // after a failed send
  // Bounds on the service's next_report_seconds, so a broken service can neither
  // make the server send every second nor silence it for good.
  std::chrono::seconds min_next{300};
  std::chrono::seconds max_next{std::chrono::hours(24 * 30)};
  std::chrono::milliseconds exchange{std::chrono::seconds(10)};  // one whole HTTPS exchange
};

struct ConnectionStatusInfo {
  bool enabled = false;
  std::string last_attempt_at;  // RFC 3339 UTC, "" before the first attempt
  std::string last_success_at;
  bool connected = false;
};

// The service origin (https://host[:port]) from QIRO_TELEMETRY_ORIGIN, else the build's
// default; "" with `why` set when there is none or it is not an https origin.
std::string ServiceOrigin(std::string* why = nullptr);

class Sender {
 public:
  // `origin` "" means no service: cycles record the opt-in and send nothing.
  Sender(db::Db& db, std::string origin, time::TimePoint started, TelemetryTimings t = {});
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Starts the send loop (waking it at once when opted in) and the collector.
  void Start();
  // Stops both tasks, cutting a running exchange short. Idempotent.
  void Stop();

  // Wakes the send loop without waiting; a wake-up already pending absorbs this one.
  void TriggerSend();

  // One cycle. `wait` is the time to the next attempt, `interval` the loop's interval
  // from now on: a failure retries after `retry` but keeps the interval.
  struct Next {
    std::chrono::seconds wait;
    std::chrono::seconds interval;
  };
  Next DoSendCycle(std::chrono::seconds interval);

  ConnectionStatusInfo GetConnectionStatus() const;

  // Asks the service to delete what it holds about `instance_id`: "deleted" or
  // "not_found", or an error whose message the route answers with.
  Result<std::string> RequestDelete(std::string_view instance_id);

  const std::string& origin() const { return origin_; }
  time::TimePoint started() const { return started_; }

 private:
  bool OptedIn();
  void SendLoop(std::stop_token st);
  void CollectLoop(std::stop_token st);
  void SetFailed();

  db::Db& db_;
  std::string origin_;
  time::TimePoint started_;
  TelemetryTimings timings_;

  mutable std::shared_mutex state_mu_;
  bool enabled_ = false, connected_ = false;
  time::TimePoint last_attempt_{}, last_success_{};

  std::mutex wake_mu_;
  std::condition_variable_any wake_;
  bool triggered_ = false;  // the one-slot trigger
  std::atomic<bool> cancel_{false};
  std::jthread send_task_, collect_task_;
};

// The sender start-up created, or null; routes go through these.
Sender* GetSender();
void SetSender(Sender* s);

}  // namespace qirova::telemetry
