// Forum figures: `make bench-forum` (post list over loopback HTTP, query plans,
// limiter check cost). Bounded in count and time; loopback only.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "auth/jwt.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "db/schema_forum_ai.h"
#include "db/sqlite.h"
#include "forum/ratelimit.h"
#include "forum/stats.h"
#include "forum/threads.h"
#include "perm/perm.h"
#include "testutil/http_client.h"
#include "testutil/test_server.h"

namespace {
using namespace qirova;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
// Measures the forum's list, thread, delete, statistics and limiter code and prints the figures to
// stdout. The HTTP benchmarks start a test server, open a second connection to its database file,
// fill it by plain SQL and then time requests, so the rows skip the forum service's own write
// path. Requests go through timeGets, whose samples stats reduces to percentiles, while inProcess
// calls the service directly to separate its cost from HTTP. Each benchmark fills first, runs
// ANALYZE where it matters and measures last. Failed setup or a failed request ends the program
// with status 1, so no figure is printed from a broken run.
const std::string kSecret = "forum-bench-secret-9d1c3e7a5b2f4086aa";

// Works for results that convert to bool and carry error().message. It returns only on success,
// which is why callers dereference the result on the next line without another test.
template <class R>
void must(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
}

// Milliseconds, as collected by timeGets and inProcess.
struct Stats {
  double p50, p99, max;
};
// Takes the samples by value because sorting reorders them. The percentiles are plain ranks
// without interpolation: 1,000 samples give index 500 for p50 and 990 for p99, 200 samples give
// 100 and 198. The vector must hold at least one sample.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// SQLite only prepares the statement for EXPLAIN QUERY PLAN and does not run it, so the arguments
// merely fill the placeholders. Column 3 of each result row is the readable detail text; the ones
// before it are node numbers.
void plan(db::Db& d, const std::string& sql, const std::vector<db::Value>& args) {
  std::printf("  plan of: %s\n", sql.c_str());
  must(d.query_v("EXPLAIN QUERY PLAN " + sql, args,
                 [](const db::Row& r) { std::printf("    %s\n", r.text(3).c_str()); }),
       "plan");
}

// Fills one forum channel with `n` posts (5 of them pinned) in one transaction.
void fill(db::Db& d, const std::string& ch, int n) {
  // A fixed start with 1.5 s between posts gives every post its own activity time, so the order is
  // the same in each run and follows the id: post-0099999 is the newest.
  const auto base = time::from_unix_seconds(1'700'000'000);
  // One transaction for all rows avoids a commit per insert, which would dominate the fill time.
  must(d.transaction([&](db::Tx& tx) -> Status {
    for (int i = 0; i < n; ++i) {
      auto at = db::time_text(base + std::chrono::milliseconds(int64_t(i) * 1500));
      auto r = tx.exec("INSERT INTO forum_posts (id, message_id, channel_id, author_id, title, summary, pinned_at, "
                       "sort_order, locked, archived, reply_count, reaction_count, participants_count, "
                       "last_activity_at, tag, created_at, updated_at) VALUES (?, ?, ?, 'owner', 'title', '', ?, 0, 0, "
                       "?, 0, 0, 1, ?, '', ?, ?)",
                       fmt::format("post-{:07}", i), int64_t(i + 1), ch, i % 20000 == 7 ? db::Value(at) : db::Value(nullptr),
                       i % 50 == 3 ? 1 : 0, at, at, at);
      // Leaving the lambda with the error ends the fill at the first bad row; the surrounding must
      // then reports it and exits.
      if (!r) return std::unexpected(r.error());
    }
    return {};
  }), "fill");
}

// Sends the requests one after another, so the figures are latency without concurrent load.
// Returns one sample per request, in order of sending.
std::vector<double> timeGets(testutil::TestServer& srv, const std::string& token, const std::string& path, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = testutil::http_get(srv.url(path), {{"Authorization", "Bearer " + token}});
    // The clock stops before the status is looked at, so only the request itself is timed.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // An error answer is often faster than a real one; stopping here keeps such samples out of the
    // percentiles.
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
  // A second connection to the file the running server uses. Rows written here are visible to the
  // server once committed.
  auto d = db::Db::open(((*srv)->data_dir() / "qiro.db").string());
  must(d, "open");
  db::Db& db = **d;
  // Lets this connection wait up to five seconds for a lock the server holds, instead of failing
  // at once with a busy error.
  must(db.exec_script("PRAGMA busy_timeout=5000;"), "pragma");
  // The token made below names this user, so the row must exist before the first request.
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
  // Run after the fill so that the planner's statistics describe the full table; gathered earlier
  // they would describe an empty one and could lead to other plans.
  must(db.exec_script("ANALYZE"), "analyze");
  std::printf("filled %d posts in %.1f s\n", kPosts, std::chrono::duration<double>(Clock::now() - t0).count());

  // Signed with the same secret the server received through JWT_SECRET; with a different one the
  // requests would be refused and timeGets would exit.
  const std::string token = *auth::GenerateAccessToken("owner", kSecret, 3600);
  const std::string base = "/api/channels/bench-forum/forum/posts";
  // The samples are dropped: these requests only fill caches before the measured ones.
  timeGets(**srv, token, base, 50);  // warm-up
  auto first = stats(timeGets(**srv, token, base, 1000));
  // A cursor deep in the chain: the 80,000th unpinned post.
  std::string cursor;
  // Post 20001 is neither pinned nor archived, and 79,998 of the 100,000 posts are newer, which
  // puts the page about 80% down the list.
  must(db.query("SELECT last_activity_at, id FROM forum_posts WHERE id = 'post-0020001'",
                [&](const db::Row& r) {
                  // The cursor is the parsed activity time as a tick count, a colon and the post
                  // id. The id settles the position among posts with equal times.
                  cursor = fmt::format("{}:{}", db::parse_time(r.text(0)).time_since_epoch().count(), r.text(1));
                }),
       "cursor");
  auto deep = stats(timeGets(**srv, token, base + "?cursor=" + cursor, 1000));
  std::printf("GET first page (5 pinned + 20): p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", first.p50, first.p99, first.max);
  std::printf("GET deep page (cursor at ~80%%):  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", deep.p50, deep.p99, deep.max);

  // The statements below are written out here, not taken from the service, so a change to the
  // service's queries does not show in these plans until it is repeated here.
  const std::string cols = db::columns<db::ForumPost>();
  plan(db, "SELECT " + cols + " FROM forum_posts WHERE channel_id = ? AND deleted_at IS NULL AND archived = 0 AND "
           "pinned_at IS NOT NULL ORDER BY sort_order ASC, pinned_at DESC, id DESC LIMIT ?",
       {std::string("bench-forum"), int64_t(5)});
  // The row comparison looks at the time first and at the id only when times are equal, matching
  // the ORDER BY. One index on both columns can therefore serve the position and the order without
  // a sort.
  plan(db, "SELECT " + cols + " FROM forum_posts WHERE channel_id = ? AND deleted_at IS NULL AND archived = 0 AND "
           "pinned_at IS NULL AND (last_activity_at, id) < (?, ?) ORDER BY last_activity_at DESC, id DESC LIMIT ?",
       {std::string("bench-forum"), std::string("2030"), std::string("x"), int64_t(21)});
}

// The service called in process (30 times): its time and the JSON text's, p50.
template <class Fn>
void inProcess(db::Db& db, Fn call) {
  // The permission code gets its database through this binding. It is set back to null after the
  // loop because the database belongs to the caller and is gone once the benchmark returns.
  perm::BindDatabase(&db);
  forum::Caller c{"owner", "bench", "127.0.0.1"};
  std::vector<double> svc, ser;
  for (int i = 0; i < 30; ++i) {
    auto a = Clock::now();
    auto out = call(c);
    // One time stamp ends the service's sample and starts the serialisation's, so the two figures
    // share no work.
    auto b = Clock::now();
    std::string text = json::serialize(*out);
    svc.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    ser.push_back(std::chrono::duration<double, std::milli>(Clock::now() - b).count());
  }
  perm::BindDatabase(nullptr);
  std::printf("  in process: service p50 %.2f ms, JSON text p50 %.2f ms\n", stats(svc).p50, stats(ser).p50);
}

// Keeps server, connection and token together for one benchmark. Members are destroyed in reverse
// order, so the database connection closes before the server it shares the file with goes away.
struct Running {
  std::unique_ptr<testutil::TestServer> srv;
  std::unique_ptr<db::Db> db;
  std::string token;
};

// A server with the owner and one forum channel "bench-forum".
Running startServer() {
  testutil::TestServerOptions opt;
  opt.env["JWT_SECRET"] = kSecret;
  opt.env["EMAIL_ENABLED"] = "false";
  auto srv = testutil::TestServer::start(opt);
  must(srv, "server start");
  auto d = db::Db::open(((*srv)->data_dir() / "qiro.db").string());
  must(d, "open");
  must((*d)->exec_script("PRAGMA busy_timeout=5000;"), "pragma");
  must((*d)->exec("INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
                  "signed_privacy_version, created_at) VALUES ('owner', 'owner', 'x', 'o', 'owner', 'offline', "
                  "'2026-10-16', '2026-10-16', '2026-01-01T00:00:00Z')"),
       "user");
  must((*d)->exec("INSERT INTO channels (id, name, type, created_by, created_at) VALUES ('bench-forum', 'f', 'forum', "
                  "'owner', '2026-01-01T00:00:00Z')"),
       "channel");
  // Both objects sit behind unique_ptr, so moving them into the struct leaves their addresses
  // unchanged and references taken from it stay valid while it lives.
  Running r{std::move(*srv), std::move(*d), *auth::GenerateAccessToken("owner", kSecret, 3600)};
  return r;
}

// One post whose 5,000 replies spread over 20 levels (every 20th with a file), in a
// channel of 500,000 messages.
void benchThread() {
  // Must outlive every use of db below, which only refers into it.
  Running run = startServer();
  db::Db& db = *run.db;
  const auto uploads = run.srv->data_dir() / "uploads";
  std::filesystem::create_directories(uploads);
  auto t0 = Clock::now();
  int64_t root = 0;
  int files = 0;
  must(db.transaction([&](db::Tx& tx) -> Status {
    // Inserts one message and hands back its new row id, which later replies need as their parent.
    // Without a parent, reply_to_id is null.
    auto msg = [&](std::optional<int64_t> reply_to, const std::string& cmid) -> Result<int64_t> {
      int64_t id = 0;
      auto r = tx.exec_id_v("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, "
                            "reply_to_id, created_at) VALUES ('channel', 'bench-forum', 'owner', ?, 'text', ?, "
                            "'2026-01-01 00:00:00+00:00')",
                            std::vector<db::Value>{cmid, reply_to ? db::Value(*reply_to) : db::Value(nullptr)}, &id);
      if (!r) return std::unexpected(r.error());
      return id;
    };
    // Half of the filler goes in before the thread and half after it, so the thread's rows lie in
    // the middle of the table. The sum is 247,500 + 1 root + 5,000 replies + 247,499 = 500,000.
    for (int i = 0; i < 247500; ++i)
      if (auto r = msg(std::nullopt, fmt::format("filler-a-{}", i)); !r) return std::unexpected(r.error());
    auto rid = msg(std::nullopt, "root");
    if (!rid) return std::unexpected(rid.error());
    root = *rid;
    // Level k holds 250 replies, each answering one of the level above.
    std::vector<int64_t> above{root};
    for (int level = 1; level <= 20; ++level) {
      std::vector<int64_t> here;
      for (int j = 0; j < 250; ++j) {
        // On level 1 the list above holds just the root, so j % 1 = 0 and all 250 replies answer
        // it. From level 2 on, reply j answers reply j of the level above, which makes 250 chains,
        // each 20 deep.
        auto id = msg(above[size_t(j) % above.size()], fmt::format("reply-{}-{}", level, j));
        if (!id) return std::unexpected(id.error());
        here.push_back(*id);
        // j = 0, 20, ..., 240 gives 13 files a level and 260 in all. Each has a file on disk, an
        // attachment row and an upload row claimed by the message, so the delete has all three to
        // deal with.
        if (j % 20 == 0) {
          std::string name = fmt::format("bench-{}-{}.png", level, j);
          std::ofstream(uploads / name) << "png";
          ++files;
          auto a = tx.exec("INSERT INTO message_attachments (message_id, position, url, size_bytes, width, height) "
                           "VALUES (?, 0, ?, 3, 0, 0)", *id, "/uploads/" + name);
          if (!a) return std::unexpected(a.error());
          auto u = tx.exec("INSERT INTO uploads (filename, uploader_id, prefix, created_at, claimed_by) VALUES (?, "
                           "'owner', 'msg', '2026-01-01', ?)", name, *id);
          if (!u) return std::unexpected(u.error());
        }
      }
      // Done after the level is complete, so that no reply answers another one of its own level.
      above = std::move(here);
    }
    for (int i = 0; i < 247500 - 1; ++i)
      if (auto r = msg(std::nullopt, fmt::format("filler-b-{}", i)); !r) return std::unexpected(r.error());
    // The author is not the requesting owner and archived is 1, which makes the later DELETE a
    // moderator's removal and not an author's soft delete.
    auto p = tx.exec("INSERT INTO forum_posts (id, message_id, channel_id, author_id, title, summary, sort_order, "
                     "locked, archived, reply_count, reaction_count, participants_count, last_activity_at, tag, "
                     "created_at, updated_at) VALUES ('bench-post', ?, 'bench-forum', 'author', 't', '', 0, 0, 1, "
                     "5000, 0, 1, '2026-01-01', '', '2026-01-01', '2026-01-01')", root);
    if (!p) return std::unexpected(p.error());
    return {};
  }), "fill");
  must(db.exec_script("ANALYZE"), "analyze");
  std::printf("filled %lld messages (%d files) in %.1f s\n",
              (long long)**db.scalar_int("SELECT COUNT(*) FROM messages"), files,
              std::chrono::duration<double>(Clock::now() - t0).count());

  {
    auto q0 = Clock::now();
    int64_t n = 0;
    // The root is level 0 and recursion stops at lvl < 20, so level 20 is still included and 5,001
    // rows come back. This timing covers the full message columns but no service or HTTP work.
    must(db.query("WITH RECURSIVE thread(id, lvl) AS (SELECT id, 0 FROM messages WHERE id = ? AND deleted_at IS NULL "
                  "UNION SELECT m.id, t.lvl + 1 FROM thread t, messages m WHERE m.id IN (SELECT id FROM messages WHERE "
                  "reply_to_id = t.id) AND m.deleted_at IS NULL AND t.lvl < 20) SELECT " + db::columns<db::Message>() +
                  " FROM messages WHERE id IN (SELECT id FROM thread) ORDER BY id",
                  [&](const db::Row&) { ++n; }, root), "cte");
    // The same recursion with only the id selected.
    plan(db, "WITH RECURSIVE thread(id, lvl) AS (SELECT id, 0 FROM messages WHERE id = ? AND deleted_at IS NULL "
             "UNION SELECT m.id, t.lvl + 1 FROM thread t, messages m WHERE m.id IN (SELECT id FROM messages WHERE "
             "reply_to_id = t.id) AND m.deleted_at IS NULL AND t.lvl < 20) SELECT id FROM messages WHERE id IN (SELECT id FROM thread) ORDER BY id",
         {root});
    std::printf("  thread query alone: %lld rows in %.2f ms\n", (long long)n,
                std::chrono::duration<double, std::milli>(Clock::now() - q0).count());
  }
  // The depth is passed as text, the form it has in the query string of the route timed below.
  inProcess(db, [&](const forum::Caller& c) { return forum::GetForumThread(db, c, "bench-post", std::string("20")); });
  const std::string path = "/api/forum/posts/bench-post/thread?depth=20";
  timeGets(*run.srv, run.token, path, 5);
  auto th = stats(timeGets(*run.srv, run.token, path, 200));
  std::printf("GET thread depth=20 (5,001 messages): p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", th.p50, th.p99, th.max);

  // Comes last because it removes the thread the reads above depend on. It can run only once per
  // fill, hence a single time and no percentiles.
  auto d0 = Clock::now();
  auto r = testutil::http_do(testutil::HttpRequest{.method = "DELETE", .url = run.srv->url("/api/forum/posts/bench-post"),
                                                   .headers = {{"Authorization", "Bearer " + run.token}}});
  double del_ms = std::chrono::duration<double, std::milli>(Clock::now() - d0).count();
  if (!r || r->status != 200) {
    std::fprintf(stderr, "delete failed: %s\n", r ? r->body.c_str() : r.error().message.c_str());
    std::exit(1);
  }
  int left = 0;
  // Adds 1 for each file whose name starts with the fill's prefix; other files in the directory do
  // not count. A complete removal leaves 0 here and 494,999 messages.
  for (auto& e : std::filesystem::directory_iterator(uploads)) left += e.path().filename().string().starts_with("bench-");
  std::printf("moderator DELETE of the post (5,001 messages, %d files): %.1f ms; files left %d; messages left %lld\n",
              files, del_ms, left, (long long)**db.scalar_int("SELECT COUNT(*) FROM messages"));
}

// 20,000 live posts with 200,000 replies: the reply-count repair and one date's
// aggregation; then the statistics route over 365 days x 500 channel hashes.
void benchAggregator() {
  Running run = startServer();
  db::Db& db = *run.db;
  const auto day = *forum::ParseDate("2026-03-01");
  auto t0 = Clock::now();
  must(db.transaction([&](db::Tx& tx) -> Status {
    for (int c = 0; c < 50; ++c) {
      auto r = tx.exec("INSERT INTO channels (id, name, type, created_by, created_at) VALUES (?, 'f', 'forum', 'owner', "
                       "'2026-01-01')", fmt::format("agg-{}", c));
      if (!r) return std::unexpected(r.error());
    }
    for (int p = 0; p < 20000; ++p) {
      const std::string ch = fmt::format("agg-{}", p % 50);
      // Four seconds apart, the last post is 79,996 s after midnight, about 22:13, so all 20,000
      // fall on the one date that is aggregated.
      const std::string at = db::time_text(day + std::chrono::seconds(p * 4));
      int64_t root = 0;
      auto m = tx.exec_id_v("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at) "
                            "VALUES ('channel', ?, 'owner', ?, 'x', ?)",
                            std::vector<db::Value>{ch, fmt::format("root-{}", p), at}, &root);
      if (!m) return std::unexpected(m.error());
      int64_t above = root;
      for (int r = 0; r < 10; ++r) {
        int64_t id = 0;
        // Every other reply answers the one before it, the rest answer the root.
        auto x = tx.exec_id_v("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, "
                              "reply_to_id, created_at) VALUES ('channel', ?, 'owner', ?, 'x', ?, ?)",
                              std::vector<db::Value>{ch, fmt::format("r-{}-{}", p, r), r % 2 ? above : root, at}, &id);
        if (!x) return std::unexpected(x.error());
        above = id;
      }
      auto f = tx.exec("INSERT INTO forum_posts (id, message_id, channel_id, author_id, title, summary, sort_order, locked, "
                       "archived, reply_count, reaction_count, participants_count, last_activity_at, tag, created_at, "
                       "updated_at) VALUES (?, ?, ?, 'owner', 't', '', 0, 0, 0, ?, 0, 1, ?, '', ?, ?)",
                       fmt::format("agg-post-{}", p), root, ch, p % 7 == 0 ? 3 : 10, at, at, at);
      if (!f) return std::unexpected(f.error());
    }
    return {};
  }), "fill");
  std::printf("filled 20,000 posts with 200,000 replies in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());

  auto r0 = Clock::now();
  auto fixed = forum::RecomputeForumReplyCounters(db);
  must(fixed, "recount");
  std::printf("reply recount pass: %.0f ms, %lld posts corrected\n",
              std::chrono::duration<double, std::milli>(Clock::now() - r0).count(), (long long)*fixed);
  auto a0 = Clock::now();
  auto rows = forum::AggregateForumPostsForDate(db, "2026-03-01");
  must(rows, "aggregate");
  std::printf("aggregation of one date: %.1f ms, %lld rows\n",
              std::chrono::duration<double, std::milli>(Clock::now() - a0).count(), (long long)*rows);

  // Dates run backwards from today so that they lie in the range the statistics route is asked
  // for, whenever the benchmark runs.
  const auto today = time::now();
  must(db.transaction([&](db::Tx& tx) -> Status {
    for (int d = 0; d < 365; ++d) {
      const std::string date = forum::DateText(today - std::chrono::days(d));
      for (int h = 0; h < 500; ++h) {
        // 365 days times 500 hashes gives 182,500 rows with counts from 1 to 13. Multiplying h
        // keeps the hashes distinct while spreading them; OR REPLACE lets a row already stored
        // under the same key be overwritten.
        auto r = tx.exec("INSERT OR REPLACE INTO forum_post_count_dailies (date, channel_id_hash, post_count, created_at) "
                         "VALUES (?, ?, ?, '2026-01-01')", date, fmt::format("{:016x}", h * 7919), (d + h) % 13 + 1);
        if (!r) return std::unexpected(r.error());
      }
    }
    return {};
  }), "fill stats");
  plan(db, "SELECT date, channel_id_hash, post_count FROM forum_post_count_dailies WHERE date >= ? ORDER BY date",
       {std::string("2025-01-01")});
  inProcess(db, [&](const forum::Caller& c) { return forum::GetForumStats(db, c, std::string("365")); });
  const std::string path = "/api/admin/forum/stats?days=365";
  timeGets(*run.srv, run.token, path, 5);
  auto st = stats(timeGets(*run.srv, run.token, path, 200));
  std::printf("GET /admin/forum/stats?days=365 (182,500 rows): p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", st.p50, st.p99, st.max);
}

// Needs no server: the limiter is called directly on a small database of its own.
void benchLimiter() {
  // The process id in the name keeps runs at the same time from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("forum-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto d = db::Db::open((dir / "t.db").string());
  must(d, "open");
  // Only the settings table is created and it stays empty, so each check looks for a channel's row
  // and finds none.
  must((*d)->exec_script("CREATE TABLE forum_channel_settings (channel_id text PRIMARY KEY, who_can_post text, "
                         "forum_admins text, rate_limit_per_user_interval_sec integer, rate_limit_per_user_daily_max "
                         "integer, rate_limit_per_channel_per_min_max integer, reaction_only_when_denied numeric, "
                         "updated_at datetime)"),
       "schema");
  constexpr int kThreads = 16, kPerThread = 20000;
  std::atomic<int64_t> admitted{0};
  auto t0 = Clock::now();
  {
    // The threads join when this block ends, so the time and the admitted count below are read
    // after the last check.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Each thread has 500 user names of its own, 8,000 in all, while the 64 channels are
          // shared by all threads. Per-channel state is thus contended and per-user state is not.
          auto r = forum::ForumRLCheck(**d, fmt::format("u{}-{}", t, i % 500), fmt::format("c{}", i % 64));
          if (r.allowed) admitted++;
        }
      });
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Wall time divided by all 320,000 checks, so it expresses throughput: 1.6 s would print 5 us,
  // though a single call may take longer while 16 threads run.
  std::printf("limiter: %d checks from %d threads in %.2f s: %.2f us per check (settings read included), %lld admitted\n",
              kThreads * kPerThread, kThreads, secs, secs * 1e6 / (kThreads * kPerThread), (long long)admitted.load());
  std::filesystem::remove_all(dir);
}

}  // namespace

// Any first argument other than agg or thread, or none, runs the list and limiter benchmarks.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "posts";
  if (mode == "agg") {
    benchAggregator();
    return 0;
  }
  if (mode == "thread") {
    benchThread();
    return 0;
  }
  benchList();
  benchLimiter();
  return 0;
}
