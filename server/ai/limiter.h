#pragma once
// Per-user turn rate (turns started in the last 60 s) and the server-wide token budget
// of one UTC day. Kept in memory by one service; both start from zero with it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qirova::ai {

class RateLimiter {
 public:
  using Mono = std::function<std::chrono::steady_clock::time_point()>;
  using Wall = std::function<std::chrono::system_clock::time_point()>;
  RateLimiter(int64_t per_minute, int64_t tokens_per_day, Mono mono = {}, Wall wall = {});

  bool Allow(const std::string& user_id);
  void TrackTokens(const std::string& user_id, int64_t tokens);
  bool DailyLimitExceeded();
  int64_t GetDailyTokens();
  void UpdateLimits(int64_t per_minute, int64_t tokens_per_day);

  static std::chrono::system_clock::time_point nextMidnight(std::chrono::system_clock::time_point t);

 private:
  bool resetLocked();  // true when the day count was reset now
  std::chrono::steady_clock::time_point mono() const;
  std::chrono::system_clock::time_point wall() const;

  Mono mono_;
  Wall wall_;
  std::mutex mu_;
  int64_t max_per_minute_, max_tokens_per_day_;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> user_requests_;
  int64_t daily_tokens_ = 0;
  std::chrono::system_clock::time_point daily_reset_;
};

}  // namespace qirova::ai
