#include "ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/timeutil.h"
#include "db/migrate.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "db/test_fixture.h"
#include "http/router.h"
#include "testutil/log_capture.h"

#include <boost/json/parse.hpp>

using namespace qirova;
using ratelimit::IPRateLimiter;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<db::Db> open_bans_db() {
  auto dir = db::testing::fresh_dir("ratelimit");
  auto d = db::Db::open((dir / "t.db").string());
  EXPECT_TRUE(d);
  const db::Table* tables[] = {&db::IPBan::table()};
  EXPECT_TRUE(db::migrate_tables(**d, tables));
  return std::move(*d);
}

struct BanRow {
  bool found = false;
  std::string reason, banned_by, source;
  std::optional<std::string> expires_at;
};
BanRow ban_row(db::Db& d, const std::string& ip) {
  BanRow b;
  EXPECT_TRUE(d.query("SELECT reason, banned_by, source, expires_at FROM ip_bans WHERE ip = ?",
                      [&](const db::Row& r) {
                        b.found = true;
                        b.reason = r.text(0);
                        b.banned_by = r.text(1);
                        b.source = r.text(2);
                        b.expires_at = r.opt_text(3);
                      },
                      ip));
  return b;
}

// Runs a middleware with a terminal handler; answers the status (200 when it passed).
int run(const http::HandlerFn& mw, const std::string& ip, const std::string& method = "POST",
        const std::string& path = "/api/auth/login") {
  std::vector<http::HandlerFn> chain{mw, [](http::Ctx& c) { c.status_only(200); }};
  http::Ctx ctx;
  ctx.req.method = method;
  ctx.req.path = path;
  ctx.client_ip = ip;
  ctx.set_chain(&chain);
  ctx.next();
  return ctx.res.status;
}

// The status the ban check alone gives a GET /api/ping from `ip`, on an I/O thread or the pool.
int ban_check_status(const ratelimit::IPBanCheck& check, const std::string& ip, bool io_thread) {
  std::vector<http::HandlerFn> chain{check.middleware, [](http::Ctx& c) { c.status_only(200); }};
  http::Ctx ctx;
  ctx.req.method = "GET";
  ctx.req.path = "/api/ping";
  ctx.client_ip = ip;
  ctx.on_io_thread = io_thread;
  ctx.set_chain(&chain);
  ctx.next();
  return ctx.res.status;
}

// WARN records written while it lives (JSON records on a capture); each call of
// fresh() answers those written since the last one.
class WarnRecords {
 public:
  WarnRecords() {
    log::set_writer(cap_);
    log::set_text_format(false);
  }
  ~WarnRecords() { log::set_writer(nullptr); }
  std::vector<boost::json::object> fresh() {
    std::string all = cap_->get();
    std::vector<boost::json::object> out;
    for (size_t eol; (eol = all.find('\n', read_)) != std::string::npos; read_ = eol + 1) {
      auto rec = boost::json::parse(std::string_view(all).substr(read_, eol - read_)).as_object();
      if (rec.at("level") == "WARN") out.push_back(std::move(rec));
    }
    return out;
  }

 private:
  std::shared_ptr<testutil::LogCapture> cap_ = std::make_shared<testutil::LogCapture>();
  size_t read_ = 0;
};

}  // namespace

TEST(Limiter, SlidingWindowCountsOnlyAcceptedRequests) {
  IPRateLimiter lim;
  auto t0 = IPRateLimiter::Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(lim.allow("login:a", 5, t0 + i * 1s).allowed) << i;
  auto refused = lim.allow("login:a", 5, t0 + 10s);
  EXPECT_FALSE(refused.allowed);
  EXPECT_TRUE(refused.over_limit);
  EXPECT_FALSE(lim.allow("login:a", 5, t0 + 59s).allowed);  // refusals were not counted...
  // ...so exactly 60 s after the first accepted request one slot is free again.
  EXPECT_TRUE(lim.allow("login:a", 5, t0 + 60s).allowed);
  EXPECT_FALSE(lim.allow("login:a", 5, t0 + 60s).allowed);
  // Buckets and addresses count separately.
  EXPECT_TRUE(lim.allow("register:a", 2, t0 + 10s).allowed);
  EXPECT_TRUE(lim.allow("login:b", 5, t0 + 10s).allowed);
}

