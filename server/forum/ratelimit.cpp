/*
 * Decides whether a forum post may go ahead, using counters held in memory, and takes a recorded
 * post back on request. ForumRLCheck loads the channel's limits and hands them to the one shared
 * PostLimiter, whose Check tests and records under a single lock; LimiterHold reaches Rollback
 * through ForumRLRollback. Three maps share that lock: the last post per user, the counts per day
 * and user, and the post times per channel. A background thread calls Clean to trim them until its
 * stop token is triggered.
 */
#include "forum/ratelimit.h"

#include <fmt/format.h>

#include <condition_variable>
#include <ctime>

#include "common/log.h"
#include "forum/rules.h"

namespace qirova::forum {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Truncates toward zero, so a wait derived from it rounds up: 59.9 s after a post counts as 59,
// and an interval of 60 leaves a wait of 1 rather than 0.
int64_t wholeSeconds(time::TimePoint from, time::TimePoint to) { return duration_cast<seconds>(to - from).count(); }

Timings& timings() {
  static Timings t;
  return t;
}

}  // namespace

// The zero padding makes text order equal date order, which Clean needs when it cuts the ordered
// map with lower_bound.
std::string DayKey(time::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The limits are tried in the order interval, day, channel, and the first one broken gives the
// reason. Recording waits until all three pass, so a refused attempt does not push back the user's
// next chance.
RateDecision PostLimiter::Check(std::string_view user_id, std::string_view channel_id, const RateLimits& limits) {
  std::lock_guard lk(mu_);
  const time::TimePoint now = clock_();
  const std::string user(user_id);

  if (auto it = last_post_.find(user); it != last_post_.end()) {
    int64_t elapsed = wholeSeconds(it->second, now);
    if (elapsed < limits.per_user_interval_sec)
      return {false, "per_user_interval", limits.per_user_interval_sec - elapsed};
  }

  // A day without a bucket counts as no posts, so a maximum of 0 refuses every post.
  const std::string day = DayKey(now);
  int64_t today = 0;
  if (auto b = daily_.find(day); b != daily_.end())
    if (auto c = b->second.find(user); c != b->second.end()) today = c->second;
  if (today >= limits.per_user_daily_max) return {false, "per_user_daily", 0};

  auto& window = windows_[std::string(channel_id)];
  // Times are appended as posts arrive, so expired ones sit at the front and the scan stops at the
  // first live one. A post exactly 60 s old is dropped.
  const time::TimePoint cut = now - seconds(60);
  size_t keep_from = 0;
  while (keep_from < window.size() && !(window[keep_from] > cut)) ++keep_from;
  window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(keep_from));

  // The cast keeps the comparison signed; unsigned, a maximum of -1 would turn into a huge number
  // and admit everything. The same `now` goes into the last-post time and the window, which is how
  // Rollback pairs them.
  if (int64_t(window.size()) < limits.per_channel_per_min_max) {
    last_post_[user] = now;
    daily_[day][user] += 1;
    window.push_back(now);
    return {true, "", 0};
  }
  // A maximum of 0 or less with an empty window has no oldest post to count from.
  int64_t wait = window.empty() ? 60 : 60 - wholeSeconds(window.front(), now);
  // The oldest post in the window sets the wait: with a maximum of 10 and ten posts made 2 s
  // apart, a check 20 s after the first reports 60 - 20 = 40.
  return {false, "per_channel_per_min", std::max<int64_t>(wait, 1)};
}

// The day count is taken from the bucket of the current day, so a post recorded at 23:59:59 and
// rolled back after midnight stays counted on the old day. The channel must be the one given to
// Check, or the window entry is not found.
void PostLimiter::Rollback(std::string_view user_id, std::string_view channel_id) {
  std::lock_guard lk(mu_);
  const std::string user(user_id);
  if (auto b = daily_.find(DayKey(clock_())); b != daily_.end()) {
    if (auto c = b->second.find(user); c != b->second.end() && c->second > 0) {
      if (--c->second == 0) b->second.erase(c);
    }
  }
  auto last = last_post_.find(user);
  if (last == last_post_.end()) return;
  if (auto w = windows_.find(std::string(channel_id)); w != windows_.end()) {
    auto& times = w->second;
    // Window entries carry no user, so the one to remove is found by its time, newest first,
    // within a second of the user's last post.
    for (auto it = times.rbegin(); it != times.rend(); ++it) {
      auto gap = *it > last->second ? *it - last->second : last->second - *it;
      if (gap < seconds(1)) {
        // A reverse iterator's base() points one element further on, hence the std::next before
        // erasing.
        times.erase(std::next(it).base());
        break;
      }
    }
  }
  // With the time gone, the user's next check skips the interval test.
  last_post_.erase(last);
}

