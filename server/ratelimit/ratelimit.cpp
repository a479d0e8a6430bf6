#include "ratelimit/ratelimit.h"

#include <fmt/format.h>

#include <boost/json/string.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/log.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "http/ipaddr.h"

namespace qirova::ratelimit {
namespace {

Limits g_limits;

// Serialises the lookup and write of automatic bans so that two refused
// requests of one address cannot both insert or both upgrade its row.
std::mutex& escalation_mutex() {
  static std::mutex m;
  return m;
}

boost::json::value jv(std::string_view s) { return boost::json::string(s); }

// "5 minutes", "90 seconds": a ban's length as the warning states it.
std::string length_text(std::chrono::milliseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs >= 60 && secs % 60 == 0) return fmt::format("{} minute{}", secs / 60, secs == 60 ? "" : "s");
  return fmt::format("{} second{}", secs, secs == 1 ? "" : "s");
}

// One record per ban written: a proxy missing from TRUSTED_PROXIES gets banned by one
// client's overrun and locks everyone out, and nothing else would say so.
void warn_banned(std::string_view ip, std::string_view reason, std::string_view length) {
  // The banned address can't lift its own ban: the remedy names a way around it.
  log::warn(fmt::format("[ipRateLimit] address {} banned automatically ({}): {}. If it is your reverse proxy, add it "
                        "to TRUSTED_PROXIES; an administrator lifts the ban with DELETE /api/admin/ip-bans/{}, sent "
                        "from another address than the banned one: on the server's machine straight to the server's "
                        "port at 127.0.0.1 or [::1] (whichever is not banned), with a token from POST "
                        "/api/auth/login made the same way.",
                        ip, length, reason, ip),
            {{"ip", jv(ip)}, {"reason", jv(reason)}, {"length", jv(length)}});
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Bumped by InvalidateIPBanCache; a copy loaded under an older value is stale.
std::atomic<uint64_t> g_ban_generation{1};

// Numbers each BanCache, so a thread's copy names the cache it came from.
std::atomic<uint64_t> g_ban_cache_ids{1};

// The ban table in memory, so that the per-request check neither runs a statement
// nor waits for the connection lock. It answers exactly what ipBanned's statement
// would: NULL, '' and blob expiries never run out, a text expiry is compared as
// text with the current time text, a numeric one has always run out.
//
// Each load makes a new immutable copy. Every thread keeps a reference to the last
// copy it used, so while that copy is current a check takes no lock and touches no
// shared counter: it only reads the generation.
class BanCache {
 public:
  // nullopt when the table could not be read. Without may_load a stale copy answers
  // (no copy at all counts as a failed read).
  std::optional<bool> banned(db::Db& db, std::string_view ip, bool may_load = true) {
    const uint64_t want = g_ban_generation.load(std::memory_order_acquire);
    const Copy* c = mine(want);
    if (c && c->generation == want) return c->in_force(ip);
    if (!may_load) {
      if (!c) return std::nullopt;
      return c->in_force(ip);
    }
    std::lock_guard load(load_mu_);
    std::shared_ptr<const Copy> cur = shared();
    if (!cur || cur->generation != want) {
      // The generation is read before the table: a write that lands during the load
      // bumps it again and the next request reloads.
      auto fresh = std::make_shared<Copy>();
      fresh->generation = want;
      auto st = db.query("SELECT ip, expires_at FROM ip_bans WHERE ip IS NOT NULL", [&](const db::Row& r) {
        // Stored addresses are matched in the canonical form requests carry.
        std::string ip = r.text(0);
        if (auto canon = http::canonical_ip(ip)) ip = std::move(*canon);
        Entry& e = fresh->bans[ip];
        db::Value v = r.value(1);
        if (std::holds_alternative<std::string>(v)) {
          auto& t = std::get<std::string>(v);
          if (t.empty()) e.permanent = true;
          else if (!e.until || t > *e.until) e.until = std::move(t);
        } else if (std::holds_alternative<std::nullptr_t>(v) || std::holds_alternative<db::Blob>(v)) {
          e.permanent = true;
        }
      });
      if (!st) return std::nullopt;
      cur = std::move(fresh);
      std::lock_guard lk(mu_);
      copy_ = cur;
    }
    return cur->in_force(ip);
  }

  bool current() {
    const uint64_t want = g_ban_generation.load(std::memory_order_acquire);
    const Copy* c = mine(want);
    return c && c->generation == want;
  }

 private:
  struct Entry {
    bool permanent = false;
    std::optional<std::string> until;  // latest text expiry
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Copy {
    uint64_t generation = 0;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> bans;

    bool in_force(std::string_view ip) const {
      if (bans.empty()) return false;
      auto it = bans.find(ip);
      if (it == bans.end()) return false;
      if (it->second.permanent) return true;
      return it->second.until && *it->second.until > db::time_text(time::now());
    }
  };
  struct ThreadCopy {
    uint64_t cache = 0;  // id_ of the cache the copy came from
    std::shared_ptr<const Copy> copy;
  };

  std::shared_ptr<const Copy> shared() {
    std::lock_guard lk(mu_);
    return copy_;
  }

  // This thread's copy, refreshed from the shared one unless it is of generation
  // `want` already; null when nothing was ever loaded.
  const Copy* mine(uint64_t want) {
    thread_local ThreadCopy tc;
    if (tc.cache == id_ && tc.copy && tc.copy->generation == want) return tc.copy.get();
    tc.copy = shared();
    tc.cache = id_;
    return tc.copy.get();
  }

  const uint64_t id_ = g_ban_cache_ids.fetch_add(1, std::memory_order_relaxed);
  std::mutex load_mu_;  // one load at a time
  std::mutex mu_;       // guards copy_
  std::shared_ptr<const Copy> copy_;  // the latest loaded copy; null: never loaded
};

}  // namespace

void InvalidateIPBanCache() { g_ban_generation.fetch_add(1, std::memory_order_acq_rel); }

// ---- limiter ----------------------------------------------------------------

IPRateLimiter::Verdict IPRateLimiter::allow(const std::string& key, size_t limit) {
  return allow(key, limit, Clock::now());
}

IPRateLimiter::Verdict IPRateLimiter::allow(const std::string& key, size_t limit, TimePoint now) {
  std::lock_guard lk(mu_);
  const TimePoint cutoff = now - window_;
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= max_keys_) {
      prune_locked(now);
      // Still full of active keys: make room by dropping the least recently
      // active one rather than refusing every new address.
      while (table_.size() >= max_keys_ && !recency_.empty()) {
        table_.erase(recency_.front());
        recency_.pop_front();
      }
      if (table_.size() >= max_keys_) return {false, false};  // only when max_keys_ is 0
    }
    recency_.push_back(key);
    it = table_.emplace(key, Entry{{}, std::prev(recency_.end())}).first;
  }
  auto& times = it->second.times;
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
  if (times.size() < limit) {
    times.push_back(now);
    recency_.splice(recency_.end(), recency_, it->second.recency);
    return {true, false};
  }
  if (times.empty()) {  // a zero limit on a fresh key: keep no empty entry behind
    recency_.erase(it->second.recency);
    table_.erase(it);
  }
  return {false, true};
}

