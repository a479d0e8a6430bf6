// Message inserts through the writer from several producer threads: inserts per
// second and the enqueue-to-reply latency percentiles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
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
uint64_t g_writer_cpu0_ns = 0;
// Rows per transaction the writer achieved for each producer window, so the plain
// loop can run the very same batch size right after it.
std::map<int64_t, double> g_batch_for_window;

constexpr int kProducers = 8;

// Nanoseconds the named thread of this process has spent on a CPU (0 if not found).
uint64_t thread_cpu_ns(const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(e.path() / "schedstat");
    uint64_t ns = 0;
    stat >> ns;
    return ns;
  }
  return 0;
}

void Setup(const benchmark::State& st) {
  if (st.thread_index() != 0) return;
  g_db = fixture::open_temp_db("writer-bench");
  if (const char* pragma = std::getenv("BENCH_PRAGMA")) (void)g_db->db->exec(pragma);  // diagnostics
  g_worker = std::make_unique<DBWorker>(*g_db->db);
  g_worker->Start();
  g_latencies_us.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the thread has its name
  g_writer_cpu0_ns = thread_cpu_ns("db-writer");
}

void Teardown(const benchmark::State& st) {
  if (st.thread_index() != 0) return;
  g_worker.reset();
  g_db.reset();
}

// Row n of the stream every producer shares: producer n % 8 writes to one of four
// channels under its own author; the plain loop writes exactly these rows.
db::Message bench_message(int producer, int64_t n) {
  db::Message m;
  m.target_type = "channel";
  m.target_id = "channel-" + std::to_string(producer % 4);
  m.author_id = "author-" + std::to_string(producer);
  m.client_msg_id = std::to_string(n);
  m.content = "benchmark message with a little text in it";
  return m;
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size())))];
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
  state.counters["p50_us"] = percentile(v, 0.50);
  state.counters["p99_us"] = percentile(v, 0.99);
  state.counters["max_us"] = v.empty() ? 0.0 : v.back();
  const double served = double(g_worker->served());
  const double rows_per_txn = served / double(std::max<uint64_t>(1, g_worker->batches()));
  state.counters["rows_per_txn"] = rows_per_txn;
  g_batch_for_window[state.range(0)] = rows_per_txn;
  // CPU the writer thread spent per request: unlike the rate, barely moved by
  // other work on the machine.
  state.counters["writer_cpu_us"] = double(thread_cpu_ns("db-writer") - g_writer_cpu0_ns) / 1000.0 / served;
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
    g_worker->Submit(InsertMessageRequest{bench_message(state.thread_index(), g_seq.fetch_add(1)), {}, "", reply});
  }
  while (!inflight.empty()) finish_oldest();
  state.SetItemsProcessed(state.iterations());
  report(state, lat);
}

// Binds one message in the writer's column order (every column but the id). The
// columns no producer varies take the values the writer would store for them,
// read once through the table descriptor, so both paths write identical rows.
class MessageBinder {
 public:
  MessageBinder() {
    db::Message sample = bench_message(0, 0);
    for (const auto& c : db::Message::table().columns) {
      if (c.has(db::kAutoId)) continue;
      fixed_.push_back(c.default_sql && c.is_zero(&sample) ? c.default_value : c.get(&sample));
      names_.push_back(c.name);
    }
  }
  bool bind(sqlite3_stmt* ins, const db::Message& m, const std::string& now) const {
    for (size_t i = 0; i < names_.size(); ++i) {
      const int col = int(i) + 1;
      const std::string& n = names_[i];
      int rc;
      if (n == "target_id") rc = sqlite3_bind_text(ins, col, m.target_id.c_str(), -1, SQLITE_STATIC);
      else if (n == "author_id") rc = sqlite3_bind_text(ins, col, m.author_id.c_str(), -1, SQLITE_STATIC);
      else if (n == "client_msg_id") rc = sqlite3_bind_text(ins, col, m.client_msg_id.c_str(), -1, SQLITE_STATIC);
      else if (n == "created_at") rc = sqlite3_bind_text(ins, col, now.c_str(), -1, SQLITE_STATIC);
      else if (auto* t = std::get_if<std::string>(&fixed_[i]))
        rc = sqlite3_bind_text(ins, col, t->c_str(), int(t->size()), SQLITE_STATIC);
      else if (auto* v = std::get_if<int64_t>(&fixed_[i])) rc = sqlite3_bind_int64(ins, col, *v);
      else rc = sqlite3_bind_null(ins, col);
      if (rc != SQLITE_OK) return false;
    }
    return true;
  }

 private:
  std::vector<db::Value> fixed_;
  std::vector<std::string> names_;
};

// The reference for the writer: one thread inserting the same rows straight through
// SQLite on a connection set up like the server's (same pragmas, same indexes), the
// statement prepared once. range(0) names the producer window whose achieved rows
// per transaction it uses, so both run the same batches.
void BM_PlainSQLiteLoop(benchmark::State& state) {
  auto tmp = fixture::open_temp_db("plain-loop");
  if (!tmp) return state.SkipWithError("fixture");
  sqlite3* raw = tmp->db->raw();
  const std::string sql = "INSERT " + db::Message::table().insert_sql_noid;
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v3(raw, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &ins, nullptr) != SQLITE_OK)
    return state.SkipWithError(sqlite3_errmsg(raw));
  static const std::map<int64_t, double> kDefaultBatch = {{1, 3}, {4, 10}, {8, 40}, {16, 80}};
  auto it = g_batch_for_window.find(state.range(0));
  // A fractional mean (1.7 rows) is met by committing whenever the rows written reach
  // the next multiple of it, so the transactions average exactly that size.
  const double batch = std::max(1.0, it != g_batch_for_window.end() ? it->second : kDefaultBatch.at(state.range(0)));
  const MessageBinder binder;
  int64_t seq = 0;
  double next_commit = batch;
  bool open = false;
  int64_t txns = 0;
  for (auto _ : state) {
    if (!open) open = sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    const db::Message m = bench_message(int(seq % kProducers), seq);
    ++seq;
    const std::string now = db::time_text(time::now());  // every row has its own time, as through the writer
    if (!binder.bind(ins, m, now) || sqlite3_step(ins) != SQLITE_DONE) {
      sqlite3_finalize(ins);
      return state.SkipWithError(sqlite3_errmsg(raw));
    }
    sqlite3_reset(ins);
    if (double(seq) + 1e-9 >= next_commit) {
      sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
      open = false;
      ++txns;
      while (next_commit <= double(seq) + 1e-9) next_commit += batch;
    }
  }
  if (open) {
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    ++txns;
  }
  sqlite3_finalize(ins);
  state.counters["rows_per_txn"] = double(seq) / double(std::max<int64_t>(1, txns));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_InsertThroughWriter)
    ->ArgName("window")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Threads(kProducers)
    ->UseRealTime()
    ->MinTime(3.0)
    ->Setup(Setup)
    ->Teardown(Teardown);

// The rows per transaction the writer achieved for each window (run after it).
BENCHMARK(BM_PlainSQLiteLoop)->ArgName("window")->Arg(1)->Arg(4)->Arg(8)->Arg(16)->UseRealTime()->MinTime(3.0);

BENCHMARK_MAIN();
