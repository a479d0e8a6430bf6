// make bench-monument: the statistics board over 1,000,000 messages, 100,000
// reactions and 10,000 users (rows written straight into the database of a stopped
// server), 200 requests over loopback HTTP; then each count on its own, timed, and the
// usage snapshot's collection.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/timeutil.h"
#include "db/record.h"
#include "db/sqlite.h"
#include "telemetry/snapshot.h"
#include "testutil/accounts.h"
#include "testutil/test_server.h"
#include "load_common.h"

using namespace qirova;
using bench::Clock;
using bench::ms_since;
using namespace std::chrono_literals;

int main() {
  auto s = testutil::TestServer::start();
  if (!s) return std::fprintf(stderr, "%s\n", s.error().message.c_str()), 1;
  auto& srv = **s;
  auto owner = testutil::sign_up(srv, "owner1", "10.5.0.1");
  // The channel is made through the API while the server is up, because its id is needed for the
  // URL requested after the restart.
  auto r = testutil::call_as(srv, "POST", "/api/channels", owner, R"({"name":"board","type":"multi","subtype":"monument"})");
  std::string board(testutil::json_body(r).at("channel").at("id").as_string());
  // The server is stopped before the fixture is written, so the long write transaction does not
  // compete with it for the database.
  srv.process().signal(SIGTERM);
  srv.process().wait_exit(15s);

  auto d = db::Db::open((srv.data_dir() / "qiro.db").string());
  if (!d) return 1;
  auto& db = **d;
  auto t = Clock::now();
  auto now = time::now();
  // One transaction holds all 1,110,000 rows; outside one, SQLite would commit after each insert.
  // The first failed insert ends the lambda with its error, and the bench stops below instead of
  // measuring a partial fixture.
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    for (int i = 0; i < 10000; ++i)
      if (auto e = tx.exec("INSERT INTO users (id, username, password_hash) VALUES (?, ?, 'x')", "bu" + std::to_string(i),
                           "bench" + std::to_string(i));
          !e)
        return std::unexpected(e.error());
    for (int i = 0; i < 1000000; ++i) {
      // Spread over 100 days, newest last.
      auto when = now - std::chrono::seconds(int64_t(1000000 - i) * 8640);
      // i % 10000 picks an author among the users inserted above: bu0 writes messages 0, 10000,
      // 20000 and so on, which gives every bench user 100 messages.
      if (auto e = tx.exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at) "
                           "VALUES ('channel', 'c', ?, ?, 'hello', ?)",
                           "bu" + std::to_string(i % 10000), "m" + std::to_string(i), db::time_text(when));
          !e)
        return std::unexpected(e.error());
    }
    // Message ids are expected to count up from 1, so i + 1 names the message of step i in the
    // loop above. The first 100,000 messages get one reaction each, from the user who wrote them.
    for (int i = 0; i < 100000; ++i)
      if (auto e = tx.exec("INSERT INTO message_reactions (message_id, user_id, emoji) VALUES (?, ?, 'x')", int64_t(i + 1),
                           "bu" + std::to_string(i % 10000));
          !e)
        return std::unexpected(e.error());
    return {};
  });
  if (!st) return std::fprintf(stderr, "fixture: %s\n", st.error().message.c_str()), 1;
  std::printf("fixture written in %.1f s\n", ms_since(t) / 1000);

  // The new process listens on a port of its own, so the requests go to again.port and not through
  // srv. again owns the process and has to stay in scope while they run.
  auto again = bench::restart_in(srv.dir());
  if (!again.process) return 1;
  const int port = again.port;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/channels/" + board + "/monument";
  std::vector<double> lat;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    auto h = testutil::http_do({.method = "GET", .url = url, .headers = testutil::client_headers(owner.ip, owner.token)});
    lat.push_back(ms_since(t0));
    if (!h || h->status != 200) return std::fprintf(stderr, "request failed\n"), 1;
  }
  std::sort(lat.begin(), lat.end());
  // With 200 sorted values, index 197 is the 198th smallest, which leaves two slower requests
  // above p99.
  std::printf("board over HTTP, 200 requests: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", lat[100], lat[197], lat[199]);

  // The first ten characters are the date alone. Compared as text, a longer value that begins with
  // this date sorts after it, so >= takes in the whole day.
  std::string today = time::format_rfc3339(time::now()).substr(0, 10);
  struct Count {
    const char* name;
    std::string sql;
  } counts[] = {
      {"total_users", "SELECT COUNT(*) FROM users WHERE banned_at IS NULL"},
      {"bot_count", "SELECT COUNT(*) FROM users WHERE banned_at IS NULL AND role = 'bot'"},
      {"total_channels", "SELECT COUNT(*) FROM channels"},
      {"total_messages", "SELECT COUNT(*) FROM messages"},
      {"messages_today", "SELECT COUNT(*) FROM messages WHERE created_at >= '" + today + "'"},
      {"total_calls", "SELECT COUNT(*) FROM call_histories"},
      {"total_dm_conversations", "SELECT COUNT(*) FROM dm_conversations"},
      {"total_reactions", "SELECT COUNT(*) FROM message_reactions"},
      {"total_uploads", "SELECT COUNT(*) FROM message_attachments a WHERE EXISTS (SELECT 1 FROM messages m WHERE m.id = a.message_id)"},
      {"total_ai_tool_calls", "SELECT COUNT(*) FROM ai_tool_logs"},
      {"badges", "SELECT COUNT(*) FROM badges"},
      {"badge grants", "SELECT COUNT(*) FROM user_badges"},
  };
  double total = 0;
  for (const auto& c : counts) {
    auto t0 = Clock::now();
    // Runs on the bench's own connection with no HTTP in between. The counts are dropped; only the
    // average time of 20 runs is kept.
    for (int i = 0; i < 20; ++i) (void)db.scalar_int(c.sql);
    double each = ms_since(t0) / 20;
    total += each;
    std::printf("  %-24s %.3f ms\n", c.name, each);
  }
  std::string plan;
  (void)db.query("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM messages WHERE created_at >= ?",
                 [&](const db::Row& row) { plan += row.text(3) + "; "; }, today);
  std::printf("messages_today plan: %s\n", plan.c_str());
  // The row callback appends, so without this the second plan would be printed behind the first.
  plan.clear();
  (void)db.query("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM messages", [&](const db::Row& row) { plan += row.text(3) + "; "; });
  std::printf("total_messages plan: %s\n", plan.c_str());
  std::printf("sum of the counts (the time one request holds the connection for them): %.2f ms\n", total);

  // The usage snapshot: the same counts, each its own statement, so the connection is
  // held per statement, never across the snapshot.
  double longest = 0;
  // Installed only now, so the counts timed above do not reach it. longest is one maximum over the
  // statements of all 20 Collect runs.
  db.set_statement_observer([&](const db::StatementTrace& tr) { longest = std::max(longest, tr.elapsed_ms); });
  std::vector<double> collect;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    (void)telemetry::Collect(db, time::now() - 47h);
    collect.push_back(ms_since(t0));
  }
  std::sort(collect.begin(), collect.end());
  std::printf("usage snapshot (Collect), 20 runs: p50 %.2f ms, max %.2f ms; longest single hold of the connection %.2f ms\n",
              collect[10], collect[19], longest);
  return 0;
}
