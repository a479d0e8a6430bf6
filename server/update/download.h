#pragma once
// The update download: one release file fetched into `<exe>.new.tmp`, checked
// against the published SHA-256 and the release signature, then staged as
// `<exe>.new` (with the marker `<exe>.new.verified`) or set aside as
// `<exe>.new.unverified`. No downloaded file is ever run here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/object.hpp>

#include "common/result.h"
#include "common/timeutil.h"

namespace qirova::update {

// Durations of the download, shortened by tests.
struct Timings {
  std::chrono::milliseconds attempt_deadline{std::chrono::minutes(30)};
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  std::chrono::milliseconds header{std::chrono::seconds(60)};  // attempts another one follows
  std::chrono::milliseconds hash_fetch{std::chrono::seconds(90)};
  std::chrono::milliseconds check{std::chrono::seconds(10)};
  std::chrono::seconds progress_reset{300};
};
Timings& timings();

inline constexpr int64_t kMaxDownload = int64_t(512) << 20;
inline constexpr size_t kChecksumFileLimit = 64 * 1024;

// The progress record, replaced whole on every change.
struct DownloadState {
  bool in_progress = false;
  std::string phase = "idle";
  time::TimePoint started_at{}, finished_at{};  // epoch: zero
  int64_t total = 0, written = 0;
  std::string last_error, error_code, version;
};
// The current record with the byte counter's value in `written`.
DownloadState snapshot_download_state();
void store_download_state(DownloadState s);
void reset_download_state();  // idle record, counter 0
// The idle reset of a finished record older than the reset window (progress reads).
void expire_finished_download_state();

// The download lock: only ever tried.
std::mutex& download_lock();

// An answer: status and JSON body (errors in the common error shape).
struct Answer {
  int status = 200;
  boost::json::object body;
};
Answer error_answer(int status, std::string_view code, std::string_view message, boost::json::object details = {});

struct DownloadRequest {
  std::string download_url, asset_name, tag;
  std::string actor_id, client_ip;  // for the audit row
};
// `audit` writes the one row of a started download ("version: <v>").
Answer download_update(const DownloadRequest& req, const std::string& exe,
                       const std::function<void(const std::string& details)>& audit);

// Hash of a whole file, lower-case hex.
Result<std::string> sha256_file(const std::string& path);

}  // namespace qirova::update