bool IPRateLimiter::spent(const std::string& key, size_t limit, TimePoint now) const {
  std::lock_guard lk(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) return limit == 0 || max_keys_ == 0;
  const TimePoint cutoff = now - window_;
  const auto& times = it->second.times;
  auto live = std::find_if(times.begin(), times.end(), [&](TimePoint t) { return t > cutoff; });
  return size_t(times.end() - live) >= limit;
}

void IPRateLimiter::prune_locked(TimePoint now) {
  const TimePoint cutoff = now - window_;
  // recency_ is ordered by each key's newest accepted time, so idle keys sit at the front.
  while (!recency_.empty()) {
    auto it = table_.find(recency_.front());
    if (it != table_.end() && !it->second.times.empty() && it->second.times.back() > cutoff) break;
    if (it != table_.end()) table_.erase(it);
    recency_.pop_front();
  }
}

void IPRateLimiter::prune(TimePoint now) {
  std::lock_guard lk(mu_);
  prune_locked(now);
}

size_t IPRateLimiter::size() const {
  std::lock_guard lk(mu_);
  return table_.size();
}

IPRateLimiter& processLimiter() {
  static IPRateLimiter limiter(g_limits.max_keys, g_limits.window);
  return limiter;
}

void SetLimits(const Limits& l) { g_limits = l; }
const Limits& CurrentLimits() { return g_limits; }