TEST(Limiter, PruneDropsOnlyIdleKeys) {
  IPRateLimiter lim;
  auto t0 = IPRateLimiter::Clock::now();
  lim.allow("k:old", 5, t0);
  lim.allow("k:busy", 5, t0);
  lim.allow("k:busy", 5, t0 + 30s);
  lim.allow("k:new", 5, t0 + 50s);
  lim.prune(t0 + 60s);
  EXPECT_EQ(lim.size(), 2u);  // k:old idle for a whole window
  lim.prune(t0 + 111s);
  EXPECT_EQ(lim.size(), 0u);
}

TEST(Limiter, FullTableEvictsLeastRecentlyActiveKey) {
  IPRateLimiter lim(3);
  auto t0 = IPRateLimiter::Clock::now();
  lim.allow("k:1", 2, t0);
  lim.allow("k:2", 2, t0 + 1s);
  lim.allow("k:3", 2, t0 + 2s);
  lim.allow("k:1", 2, t0 + 3s);  // k:1 is now the most recently active
  // A new address still gets served; k:2 made room.
  EXPECT_TRUE(lim.allow("k:4", 2, t0 + 4s).allowed);
  EXPECT_EQ(lim.size(), 3u);
  EXPECT_FALSE(lim.allow("k:1", 2, t0 + 5s).allowed);  // k:1 kept its window (two requests)
  EXPECT_TRUE(lim.allow("k:3", 2, t0 + 5s).allowed);   // k:3 kept its single request
  // Idle keys go before any active one.
  lim.allow("k:5", 2, t0 + 70s);  // k:1, k:3, k:4 were last used over 60 s ago
  EXPECT_EQ(lim.size(), 1u);
}

TEST(Escalation, TemporaryThenPermanentNeverOverManual) {
  auto d = open_bans_db();
  WarnRecords warns;
  // Each ban written gives one WARN record naming the address, the reason and the length.
  auto expect_warned = [&](const char* ip, const char* reason, const char* length) {
    auto w = warns.fresh();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].at("ip"), ip);
    EXPECT_EQ(w[0].at("reason"), reason);
    EXPECT_EQ(w[0].at("length"), length);
    std::string msg(w[0].at("msg").as_string());
    EXPECT_NE(msg.find("TRUSTED_PROXIES"), std::string::npos);
    // The remedy can be used although the address it names is the one banned.
    EXPECT_NE(msg.find(std::string("DELETE /api/admin/ip-bans/") + ip + ", sent from another address"),
              std::string::npos)
        << msg;
    EXPECT_NE(msg.find("127.0.0.1 or [::1]"), std::string::npos) << msg;
  };
  ratelimit::escalateAutoBan(*d, "10.0.0.1", "login");
  expect_warned("10.0.0.1", "Rate limit exceeded on login (auto)", "5 minutes");
  auto b = ban_row(*d, "10.0.0.1");
  ASSERT_TRUE(b.found);
  EXPECT_EQ(b.reason, "Rate limit exceeded on login (auto)");
  EXPECT_EQ(b.banned_by, "system");
  EXPECT_EQ(b.source, "auto_rate_limit");
  ASSERT_TRUE(b.expires_at);
  auto until = db::parse_time(*b.expires_at) - time::now();
  EXPECT_GT(until, 4min + 50s);
  EXPECT_LE(until, 5min);
  EXPECT_TRUE(*ratelimit::ipBanned(*d, "10.0.0.1"));

  // Overrun while the temporary ban runs: nothing changes.
  ratelimit::escalateAutoBan(*d, "10.0.0.1", "register");
  EXPECT_EQ(ban_row(*d, "10.0.0.1").reason, "Rate limit exceeded on login (auto)");
  EXPECT_TRUE(warns.fresh().empty());

  // After it ran out the address is free again; the next overrun makes it permanent.
  ASSERT_TRUE(d->exec("UPDATE ip_bans SET expires_at = ? WHERE ip = ?", db::time_text(time::now() - 1s), "10.0.0.1"));
  EXPECT_FALSE(*ratelimit::ipBanned(*d, "10.0.0.1"));
  ratelimit::escalateAutoBan(*d, "10.0.0.1", "forgot-password");
  b = ban_row(*d, "10.0.0.1");
  EXPECT_EQ(b.reason, "Repeated abuse after temp ban (auto, permanent)");
  EXPECT_EQ(b.source, "auto_rate_limit");
  EXPECT_FALSE(b.expires_at);
  EXPECT_TRUE(*ratelimit::ipBanned(*d, "10.0.0.1"));
  expect_warned("10.0.0.1", "Repeated abuse after temp ban (auto, permanent)", "permanent");

  // An expired manual ban is never turned into an automatic one.
  ASSERT_TRUE(d->exec("INSERT INTO ip_bans (ip, reason, banned_by, source, expires_at) VALUES (?, 'x', 'u1', 'manual', ?)",
                      "10.0.0.2", db::time_text(time::now() - 1h)));
  ratelimit::escalateAutoBan(*d, "10.0.0.2", "login");
  b = ban_row(*d, "10.0.0.2");
  EXPECT_EQ(b.source, "manual");
  EXPECT_EQ(b.reason, "x");
  EXPECT_TRUE(warns.fresh().empty());
}

