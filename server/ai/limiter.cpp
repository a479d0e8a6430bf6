/*
 * Limits use in two ways under one mutex: a sliding 60-second list of start times for each user,
 * and one token count per UTC day shared by all users. No timer ends the day; the methods that add
 * or read tokens first roll the count over through resetLocked.
 */
#include "ai/limiter.h"

namespace qirova::ai {

RateLimiter::RateLimiter(int64_t per_minute, int64_t tokens_per_day, Mono mono, Wall wall)
    : mono_(std::move(mono)), wall_(std::move(wall)), max_per_minute_(per_minute), max_tokens_per_day_(tokens_per_day) {
  // this-> is needed: the parameter hides the method of the same name and has already been moved
  // from.
  daily_reset_ = nextMidnight(this->wall());
}

std::chrono::steady_clock::time_point RateLimiter::mono() const {
  return mono_ ? mono_() : std::chrono::steady_clock::now();
}
std::chrono::system_clock::time_point RateLimiter::wall() const {
  return wall_ ? wall_() : std::chrono::system_clock::now();
}

std::chrono::system_clock::time_point RateLimiter::nextMidnight(std::chrono::system_clock::time_point t) {
  // 23:59 on 1 March gives 00:00 on 2 March; an exact midnight gives the following one.
  auto day = std::chrono::floor<std::chrono::days>(t);
  return day + std::chrono::days(1);
}

bool RateLimiter::Allow(const std::string& user_id) {
  std::lock_guard lk(mu_);
  auto now = mono();
  auto cutoff = now - std::chrono::seconds(60);
  auto& list = user_requests_[user_id];
  std::deque<std::chrono::steady_clock::time_point> kept;
  for (auto t : list)
    if (t > cutoff) kept.push_back(t);
  // A refusal returns before the new time is stored, so repeated refused calls do not lengthen the
  // wait.
  if (int64_t(kept.size()) >= max_per_minute_) return false;
  kept.push_back(now);
  list = std::move(kept);
  return true;
}

// The caller must hold mu_.
bool RateLimiter::resetLocked() {
  auto now = wall();
  if (now > daily_reset_) {
    daily_tokens_ = 0;
    daily_reset_ = nextMidnight(now);
    return true;
  }
  return false;
}

void RateLimiter::TrackTokens(const std::string&, int64_t tokens) {
  std::lock_guard lk(mu_);
  resetLocked();
  daily_tokens_ += tokens;
}

bool RateLimiter::DailyLimitExceeded() {
  std::lock_guard lk(mu_);
  // After a reset the answer is still the count against the budget: a budget of 0 or
  // less refuses every call, the first of a new day included.
  resetLocked();
  return daily_tokens_ >= max_tokens_per_day_;
}

int64_t RateLimiter::GetDailyTokens() {
  std::lock_guard lk(mu_);
  resetLocked();
  return daily_tokens_;
}

void RateLimiter::UpdateLimits(int64_t per_minute, int64_t tokens_per_day) {
  std::lock_guard lk(mu_);
  max_per_minute_ = per_minute;
  max_tokens_per_day_ = tokens_per_day;
}

}  // namespace qirova::ai