// ---- middleware ---------------------------------------------------------------

http::HandlerFn ipRateLimit(db::Db& db, std::string bucket, size_t limit, bool escalate) {
  auto refuse = [](http::Ctx& ctx) { ctx.error(429, "RATE_LIMITED", "Too many requests, please slow down"); };
  auto key_of = [bucket](const http::Ctx& ctx) { return bucket + ":" + http::rate_limit_key(ctx.client_ip); };
  http::RefusingMiddleware::Parts p;
  p.run = [&db, bucket, limit, escalate, refuse, key_of](http::Ctx& ctx) {
    auto v = processLimiter().allow(key_of(ctx), limit);
    if (v.allowed) {
      ctx.next();
      return;
    }
    // Our own proxies are limited like anyone but never banned: a ban would lock out
    // everyone behind them.
    if (v.over_limit && escalate && !ctx.client_is_trusted_proxy) escalateAutoBan(db, ctx.client_ip, bucket);
    refuse(ctx);
    ctx.abort();
  };
  // Only a refusal that writes no ban is foreseen: the ban's write reads the database.
  p.refuses = [limit, escalate, key_of](http::Ctx& ctx) {
    if (escalate && !ctx.client_is_trusted_proxy) return false;
    return processLimiter().spent(key_of(ctx), limit, IPRateLimiter::Clock::now());
  };
  p.refuse = refuse;
  return http::RefusingMiddleware(std::move(p));
}

http::HandlerFn IPRateLimitMiddleware(db::Db& db, std::string bucket, size_t limit) {
  return ipRateLimit(db, std::move(bucket), limit, true);
}

http::HandlerFn IPRateLimitNoBanMiddleware(db::Db& db, std::string bucket, size_t limit) {
  return ipRateLimit(db, std::move(bucket), limit, false);
}

void escalateAutoBan(db::Db& db, std::string_view ip, std::string_view bucket) {
  std::lock_guard lk(escalation_mutex());
  bool found = false;
  std::string source;
  std::optional<std::string> expires;
  auto st = db.query("SELECT source, expires_at FROM ip_bans WHERE ip = ? LIMIT 1",
                     [&](const db::Row& r) {
                       found = true;
                       source = r.text(0);
                       expires = r.opt_text(1);
                     },
                     ip);
  if (!st) {
    log::error("[ipRateLimit] lookup ban failed", {{"ip", jv(ip)}, {"error", jv(st.error().message)}});
    return;
  }
  auto now = time::now();
  if (!found) {
    db::IPBan ban;
    ban.ip = std::string(ip);
    ban.reason = fmt::format("Rate limit exceeded on {} (auto)", bucket);
    ban.banned_by = "system";
    ban.source = "auto_rate_limit";
    ban.expires_at = now + std::chrono::duration_cast<time::TimePoint::duration>(g_limits.auto_ban);
    auto ins = db::insert(db, ban);
    InvalidateIPBanCache();
    if (!ins) log::error("[ipRateLimit] create temp ban failed", {{"ip", jv(ip)}, {"error", jv(ins.error().message)}});
    else warn_banned(ip, ban.reason, length_text(g_limits.auto_ban));
    return;
  }
  bool ran_out = expires && !expires->empty() && db::parse_time(*expires) <= now;
  if (source != "auto_rate_limit" || !ran_out) return;  // manual, still running or permanent
  constexpr std::string_view kPermanent = "Repeated abuse after temp ban (auto, permanent)";
  auto up = db.exec(
      "UPDATE ip_bans SET expires_at = NULL, reason = ?, source = 'auto_rate_limit', banned_by = 'system' "
      "WHERE ip = ?",
      kPermanent, ip);
  InvalidateIPBanCache();
  if (!up) log::error("[ipRateLimit] escalate ban failed", {{"ip", jv(ip)}, {"error", jv(up.error().message)}});
  else if (*up > 0) warn_banned(ip, kPermanent, "permanent");
}