void PostLimiter::Clean() {
  std::lock_guard lk(mu_);
  const time::TimePoint now = clock_();
  // At 00:30 on the 13th this is the key of the 11th, so the buckets of the 11th, 12th and 13th
  // stay and that of the 10th goes.
  const std::string oldest_day = DayKey(now - std::chrono::hours(48));
  daily_.erase(daily_.begin(), daily_.lower_bound(oldest_day));
  std::erase_if(last_post_, [&](const auto& kv) { return kv.second < now - std::chrono::hours(24); });
  // Empty windows are left by Check, which creates the entry before testing the maximum, and by
  // Rollback.
  std::erase_if(windows_, [](const auto& kv) { return kv.second.empty(); });
}

int64_t PostLimiter::DailyCount(std::string_view user_id, time::TimePoint t) const {
  std::lock_guard lk(mu_);
  auto b = daily_.find(DayKey(t));
  if (b == daily_.end()) return 0;
  auto c = b->second.find(std::string(user_id));
  return c == b->second.end() ? 0 : c->second;
}

// Reports the length as Check last trimmed it, so expired posts may still be counted.
size_t PostLimiter::WindowSize(std::string_view channel_id) const {
  std::lock_guard lk(mu_);
  auto w = windows_.find(std::string(channel_id));
  return w == windows_.end() ? 0 : w->second.size();
}

size_t PostLimiter::DayBuckets() const {
  std::lock_guard lk(mu_);
  return daily_.size();
}

size_t PostLimiter::LastPosts() const {
  std::lock_guard lk(mu_);
  return last_post_.size();
}

PostLimiter& Limiter() {
  static PostLimiter limiter;
  return limiter;
}

// The limits are read on each call, so a changed settings row applies from the next check. Both
// refusals for unreadable settings return before the limiter is touched, which leaves nothing to
// roll back.
RateDecision ForumRLCheck(db::Querier& q, std::string_view user_id, std::string_view channel_id) {
  auto settings = GetOrCreateForumSettings(q, channel_id);
  if (!settings && settings.error().code == kChannelNotFoundCode) return {false, std::string(kChannelGoneReason), 0};
  if (!settings) {
    log::error("forum_ratelimit: settings load failed (fail-closed)",
               {{"channel_id", boost::json::string(channel_id)}, {"error", boost::json::string(settings.error().message)}});
    return {false, "settings_unavailable", 5};
  }
  return Limiter().Check(user_id, channel_id,
                         RateLimits{settings->rate_limit_per_user_interval_sec, settings->rate_limit_per_user_daily_max,
                                    settings->rate_limit_per_channel_per_min_max});
}

void ForumRLRollback(std::string_view user_id, std::string_view channel_id) { Limiter().Rollback(user_id, channel_id); }

// Call this before starting the cleaner, which copies the interval once and does not look again.
void SetTimings(const Timings& t) { timings() = t; }
const Timings& CurrentTimings() { return timings(); }

// The first cleaning comes one full interval after the start. The thread watches only the `stop`
// passed in, not the jthread's own token, so that source must be triggered before the returned
// jthread is destroyed, or its join keeps waiting.
std::jthread StartForumRateLimitCleaner(std::stop_token stop) {
  const auto every = timings().cleaner_every;
  return std::jthread([stop, every] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!stop.stop_requested()) {
      // The predicate is constantly false, so the wait returns false both on timeout and on a stop
      // request; the check that follows tells the two apart. The mutex is local and guards no
      // data, it only serves the condition variable.
      if (cv.wait_for(lk, stop, every, [] { return false; })) break;
      if (stop.stop_requested()) break;
      Limiter().Clean();
    }
    log::info("forum_ratelimit cleaner: shutdown signal received, exiting");
  });
}

}  // namespace qirova::forum
