// make bench-monitor: the cost of Monitor::Record on the gateway's paths, from 1 to 8
// threads, with no subscriber and with one that drains its queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "ws/monitor.h"

namespace {
using namespace qirova::ws;

Monitor* g_monitor = nullptr;
std::shared_ptr<MonitorQueue> g_queue;
std::atomic<bool> g_drain{false};
std::thread g_drainer;

void setup(bool subscriber) {
  g_monitor = new Monitor();
  if (!subscriber) return;
  g_queue = g_monitor->Subscribe("bench-1", [] {});
  g_drain = true;
  g_drainer = std::thread([] {
    std::vector<MonitorEntry> got;
    while (g_drain.load()) {
      got.clear();
      g_queue->drain(got);
      std::this_thread::yield();
    }
  });
}

void teardown() {
  g_drain = false;
  if (g_drainer.joinable()) g_drainer.join();
  g_queue.reset();
  delete g_monitor;
  g_monitor = nullptr;
}

void BM_Record(benchmark::State& state, bool subscriber) {
  if (state.thread_index() == 0) setup(subscriber);
  // Each thread stands for one session (its own identity); frames differ per session as well.
  auto who = std::make_shared<const MonitorIdentity>(
      MonitorIdentity{"session-" + std::to_string(state.thread_index()), "user-id", "name"});
  auto frame = std::make_shared<const std::string>("{\"v\":1,\"op\":\"MSG_NEW\",\"d\":{\"content\":\"hello\"}}");
  for (auto _ : state) g_monitor->Record(false, who, frame);
  if (state.thread_index() == 0) teardown();
}

BENCHMARK_CAPTURE(BM_Record, no_subscriber, false)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Record, one_subscriber, true)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
