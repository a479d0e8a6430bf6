// make bench-ai-usage: the assistant's usage routes over 1,000,000 turns spread over
// 365 days and 100 users, and a year of daily rows (written straight into the
// database of a stopped server). Turn pages deep in the history through before_id
// (unfiltered, by user, by a date range), the summary over the year (kept answer, and
// read again after each write to the daily table), and an export of 10,000 rows with the
// server's memory growth; 200 requests per page kind, each query's plan.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "common/timeutil.h"
#include "db/record.h"
#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/test_server.h"

using namespace qirova;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

static double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

static constexpr int kUsers = 100, kDays = 365;

static Status writeTurns(db::Db& db, int rows, time::TimePoint end) {
  const char* statuses[] = {"ok", "ok", "ok", "ok", "ok", "ok", "llm_error", "rate_limited"};
  const int64_t span_ms = int64_t(kDays) * 86400 * 1000;
  return db.transaction([&](db::Tx& tx) -> Status {
    for (int i = 0; i < rows; ++i) {
      // Ids grow with time, as turns are stored.
      auto when = end - std::chrono::milliseconds(span_ms - span_ms / rows * i);
      if (auto e = tx.exec("INSERT INTO ai_turns (user_id, dm_id, provider, model, status, error_code, error_message, "
                           "llm_calls, tool_calls, input_tokens, output_tokens, cost_usd, duration_ms, created_at, "
                           "finished_at) VALUES (?, 'dm', 'anthropic', ?, ?, 0, '', 2, 1, 1200, 300, 0.0123, 900, ?, ?)",
                           "bu" + std::to_string(i % kUsers), i % 3 ? "claude-a" : "claude-b", statuses[i % 8],
                           db::time_text(when), db::time_text(when + 900ms));
          !e)
        return std::unexpected(e.error());
    }
    return {};
  });
}

static Status writeDailies(db::Db& db, time::TimePoint end) {
  return db.transaction([&](db::Tx& tx) -> Status {
    for (int d = 0; d < kDays; ++d) {
      const std::string date = time::format_rfc3339(end - std::chrono::hours(24 * d)).substr(0, 10);
      for (int u = 0; u < kUsers; ++u)
        for (const char* model : {"claude-a", "claude-b"})
          if (auto e = tx.exec("INSERT INTO ai_usage_dailies (date, user_id, provider, model, turns, error_turns, "
                               "blocked_turns, llm_calls, tool_calls, input_tokens, output_tokens, cost_usd, cost_turns) "
                               "VALUES (?, ?, 'anthropic', ?, 14, 1, 1, 28, 14, 16800, 4200, 0.17, 14)",
                               date, "bu" + std::to_string(u), model);
              !e)
            return std::unexpected(e.error());
    }
    return {};
  });
}

static void plan(db::Db& db, const std::string& label, const std::string& sql) {
  std::printf("plan [%s]:", label.c_str());
  (void)db.query("EXPLAIN QUERY PLAN " + sql, [](const db::Row& r) { std::printf(" %s;", r.text(3).c_str()); });
  std::printf("\n");
}