TEST(Middleware, LoginBucketRefusesSixthAndBansRefreshNever) {
  auto d = open_bans_db();
  auto login = ratelimit::IPRateLimitMiddleware(*d, "login-unit", 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run(login, "192.0.2.7"), 200);
  EXPECT_EQ(run(login, "192.0.2.7"), 429);
  EXPECT_TRUE(ban_row(*d, "192.0.2.7").found);
  EXPECT_EQ(run(login, "192.0.2.8"), 200);  // another address is unaffected

  auto refresh = ratelimit::IPRateLimitNoBanMiddleware(*d, "refresh-unit", 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(refresh, "192.0.2.9"), 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(refresh, "192.0.2.9"), 429);
  EXPECT_FALSE(ban_row(*d, "192.0.2.9").found);
}

TEST(Middleware, IPBanCheckWithExemptions) {
  auto d = open_bans_db();
  ASSERT_TRUE(d->exec("INSERT INTO ip_bans (ip, banned_by, source) VALUES ('203.0.113.5', 'u', 'manual')"));
  ASSERT_TRUE(d->exec("INSERT INTO ip_bans (ip, banned_by, source, expires_at) VALUES ('203.0.113.6', 'u', 'manual', ?)",
                      db::time_text(time::now() - 1s)));
  auto mw = ratelimit::IPBanMiddleware(*d);
  const std::string icon = "/uploads/hub/0123456789abcdef0123456789abcdef";
  struct Case {
    const char* ip;
    const char* method;
    std::string path;
    int want;
  };
  const Case cases[] = {
      {"203.0.113.5", "GET", "/api/me", 403},
      {"203.0.113.5", "GET", "/", 403},
      {"203.0.113.5", "POST", "/api/hub", 200},
      {"203.0.113.5", "DELETE", "/api/hub", 200},
      {"203.0.113.5", "GET", "/api/hub/x", 403},
      {"203.0.113.5", "GET", icon + ".png", 200},
      {"203.0.113.5", "HEAD", icon + ".jpg", 200},
      {"203.0.113.5", "GET", icon + ".webp", 200},
      {"203.0.113.5", "GET", icon + ".gif", 403},
      {"203.0.113.5", "POST", icon + ".png", 403},
      {"203.0.113.5", "GET", "/uploads/hub/0123456789ABCDEF0123456789abcdef.png", 403},
      {"203.0.113.5", "GET", "/uploads/hub/0123456789abcdef.png", 403},
      {"203.0.113.6", "GET", "/api/me", 200},  // expired ban refuses nothing
      {"198.51.100.1", "GET", "/api/me", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(run(mw, c.ip, c.method, c.path), c.want) << c.ip << " " << c.method << " " << c.path;

  // A failed lookup lets the request pass (the drop is a write to ip_bans, so it invalidates).
  ASSERT_TRUE(d->exec_script("DROP TABLE ip_bans"));
  ratelimit::InvalidateIPBanCache();
  EXPECT_EQ(run(mw, "203.0.113.5", "GET", "/api/me"), 200);
}

// The middleware answers from its in-memory copy; it must agree with the statement
// of ipBanned for every form an expiry can be stored in.
TEST(Middleware, BanCopyAgreesWithTheTableForEveryStoredExpiry) {
  auto d = open_bans_db();
  struct Case {
    const char* ip;
    db::Value expires;
    bool banned;
  };
  const Case cases[] = {
      {"192.0.2.1", nullptr, true},
      {"192.0.2.2", std::string(), true},
      {"192.0.2.3", db::time_text(time::now() + 1h), true},
      {"192.0.2.4", db::time_text(time::now() - 1s), false},
      {"192.0.2.5", int64_t(99999999999), false},  // numbers sort before any text
      {"192.0.2.6", 1.5e12, false},
      {"192.0.2.7", db::Blob{"x"}, true},  // blobs sort after any text
      {"192.0.2.8", std::string("9999-12-31"), true},
  };
  for (const auto& c : cases)
    ASSERT_TRUE(d->exec("INSERT INTO ip_bans (ip, banned_by, source, expires_at) VALUES (?, 'u', 'manual', ?)", c.ip,
                        c.expires));
  auto mw = ratelimit::IPBanMiddleware(*d);
  for (const auto& c : cases) {
    EXPECT_EQ(*ratelimit::ipBanned(*d, c.ip), c.banned) << c.ip;
    EXPECT_EQ(run(mw, c.ip, "GET", "/api/me"), c.banned ? 403 : 200) << c.ip;
  }
  EXPECT_EQ(run(mw, "192.0.2.99", "GET", "/api/me"), 200);
}

TEST(Middleware, BanCopyFollowsEscalationsInvalidationAndTheClock) {
  auto d = open_bans_db();
  auto mw = ratelimit::IPBanMiddleware(*d);
  EXPECT_EQ(run(mw, "198.51.100.7", "GET", "/api/me"), 200);  // copy loaded, empty

  // An automatic ban shows on the very next request.
  ratelimit::escalateAutoBan(*d, "198.51.100.7", "login");
  EXPECT_EQ(run(mw, "198.51.100.7", "GET", "/api/me"), 403);

  // A write that skips the invalidation is not seen until the next invalidation.
  ASSERT_TRUE(d->exec("INSERT INTO ip_bans (ip, banned_by, source) VALUES ('198.51.100.8', 'u', 'manual')"));
  EXPECT_EQ(run(mw, "198.51.100.8", "GET", "/api/me"), 200);
  ratelimit::InvalidateIPBanCache();
  EXPECT_EQ(run(mw, "198.51.100.8", "GET", "/api/me"), 403);

  // Expiry is compared with the clock at each request, without a reload. A request is
  // known to come before the expiry only when it ended before it: a busy machine may
  // take longer than the ban lasts, so the clock says whether the first check applies.
  const auto expiry = time::now() + 2s;
  ASSERT_TRUE(d->exec("INSERT INTO ip_bans (ip, banned_by, source, expires_at) VALUES ('198.51.100.9', 'u', 'manual', ?)",
                      db::time_text(expiry)));
  ratelimit::InvalidateIPBanCache();
  const int during = run(mw, "198.51.100.9", "GET", "/api/me");
  if (time::now() < expiry) { EXPECT_EQ(during, 403); }
  std::this_thread::sleep_for(expiry - time::now() + 100ms);
  EXPECT_EQ(run(mw, "198.51.100.9", "GET", "/api/me"), 200);
  EXPECT_EQ(run(mw, "198.51.100.8", "GET", "/api/me"), 403);

  // The permanent upgrade after a run-out automatic ban shows at once as well.
  ASSERT_TRUE(d->exec("UPDATE ip_bans SET expires_at = ? WHERE ip = ?", db::time_text(time::now() - 1s), "198.51.100.7"));
  ratelimit::InvalidateIPBanCache();
  EXPECT_EQ(run(mw, "198.51.100.7", "GET", "/api/me"), 200);
  ratelimit::escalateAutoBan(*d, "198.51.100.7", "login");
  EXPECT_EQ(run(mw, "198.51.100.7", "GET", "/api/me"), 403);
}

// The readiness the router asks before running a route on an I/O thread, and the
// rule that such a request never reads the database (a stale copy answers).
TEST(Middleware, BanCheckReadyOnlyWhileTheCopyIsCurrentAndIOThreadRequestsNeverLoad) {
  auto d = open_bans_db();
  auto check = ratelimit::NewIPBanCheck(*d);
  EXPECT_TRUE(check.ready());  // loaded at creation
  ASSERT_TRUE(d->exec("INSERT INTO ip_bans (ip, banned_by, source) VALUES ('198.51.100.20', 'u', 'manual')"));
  ratelimit::InvalidateIPBanCache();
  EXPECT_FALSE(check.ready());

  auto run_on = [&](bool io_thread) { return ban_check_status(check, "198.51.100.20", io_thread); };
  EXPECT_EQ(run_on(true), 200);  // stale copy, no load
  EXPECT_FALSE(check.ready());
  EXPECT_EQ(run_on(false), 403);  // a pool request reloads
  EXPECT_TRUE(check.ready());
  EXPECT_EQ(run_on(true), 403);

  // Without any copy (the table cannot be read) it is never ready.
  auto empty = db::Db::open((db::testing::fresh_dir("ratelimit-none") / "t.db").string());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(ratelimit::NewIPBanCheck(**empty).ready());
}

// Each thread answers from its own reference to the loaded copy: a copy loaded on one
// thread serves the others, a write makes every thread's copy stale at once, and two
// checks used in turn on one thread each answer from their own table.
TEST(Middleware, BanCopyIsSharedAcrossThreadsAndKeptApartBetweenChecks) {
  auto d = open_bans_db();
  auto check = ratelimit::NewIPBanCheck(*d);
  auto other_db = open_bans_db();
  ASSERT_TRUE(other_db->exec("INSERT INTO ip_bans (ip, banned_by, source) VALUES ('198.51.100.60', 'u', 'manual')"));
  auto other = ratelimit::NewIPBanCheck(*other_db);
  auto status = [](const ratelimit::IPBanCheck& c, bool io_thread) {
    return ban_check_status(c, "198.51.100.60", io_thread);
  };
  // An I/O thread that asks in turn: each check keeps its own answer, twice over.
  std::thread io([&] {
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(check.ready());
      EXPECT_EQ(status(check, true), 200);
      EXPECT_TRUE(other.ready());
      EXPECT_EQ(status(other, true), 403);
    }
  });
  io.join();

  // A ban written here: a thread whose copy was current sees it stale; once a pool
  // request on this thread has loaded the table, another I/O thread answers the ban
  // without loading.
  ASSERT_TRUE(d->exec("INSERT INTO ip_bans (ip, banned_by, source) VALUES ('198.51.100.60', 'u', 'manual')"));
  ratelimit::InvalidateIPBanCache();
  std::thread stale([&] {
    EXPECT_FALSE(check.ready());
    EXPECT_EQ(status(check, true), 200);
  });
  stale.join();
  EXPECT_EQ(status(check, false), 403);
  std::thread fresh([&] {
    EXPECT_TRUE(check.ready());
    EXPECT_EQ(status(check, true), 403);
  });
  fresh.join();
  // The other check's table had no write, but its copy is of an older generation too.
  EXPECT_FALSE(other.ready());
  EXPECT_EQ(status(other, false), 403);
  EXPECT_TRUE(other.ready());
}

// Through the router: a banned address and a spent limit that writes no ban are
// foreseen from memory, so the server may answer them on its I/O thread; a refusal
// that escalates to a ban is not (its write reads the database).
TEST(Middleware, BansAndSpentLimitsAreForeseenForTheIOThread) {
  auto d = open_bans_db();
  auto check = ratelimit::NewIPBanCheck(*d);
  http::Router r;
  r.use(check.middleware);
  r.add_inline_guard(check.ready);
  auto api = r.group("/api");
  int handled = 0;
  auto handler = [&](http::Ctx& c) {
    ++handled;
    c.status_only(200);
  };
  api.handle("POST", "/refresh", {ratelimit::IPRateLimitNoBanMiddleware(*d, "refresh-inline", 1), handler});
  api.handle("POST", "/login", {ratelimit::IPRateLimitMiddleware(*d, "login-inline", 1), handler});
  api.get("/hub", handler);

  // Forwarded through the trusted loopback proxy, so each case has its own address.
  auto make = [](std::string method, std::string path, std::string ip) {
    http::Ctx c;
    c.req.method = std::move(method);
    c.req.path = std::move(path);
    c.req.peer_ip = "127.0.0.1";
    c.req.headers.add("X-Forwarded-For", ip);
    return c;
  };
  // Decided as the server does: inline when runs_inline says so, else on the pool.
  auto serve = [&](http::Ctx c, bool want_inline) {
    bool io = r.runs_inline(c);
    EXPECT_EQ(io, want_inline) << c.req.method << " " << c.req.path;
    c.on_io_thread = io;
    r.serve(c);
    return c.res.status;
  };

  EXPECT_EQ(serve(make("POST", "/api/refresh", "198.51.100.40"), false), 200);
  EXPECT_EQ(serve(make("POST", "/api/refresh", "198.51.100.40"), true), 429);
  EXPECT_EQ(serve(make("POST", "/api/login", "198.51.100.41"), false), 200);
  EXPECT_EQ(serve(make("POST", "/api/login", "198.51.100.41"), false), 429);  // writes the ban
  EXPECT_TRUE(ban_row(*d, "198.51.100.41").found);
  // The copy is stale after the write: the next pool request loads it, then the ban is
  // answered inline on any route but the directory's.
  EXPECT_EQ(serve(make("POST", "/api/login", "198.51.100.41"), false), 403);
  EXPECT_EQ(serve(make("POST", "/api/refresh", "198.51.100.41"), true), 403);
  EXPECT_EQ(serve(make("GET", "/api/hub", "198.51.100.41"), false), 200);
  EXPECT_EQ(handled, 3);

  // Lifted between the decision and the chain: the foreseen refusal is still given.
  ASSERT_TRUE(d->exec("INSERT INTO ip_bans (ip, banned_by, source) VALUES ('198.51.100.42', 'u', 'manual')"));
  ratelimit::InvalidateIPBanCache();
  EXPECT_EQ(serve(make("POST", "/api/refresh", "198.51.100.42"), false), 403);  // loads the copy
  http::Ctx c = make("POST", "/api/refresh", "198.51.100.42");
  ASSERT_TRUE(r.runs_inline(c));
  ASSERT_TRUE(d->exec("DELETE FROM ip_bans WHERE ip = '198.51.100.42'"));
  ratelimit::InvalidateIPBanCache();
  EXPECT_EQ(serve(make("POST", "/api/refresh", "198.51.100.43"), false), 200);  // reloads
  c.on_io_thread = true;
  r.serve(c);
  EXPECT_EQ(c.res.status, 403);
  EXPECT_EQ(serve(make("POST", "/api/refresh", "198.51.100.42"), false), 200);
}

TEST(Cleaner, StopsPromptlyWhenTheStopTokenFires) {
  std::stop_source stop;
  auto th = ratelimit::StartIPRateLimitCleaner(stop.get_token());
  auto t0 = std::chrono::steady_clock::now();
  stop.request_stop();
  th.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // not a sweep period later
}
