// Forum figures: `make bench-forum` (post list over loopback HTTP, query plans,
// limiter check cost). Bounded in count and time; loopback only.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "auth/jwt.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "db/schema_forum_ai.h"
#include "db/sqlite.h"
#include "forum/ratelimit.h"
#include "testutil/http_client.h"
#include "testutil/test_server.h"

namespace {
using namespace qirova;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
const std::string kSecret = "forum-bench-secret-9d1c3e7a5b2f4086aa";

template <class R>
void must(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
}

struct Stats {
  double p50, p99, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

void plan(db::Db& d, const std::string& sql, const std::vector<db::Value>& args) {
  std::printf("  plan of: %s\n", sql.c_str());
  must(d.query_v("EXPLAIN QUERY PLAN " + sql, args,
                 [](const db::Row& r) { std::printf("    %s\n", r.text(3).c_str()); }),
       "plan");
}

// Fills one forum channel with `n` posts (5 of them pinned) in one transaction.
void fill(db::Db& d, const std::string& ch, int n) {
  const auto base = time::from_unix_seconds(1'700'000'000);
  must(d.transaction([&](db::Tx& tx) -> Status {
    for (int i = 0; i < n; ++i) {
      auto at = db::time_text(base + std::chrono::milliseconds(int64_t(i) * 1500));
      auto r = tx.exec("INSERT INTO forum_posts (id, message_id, channel_id, author_id, title, summary, pinned_at, "
                       "sort_order, locked, archived, reply_count, reaction_count, participants_count, "
                       "last_activity_at, tag, created_at, updated_at) VALUES (?, ?, ?, 'owner', 'title', '', ?, 0, 0, "
                       "?, 0, 0, 1, ?, '', ?, ?)",
                       fmt::format("post-{:07}", i), int64_t(i + 1), ch, i % 20000 == 7 ? db::Value(at) : db::Value(nullptr),
                       i % 50 == 3 ? 1 : 0, at, at, at);
      if (!r) return std::unexpected(r.error());
    }
    return {};
  }), "fill");
}

std::vector<double> timeGets(testutil::TestServer& srv, const std::string& token, const std::string& path, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = testutil::http_get(srv.url(path), {{"Authorization", "Bearer " + token}});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r || r->status != 200) {
      std::fprintf(stderr, "GET %s failed\n", path.c_str());
      std::exit(1);
    }
  }
  return ms;
}

void benchList() {
  testutil::TestServerOptions opt;
  opt.env["JWT_SECRET"] = kSecret;
  opt.env["EMAIL_ENABLED"] = "false";
  auto srv = testutil::TestServer::start(opt);
  must(srv, "server start");
  auto d = db::Db::open(((*srv)->data_dir() / "qiro.db").string());
  must(d, "open");
  db::Db& db = **d;
  must(db.exec_script("PRAGMA busy_timeout=5000;"), "pragma");
  must(db.exec("INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
               "signed_privacy_version, created_at) VALUES ('owner', 'owner', 'x', 'o', 'owner', 'offline', "
               "'2026-10-16', '2026-10-16', '2026-01-01T00:00:00Z')"),
       "user");
  must(db.exec("INSERT INTO channels (id, name, type, created_by, created_at) VALUES ('bench-forum', 'f', 'forum', "
               "'owner', '2026-01-01T00:00:00Z')"),
       "channel");
  const int kPosts = 100000;
  auto t0 = Clock::now();
  fill(db, "bench-forum", kPosts);
  must(db.exec_script("ANALYZE"), "analyze");
  std::printf("filled %d posts in %.1f s\n", kPosts, std::chrono::duration<double>(Clock::now() - t0).count());

  const std::string token = *auth::GenerateAccessToken("owner", kSecret, 3600);
  const std::string base = "/api/channels/bench-forum/forum/posts";
  timeGets(**srv, token, base, 50);  // warm-up
  auto first = stats(timeGets(**srv, token, base, 1000));
  // A cursor deep in the chain: the 80,000th unpinned post.
  std::string cursor;
  must(db.query("SELECT last_activity_at, id FROM forum_posts WHERE id = 'post-0020001'",
                [&](const db::Row& r) {
                  cursor = fmt::format("{}:{}", db::parse_time(r.text(0)).time_since_epoch().count(), r.text(1));
                }),
       "cursor");
  auto deep = stats(timeGets(**srv, token, base + "?cursor=" + cursor, 1000));
  std::printf("GET first page (5 pinned + 20): p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", first.p50, first.p99, first.max);
  std::printf("GET deep page (cursor at ~80%%):  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", deep.p50, deep.p99, deep.max);

  const std::string cols = db::columns<db::ForumPost>();
  plan(db, "SELECT " + cols + " FROM forum_posts WHERE channel_id = ? AND deleted_at IS NULL AND archived = 0 AND "
           "pinned_at IS NOT NULL ORDER BY sort_order ASC, pinned_at DESC, id DESC LIMIT ?",
       {std::string("bench-forum"), int64_t(5)});
  plan(db, "SELECT " + cols + " FROM forum_posts WHERE channel_id = ? AND deleted_at IS NULL AND archived = 0 AND "
           "pinned_at IS NULL AND (last_activity_at, id) < (?, ?) ORDER BY last_activity_at DESC, id DESC LIMIT ?",
       {std::string("bench-forum"), std::string("2030"), std::string("x"), int64_t(21)});
}

void benchLimiter() {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("forum-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto d = db::Db::open((dir / "t.db").string());
  must(d, "open");
  must((*d)->exec_script("CREATE TABLE forum_channel_settings (channel_id text PRIMARY KEY, who_can_post text, "
                         "forum_admins text, rate_limit_per_user_interval_sec integer, rate_limit_per_user_daily_max "
                         "integer, rate_limit_per_channel_per_min_max integer, reaction_only_when_denied numeric, "
                         "updated_at datetime)"),
       "schema");
  constexpr int kThreads = 16, kPerThread = 20000;
  std::atomic<int64_t> admitted{0};
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto r = forum::ForumRLCheck(**d, fmt::format("u{}-{}", t, i % 500), fmt::format("c{}", i % 64));
          if (r.allowed) admitted++;
        }
      });
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("limiter: %d checks from %d threads in %.2f s: %.2f us per check (settings read included), %lld admitted\n",
              kThreads * kPerThread, kThreads, secs, secs * 1e6 / (kThreads * kPerThread), (long long)admitted.load());
  std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
  benchList();
  benchLimiter();
  return 0;
}