// CPU time (user + system) a process has used, in ms: on a loaded machine the wall time of
// a request says more about the other processes than about the request.
static double cpuMsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  return double(ut + st) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// VmRSS and VmHWM of a process, in KiB.
static std::pair<long, long> memoryOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  auto s = testutil::TestServer::start();
  if (!s) return std::fprintf(stderr, "%s\n", s.error().message.c_str()), 1;
  auto& srv = **s;
  auto owner = testutil::sign_up(srv, "owner1", "10.6.0.1");
  srv.process().signal(SIGTERM);
  srv.process().wait_exit(15s);

  auto d = db::Db::open((srv.data_dir() / "qiro.db").string());
  if (!d) return 1;
  const auto end = time::now();
  auto t = Clock::now();
  if (auto st = writeTurns(**d, rows, end); !st) return std::fprintf(stderr, "turns: %s\n", st.error().message.c_str()), 1;
  if (auto st = writeDailies(**d, end); !st) return std::fprintf(stderr, "daily: %s\n", st.error().message.c_str()), 1;
  std::printf("%d turns and %d daily rows written in %.1f s\n", rows, kDays * kUsers * 2, ms_since(t) / 1000);
  const int64_t deep = rows / 2;  // half way back in the history
  const std::string from = time::format_rfc3339(end - std::chrono::hours(24 * 200)).substr(0, 10);
  const std::string to = time::format_rfc3339(end - std::chrono::hours(24 * 170)).substr(0, 10);
  plan(**d, "page", "SELECT id FROM ai_turns WHERE id < 500000 ORDER BY id DESC LIMIT 51");
  plan(**d, "page by user", "SELECT id FROM ai_turns WHERE user_id = 'bu7' AND id < 500000 ORDER BY id DESC LIMIT 51");
  plan(**d, "page by dates", "SELECT id FROM ai_turns WHERE +created_at >= '" + from + "' AND +created_at < '" + to +
                                 "' AND id < 500000 ORDER BY id DESC LIMIT 51");
  d->reset();

  testutil::ProcessOptions po;
  po.cwd = srv.dir();
  po.env = testutil::base_env();
  po.env["PORT"] = "0";
  auto p = testutil::Process::start(po);
  if (!p || !(*p)->wait_for("server listening", 60s)) return 1;
  int port = testutil::TestServer::parse_listening_port((*p)->out() + (*p)->err());
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/admin/ai-usage/";
  auto get = [&](const std::string& q) {
    return testutil::http_do({.method = "GET", .url = base + q, .headers = testutil::client_headers(owner.ip, owner.token)});
  };
  const std::string before = "&before_id=" + std::to_string(deep);
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"turns, unfiltered", "turns?limit=50" + before},
      {"turns, by user", "turns?user_id=bu7" + before},
      {"turns, by date range", "turns?from=" + from + "&to=" + to + "&before_id=" + std::to_string(int64_t(rows) * 180 / 365)},
      {"date range, 1st page", "turns?from=" + from + "&to=" + to},
      {"summary, one year", "summary"}};
  for (const auto& [label, q] : kinds) {
    // A few requests first: the server has just started and its page cache is empty.
    for (int i = 0; i < 10; ++i) (void)get(q);
    std::vector<double> lat;
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clock::now();
      auto h = get(q);
      lat.push_back(ms_since(t0));
      if (!h || h->status != 200) return std::fprintf(stderr, "%s failed: %d\n", label.c_str(), h ? h->status : 0), 1;
    }
    std::sort(lat.begin(), lat.end());
    std::printf("%-22s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", label.c_str(), lat[100], lat[197], lat[199]);
  }
  {
    // The summary right after a write to the daily table (from another connection, as a
    // tool would): nothing kept from before can answer, the year is read again.
    auto w = db::Db::open((srv.data_dir() / "qiro.db").string());
    if (!w) return 1;
    (void)(*w)->exec_script("PRAGMA busy_timeout = 5000;");
    std::vector<double> lat;
    const double cpu0 = cpuMsOf((*p)->pid());
    for (int i = 0; i < 50; ++i) {
      if (auto e = (*w)->exec("UPDATE ai_usage_dailies SET turns = turns + 1 WHERE rowid = 1"); !e)
        return std::fprintf(stderr, "write: %s\n", e.error().message.c_str()), 1;
      auto t0 = Clock::now();
      auto h = get("summary");
      lat.push_back(ms_since(t0));
      if (!h || h->status != 200) return std::fprintf(stderr, "summary failed\n"), 1;
    }
    std::sort(lat.begin(), lat.end());
    std::printf("%-22s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (server CPU %.1f ms per request)\n",
                "summary, after a write", lat[25], lat[48], lat[49], (cpuMsOf((*p)->pid()) - cpu0) / 50);
  }
  auto [rss0, hwm0] = memoryOf((*p)->pid());
  std::vector<double> lat;
  size_t bytes = 0;
  long one = 0;
  for (int i = 0; i < 10; ++i) {
    auto t0 = Clock::now();
    auto h = get("export");
    lat.push_back(ms_since(t0));
    if (!h || h->status != 200) return std::fprintf(stderr, "export failed\n"), 1;
    bytes = h->body.size();
    if (i == 0) one = memoryOf((*p)->pid()).second - rss0;  // the first export alone
  }
  auto [rss1, hwm1] = memoryOf((*p)->pid());
  std::sort(lat.begin(), lat.end());
  std::printf("export 10,000 rows     p50 %7.2f ms  max %7.2f ms  (%zu bytes)\n", lat[5], lat[9], bytes);
  std::printf("server memory: one export +%ld KiB (peak over the RSS before); after ten (pool threads keep their "
              "heaps): RSS %ld -> %ld KiB, peak %ld -> %ld KiB\n",
              one, rss0, rss1, hwm0, hwm1);
  return 0;
}