// ---- IP-ban check -------------------------------------------------------------

bool hubBanExempt(const http::Request& req) {
  const std::string_view path = req.path;
  if (path == "/api/hub") return true;
  if (req.method != "GET" && req.method != "HEAD") return false;
  static constexpr std::string_view kPrefix = "/uploads/hub/";
  if (!path.starts_with(kPrefix)) return false;
  std::string_view rest = path.substr(kPrefix.size());
  if (rest.size() < 32) return false;
  for (size_t i = 0; i < 32; ++i)
    if (!is_lower_hex(rest[i])) return false;
  std::string_view ext = rest.substr(32);
  return ext == ".png" || ext == ".jpg" || ext == ".webp";
}

Result<bool> ipBanned(db::Querier& q, std::string_view ip) {
  auto n = q.scalar_int(
      "SELECT COUNT(*) FROM ip_bans WHERE ip = ? AND (expires_at IS NULL OR expires_at = '' OR expires_at > ?)", ip,
      db::time_text(time::now()));
  if (!n) return std::unexpected(n.error());
  return n->value_or(0) > 0;
}

http::HandlerFn IPBanMiddleware(db::Db& db) { return NewIPBanCheck(db).middleware; }

IPBanCheck NewIPBanCheck(db::Db& db) {
  auto cache = std::make_shared<BanCache>();
  (void)cache->banned(db, "");  // load now, so inline routes need no first load
  IPBanCheck c;
  c.ready = [cache] { return cache->current(); };
  auto refuse = [](http::Ctx& ctx) { ctx.error(403, "IP_BANNED", "Your IP has been banned"); };
  http::RefusingMiddleware::Parts p;
  p.run = [&db, cache, refuse](http::Ctx& ctx) {
    if (hubBanExempt(ctx.req)) {
      ctx.next();
      return;
    }
    auto banned = cache->banned(db, ctx.client_ip, !ctx.on_io_thread);
    if (banned && *banned) {  // a failed lookup counts as no ban
      refuse(ctx);
      ctx.abort();
      return;
    }
    ctx.next();
  };
  p.refuses = [&db, cache](http::Ctx& ctx) {
    if (hubBanExempt(ctx.req) || !cache->current()) return false;
    auto banned = cache->banned(db, ctx.client_ip, false);
    return banned && *banned;
  };
  p.refuse = refuse;
  c.middleware = http::RefusingMiddleware(std::move(p));
  return c;
}

// ---- cleaner --------------------------------------------------------------------

void cleanIPRateLimit() { processLimiter().prune(); }

std::jthread StartIPRateLimitCleaner(std::stop_token stop) {
  auto period = g_limits.cleaner_period;
  return std::jthread([stop, period](std::stop_token own) {
    std::mutex m;
    std::condition_variable_any cv;
    std::stop_callback wake(stop, [&] {
      std::lock_guard g(m);
      cv.notify_all();
    });
    std::unique_lock lk(m);
    while (!stop.stop_requested() && !own.stop_requested()) {
      if (cv.wait_for(lk, own, period, [&] { return stop.stop_requested(); })) break;
      if (own.stop_requested()) break;
      lk.unlock();
      cleanIPRateLimit();
      lk.lock();
    }
    log::info("ip_ratelimit cleaner: shutdown signal received, exiting");
  });
}

}  // namespace qirova::ratelimit
