#pragma once
// Per-address request limits on the public account routes, the automatic bans
// they escalate to, and the global IP-ban check that enforces every ban.
//
// Each limit counts accepted requests per bucket and client address in a sliding
// 60-second window. Overrunning an escalating bucket bans the address for five
// minutes; overrunning again after such a ban ran out makes it permanent.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "db/sqlite.h"
#include "http/context.h"
#include "http/refusal.h"

namespace qirova::ratelimit {

struct Limits {
  std::chrono::milliseconds window{std::chrono::seconds(60)};
  size_t max_keys = 10000;
  std::chrono::milliseconds auto_ban{std::chrono::minutes(5)};
  std::chrono::milliseconds cleaner_period{std::chrono::minutes(10)};
};

// Sliding-window counter keyed by "<bucket>:<address>".
class IPRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  explicit IPRateLimiter(size_t max_keys = 10000, std::chrono::milliseconds window = std::chrono::seconds(60))
      : max_keys_(max_keys), window_(window) {}

  struct Verdict {
    bool allowed = false;
    bool over_limit = false;
  };
  // Counts the request when fewer than `limit` accepted requests of the key lie
  // inside the window; refused requests are never counted. When the table is
  // full, keys idle for a whole window go first, then the least recently active
  // key, so a flood of new addresses cannot lock out everyone else.
  Verdict allow(const std::string& key, size_t limit);
  Verdict allow(const std::string& key, size_t limit, TimePoint now);
  // Whether allow() would refuse the key now; counts nothing.
  bool spent(const std::string& key, size_t limit, TimePoint now) const;
  // Drops keys with no accepted request inside the window.
  void prune(TimePoint now);
  void prune() { prune(Clock::now()); }
  size_t size() const;

 private:
  struct Entry {
    std::deque<TimePoint> times;                 // accepted requests, oldest first
    std::list<std::string>::iterator recency;  // position in recency_
  };
  void prune_locked(TimePoint now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> table_;
  std::list<std::string> recency_;  // least recently accepted first
  size_t max_keys_;
  std::chrono::milliseconds window_;
};

// The process-wide limiter that every limit middleware shares.
IPRateLimiter& processLimiter();

// Limit middleware for one bucket on the process limiter. Over the limit: 429
// RATE_LIMITED, and with `escalate` the address's automatic ban is written or
// upgraded (the ban shows from the next request on). A refusal that writes no ban
// is foreseen from memory (http::RefusingMiddleware), so it is answered on the I/O thread.
http::HandlerFn ipRateLimit(db::Db& db, std::string bucket, size_t limit, bool escalate);
http::HandlerFn IPRateLimitMiddleware(db::Db& db, std::string bucket, size_t limit);       // escalating
http::HandlerFn IPRateLimitNoBanMiddleware(db::Db& db, std::string bucket, size_t limit);  // never bans

// Writes a 5-minute automatic ban for an address without a row, upgrades an
// automatic ban that has run out to a permanent one, and leaves every other row
// alone. Failures are logged.
void escalateAutoBan(db::Db& db, std::string_view ip, std::string_view bucket);

// Global middleware: 403 IP_BANNED for an address with a ban in force (no
// expiry, or expiry later than now), except the directory routes of hubBanExempt.
// While its copy is current the refusal is foreseen from memory
// (http::RefusingMiddleware): a banned address is answered on the I/O thread on any route.
// A failed lookup lets the request pass. It answers from an in-memory copy of
// ip_bans (expiry still compared with the clock at each request), loaded on first
// use and reloaded after InvalidateIPBanCache.
http::HandlerFn IPBanMiddleware(db::Db& db);
// The same check with its copy loaded now, and `ready`: whether the copy is current,
// so that the check would not read the database. On a request running on an I/O
// thread (Ctx::on_io_thread) the check never reads the database: a copy gone stale
// after the router's ready() answered yes is still used for that request.
struct IPBanCheck {
  http::HandlerFn middleware;
  std::function<bool()> ready;
};
IPBanCheck NewIPBanCheck(db::Db& db);
// Marks every in-memory copy of ip_bans stale. Every code path that writes
// ip_bans calls it after its write (also after a failed one).
void InvalidateIPBanCache();
// "/api/hub" with any method; GET or HEAD of "/uploads/hub/<32 lower-case hex>"
// ending in ".png", ".jpg" or ".webp".
bool hubBanExempt(const http::Request& req);
// Whether the address has a ban in force.
Result<bool> ipBanned(db::Querier& q, std::string_view ip);

// One cleaning pass over the process limiter.
void cleanIPRateLimit();
// Prunes the process limiter every period until `stop` (or the thread's own
// stop) is requested.
std::jthread StartIPRateLimitCleaner(std::stop_token stop);

// Tests shorten the durations; call before any traffic.
void SetLimits(const Limits& l);
const Limits& CurrentLimits();

}  // namespace qirova::ratelimit
