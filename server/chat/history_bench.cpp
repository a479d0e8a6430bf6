// History page figures: `make bench-history`. A conversation of 1,000,000 messages
// written straight into the binary's database, then 1,000 requests each for the
// newest page, a middle page (before_id) and an after_id page near the start, limit
// 50, over loopback HTTP; the query plans of the page, reaction and attachment reads.
// Bounded in count and time; loopback only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "auth/jwt.h"
#include "common/timeutil.h"
#include "db/sqlite.h"
#include "testutil/http_client.h"
#include "testutil/test_server.h"

namespace {
using namespace qirova;
using Clock = std::chrono::steady_clock;
// The server receives this as JWT_SECRET and main signs the token with it, so the two have to
// match for the requests to be accepted.
const std::string kSecret = "history-bench-secret-4f2a9c71e0d35b88";
constexpr int kMessages = 1'000'000;
constexpr int kRequests = 1000;

// Works with any result that tests false on failure and has an error message. It ends the process,
// so no figures are printed after a failed step.
template <class R>
void must(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
}

// The prefix makes SQLite describe how it would run the statement instead of running it, and
// column 3 of each answer row is the readable text. The SQL passed in is a copy, so it shows the
// server's plan only while it matches what ReadPage builds.
void plan(db::Db& d, const std::string& sql, const std::vector<db::Value>& args) {
  std::printf("  plan of: %s\n", sql.c_str());
  must(d.query_v("EXPLAIN QUERY PLAN " + sql, args,
                 [](const db::Row& r) { std::printf("    %s\n", r.text(3).c_str()); }),
       "plan");
}

// Requests run one after another, so the figures are latencies without competing load. A single
// failed request ends the run.
void timeGets(testutil::TestServer& srv, const std::string& token, const std::string& label, const std::string& path) {
  std::vector<double> ms;
  for (int i = 0; i < kRequests; ++i) {
    auto t0 = Clock::now();
    auto r = testutil::http_get(srv.url(path), {{"Authorization", "Bearer " + token}});
    // The time is taken before the status check and covers the whole client call, not just the
    // server's query.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r || r->status != 200) {
      std::fprintf(stderr, "GET %s failed\n", path.c_str());
      std::exit(1);
    }
  }
  std::sort(ms.begin(), ms.end());
  // With 1000 sorted samples p50 is index 500 and p99 is index 990. The multiplication comes first
  // because 99 / 100 alone is 0 in integers.
  std::printf("%-28s p50 %.2f ms  p99 %.2f ms  max %.2f ms (%d requests)\n", label.c_str(), ms[ms.size() / 2],
              ms[ms.size() * 99 / 100], ms.back(), kRequests);
}

}  // namespace

// The server has to start first, because main creates no tables and inserts into the server's
// database file through a second handle. The plans and timings need the filled conversation.
int main() {
  testutil::TestServerOptions opt;
  opt.env["JWT_SECRET"] = kSecret;
  opt.env["EMAIL_ENABLED"] = "false";
  auto srv = testutil::TestServer::start(opt);
  must(srv, "server start");
  auto d = db::Db::open(((*srv)->data_dir() / "qiro.db").string());
  must(d, "open");
  db::Db& db = **d;
  // The running server has the same file open, so a write here can meet its lock. SQLite then
  // keeps trying for up to 10,000 ms before it reports busy.
  must(db.exec_script("PRAGMA busy_timeout=10000;"), "pragma");
  for (auto u : {"ann", "bob"})
    must(db.exec("INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
                 "signed_privacy_version, created_at) VALUES (?, ?, 'x', 'n', 'member', 'offline', '2026-10-16', "
                 "'2026-10-16', ?)",
                 u, u, time::format_rfc3339(time::now())),
         "user");
  must(db.exec("INSERT INTO dm_conversations (id, user1_id, user2_id, created_at) VALUES ('big', 'ann', 'bob', ?)",
               time::format_rfc3339(time::now())),
       "conversation");
  auto t0 = Clock::now();
  int64_t first = 0;
  // A single transaction covers the fill, so SQLite commits once and not a million times.
  must(db.transaction([&](db::Tx& tx) -> Status {
         const std::string now = time::format_rfc3339(time::now());
         for (int i = 0; i < kMessages; ++i) {
           auto r = tx.exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, "
                            "created_at) VALUES ('dm', 'big', ?, ?, ?, ?)",
                            i % 2 ? "ann" : "bob", "h" + std::to_string(i), "message number " + std::to_string(i), now);
           if (!r) return fail(r.error());
           // Must be read before the reaction insert below, which also runs for message 0 and
           // would change the last insert id.
           if (i == 0) first = tx.last_insert_id();
           // A reaction on every 10th message and an attachment row on every 25th.
           if (i % 10 == 0) {
             auto x = tx.exec("INSERT INTO message_reactions (message_id, user_id, emoji, created_at) VALUES (?, 'ann', "
                              "'+1', ?)",
                              tx.last_insert_id(), now);
             if (!x) return fail(x.error());
           }
         }
         return {};
       }),
       "fill");
  std::printf("filled %d messages in %.1f s\n", kMessages,
              std::chrono::duration<double>(Clock::now() - t0).count());
  // Counts on the ids rising by one, as they do for one writer in one transaction. If first is 1,
  // middle is 500001 and near_start is 1001.
  const int64_t middle = first + kMessages / 2, near_start = first + 1000;

  // The channel form (live rows only), then the conversation form.
  plan(db,
       "SELECT id, target_type, target_id, author_id, client_msg_id, content, attachment_url, url_preview, reply_to_id, "
       "is_spoiler, created_at, edited_at FROM messages WHERE target_type = ? AND target_id = ? AND deleted_at IS NULL AND id < ? ORDER BY id DESC LIMIT ?",
       {std::string("dm"), std::string("big"), middle, int64_t(51)});
  // The limit of 51 is a page of 50 plus the extra row ReadPage asks for.
  plan(db, "SELECT id, target_type, target_id, author_id, client_msg_id, content, attachment_url, url_preview, reply_to_id, "
       "is_spoiler, created_at, edited_at FROM messages WHERE target_type = ? AND target_id = ? AND id > ? ORDER BY id ASC "
       "LIMIT ?",
       {std::string("dm"), std::string("big"), near_start, int64_t(51)});
  // Two ids are enough to see how an IN list is looked up; a page of 50 would name up to 50.
  plan(db, "SELECT message_id, user_id, emoji FROM message_reactions WHERE message_id IN (?, ?) ORDER BY created_at ASC, user_id ASC, emoji ASC",
       {middle, middle + 1});
  plan(db, "SELECT * FROM message_attachments WHERE message_id IN (?, ?) ORDER BY message_id ASC, position ASC, id ASC",
       {middle, middle + 1});

  const std::string token = *auth::GenerateAccessToken("ann", kSecret, 3600);
  const std::string base = "/api/dms/big/messages";
  // The same request as the next line, run first so that cold caches weigh on these figures and
  // not on the newest-page ones.
  timeGets(**srv, token, "warm-up", base);
  timeGets(**srv, token, "newest page", base);
  timeGets(**srv, token, "middle page (before_id)", base + "?before_id=" + std::to_string(middle));
  // 998,999 messages lie above this cursor, so a query that read them all before applying its
  // limit would stand out here.
  timeGets(**srv, token, "after_id near the start", base + "?after_id=" + std::to_string(near_start));
  return 0;
}
