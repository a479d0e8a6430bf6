// Message inserts through the writer from several producer threads: inserts per
// second and the enqueue-to-reply latency percentiles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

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
  g_worker = std::make_unique<DBWorker>(*g_db->db);
  g_worker->Start();
  g_latencies_us.clear();
}

void Teardown(const benchmark::State& st) {
  if (st.thread_index() != 0) return;
  g_worker.reset();
  g_db.reset();
}

void BM_InsertThroughWriter(benchmark::State& state) {
  std::vector<double> lat;
  lat.reserve(1 << 16);
  std::string author = "author-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    db::Message m;
    m.target_type = "channel";
    m.target_id = "channel-" + std::to_string(state.thread_index() % 4);
    m.author_id = author;
    m.client_msg_id = std::to_string(g_seq.fetch_add(1));
    m.content = "benchmark message with a little text in it";
    auto t0 = std::chrono::steady_clock::now();
    auto r = g_worker->InsertMessage(std::move(m), {});
    auto t1 = std::chrono::steady_clock::now();
    if (r.err || !r.is_new) state.SkipWithError("insert failed");
    lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  {
    std::lock_guard lk(g_lat_mu);
    g_latencies_us.insert(g_latencies_us.end(), lat.begin(), lat.end());
  }
  // The last thread to finish reports the percentiles over all producers.
  static std::atomic<int> done{0};
  if (++done == state.threads()) {
    done = 0;
    std::lock_guard lk(g_lat_mu);
    auto& v = g_latencies_us;
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = v.empty() ? 0.0 : v.back();
  }
}

}  // namespace

BENCHMARK(BM_InsertThroughWriter)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(3.0)
    ->Setup(Setup)
    ->Teardown(Teardown);

BENCHMARK_MAIN();
