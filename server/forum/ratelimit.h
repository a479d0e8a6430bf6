#pragma once
// The forum posting limiter: in memory, per process. Three limits from the
// channel's settings row: the interval between one user's posts (in any forum
// channel), the user's posts per UTC day, and the channel's posts in any 60
// seconds. An admitted check has already recorded the post; the caller takes it
// back with Rollback when the post then fails.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/timeutil.h"
#include "db/sqlite.h"

namespace qirova::forum {

struct RateLimits {
  int64_t per_user_interval_sec = 60;
  int64_t per_user_daily_max = 50;
  int64_t per_channel_per_min_max = 10;
};

// The reason of a check whose channel was deleted meanwhile (answered as a missing channel).
inline constexpr std::string_view kChannelGoneReason = "channel_gone";

struct RateDecision {
  bool allowed = false;
  std::string reason;    // empty when allowed
  int64_t wait_sec = 0;  // reported as retry_after_sec when above 0
};

class PostLimiter {
 public:
  using Clock = std::function<time::TimePoint()>;
  explicit PostLimiter(Clock clock = time::now) : clock_(std::move(clock)) {}

  // Decides and, when admitted, records the post, in one step under the lock.
  RateDecision Check(std::string_view user_id, std::string_view channel_id, const RateLimits& limits);
  // Takes back the user's latest recorded post (day count and window entry).
  void Rollback(std::string_view user_id, std::string_view channel_id);
  // Drops day buckets older than two days, last-post times older than a day and empty windows.
  void Clean();

  // For tests: the user's count in the day bucket of `t`, and the window length.
  int64_t DailyCount(std::string_view user_id, time::TimePoint t) const;
  size_t WindowSize(std::string_view channel_id) const;
  size_t DayBuckets() const;
  size_t LastPosts() const;

 private:
  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, time::TimePoint> last_post_;
  std::map<std::string, std::unordered_map<std::string, int64_t>> daily_;  // "YYYYMMDD" -> user -> count
  std::unordered_map<std::string, std::vector<time::TimePoint>> windows_;
};

// "YYYYMMDD" of the UTC day.
std::string DayKey(time::TimePoint t);

// The process's limiter.
PostLimiter& Limiter();

// Reads the channel's settings on `q`, then checks. A settings failure refuses
// with "settings_unavailable" (wait 5) and records nothing.
RateDecision ForumRLCheck(db::Querier& q, std::string_view user_id, std::string_view channel_id);
void ForumRLRollback(std::string_view user_id, std::string_view channel_id);

// Takes an admitted post back out of the limiter on every way out, once armed,
// until the post is kept.
class LimiterHold {
 public:
  LimiterHold(std::string_view user, std::string_view channel) : user_(user), channel_(channel) {}
  ~LimiterHold() {
    if (armed_) ForumRLRollback(user_, channel_);
  }
  LimiterHold(const LimiterHold&) = delete;
  LimiterHold& operator=(const LimiterHold&) = delete;
  void arm() { armed_ = true; }
  void keep() { armed_ = false; }

 private:
  std::string user_, channel_;
  bool armed_ = false;
};

struct Timings {
  std::chrono::milliseconds cleaner_every{std::chrono::hours(1)};
};
void SetTimings(const Timings& t);
const Timings& CurrentTimings();

// The hourly cleaner of the process's limiter; ends when `stop` is requested.
std::jthread StartForumRateLimitCleaner(std::stop_token stop);

}  // namespace qirova::forum
