// Message inserts through the writer from several producer threads: inserts per
// second and the enqueue-to-reply latency percentiles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "common/timeutil.h"
#include "db/record.h"
#include "db/schema.h"
#include "worker/db_worker.h"
#include "worker/test_fixture.h"

using namespace qirova;
using namespace qirova::worker;

namespace {

std::unique_ptr<fixture::TempDb> g_db;
std::unique_ptr<DBWorker> g_worker;
std::atomic<int64_t> g_seq{0};
std::mutex g_lat_mu;
std::vector<double> g_latencies_us;

void Setup(const benchmark::State& st) {
  if (st.thread_index() != 0) return;
  g_db = fixture::open_temp_db("writer-bench");
  if (const char* pragma = std::getenv("BENCH_PRAGMA")) (void)g_db->db->exec(pragma);  // diagnostics
  g_worker = std::make_unique<DBWorker>(*g_db->db);
  g_worker->Start();
  g_latencies_us.clear();
}

void Teardown(const benchmark::State& st) {
  if (st.thread_index() != 0) return;
  g_worker.reset();
  g_db.reset();
}

db::Message bench_message(int thread) {
  db::Message m;
  m.target_type = "channel";
  m.target_id = "channel-" + std::to_string(thread % 4);
  m.author_id = "author-" + std::to_string(thread);
  m.client_msg_id = std::to_string(g_seq.fetch_add(1));
  m.content = "benchmark message with a little text in it";
  return m;
}

// The last thread to finish reports the percentiles over all producers.
void report(benchmark::State& state, const std::vector<double>& lat) {
  static std::atomic<int> done{0};
  std::lock_guard lk(g_lat_mu);
  g_latencies_us.insert(g_latencies_us.end(), lat.begin(), lat.end());
  if (++done != state.threads()) return;
  done = 0;
  auto& v = g_latencies_us;
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = v.empty() ? 0.0 : v.back();
  state.counters["batch"] = double(g_worker->served()) / double(std::max<uint64_t>(1, g_worker->batches()));
}

// Each producer keeps `window` inserts in flight (range(0)): 1 is a caller that
// waits for each reply, like one gateway session; more stand for several
// sessions served by the same thread. Latency is from the enqueue to the reply.
void BM_InsertThroughWriter(benchmark::State& state) {
  const size_t window = static_cast<size_t>(state.range(0));
  std::vector<double> lat;
  lat.reserve(1 << 16);
  struct InFlight {
    std::chrono::steady_clock::time_point t0;
    std::shared_ptr<Reply<InsertMessageResult>> reply;
  };
  std::deque<InFlight> inflight;
  auto finish_oldest = [&] {
    auto r = inflight.front().reply->take();
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - inflight.front().t0)
                      .count());
    if (r.err || !r.is_new) state.SkipWithError("insert failed");
    inflight.pop_front();
  };
  for (auto _ : state) {
    if (inflight.size() >= window) finish_oldest();
    auto reply = std::make_shared<Reply<InsertMessageResult>>();
    inflight.push_back({std::chrono::steady_clock::now(), reply});
    g_worker->Submit(InsertMessageRequest{bench_message(state.thread_index()), {}, "", reply});
  }
  while (!inflight.empty()) finish_oldest();
  state.SetItemsProcessed(state.iterations());
  report(state, lat);
}


// The reference for the writer: one thread inserting the same rows straight through
// SQLite, `range(0)` rows per transaction, the statement prepared once.
void BM_PlainSQLiteLoop(benchmark::State& state) {
  auto tmp = fixture::open_temp_db("plain-loop");
  if (!tmp) return state.SkipWithError("fixture");
  const std::string path = (tmp->dir / "t.db").string();
  tmp->db.reset();
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return state.SkipWithError("open");
  sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", nullptr, nullptr,
               nullptr);
  const std::string sql = "INSERT " + db::Message::table().insert_sql_noid;
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v3(raw, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &ins, nullptr) != SQLITE_OK)
    return state.SkipWithError(sqlite3_errmsg(raw));
  const int batch = int(state.range(0));
  const std::string now = db::time_text(time::now());
  int64_t seq = 0;
  int in_batch = 0;
  std::vector<double> lat;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (in_batch == 0) {
      sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
      t0 = std::chrono::steady_clock::now();
    }
    // The writer's column order: every column but the id, absent ones NULL.
    const std::string author = "author-" + std::to_string(seq % 8), client = std::to_string(++seq);
    int col = 1;
    for (const auto& c : db::Message::table().columns) {
      if (c.name == "id") continue;
      if (c.name == "target_type") sqlite3_bind_text(ins, col, "channel", -1, SQLITE_STATIC);
      else if (c.name == "target_id") sqlite3_bind_text(ins, col, "channel-0", -1, SQLITE_STATIC);
      else if (c.name == "author_id") sqlite3_bind_text(ins, col, author.c_str(), -1, SQLITE_TRANSIENT);
      else if (c.name == "client_msg_id") sqlite3_bind_text(ins, col, client.c_str(), -1, SQLITE_TRANSIENT);
      else if (c.name == "content")
        sqlite3_bind_text(ins, col, "benchmark message with a little text in it", -1, SQLITE_STATIC);
      else if (c.name == "created_at") sqlite3_bind_text(ins, col, now.c_str(), -1, SQLITE_STATIC);
      else if (c.name == "is_spoiler" || c.name == "is_pinned") sqlite3_bind_int(ins, col, 0);
      else sqlite3_bind_null(ins, col);
      ++col;
    }
    if (sqlite3_step(ins) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(raw));
    sqlite3_reset(ins);
    if (++in_batch == batch) {
      sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
      lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      in_batch = 0;
    }
  }
  if (in_batch > 0) sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(ins);
  sqlite3_close(raw);
  std::sort(lat.begin(), lat.end());
  state.counters["batch_p99_us"] = lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(0.99 * double(lat.size())))];
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_InsertThroughWriter)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(3.0)
    ->Setup(Setup)
    ->Teardown(Teardown);

// Batches of the sizes the writer forms for 8 producers with windows 1, 4 and 16.
BENCHMARK(BM_PlainSQLiteLoop)->Arg(8)->Arg(32)->Arg(128)->UseRealTime()->MinTime(3.0);

BENCHMARK_MAIN();
