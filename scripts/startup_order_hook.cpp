// Linked into the instrumented server that scripts/startup-order.sh builds (compiled with
// -finstrument-functions): notes the first call of every function with its time, and writes
// them, after the process's memory map, to $ORDER_OUT when the process ends.
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define NO_HOOK __attribute__((no_instrument_function))

namespace {
constexpr size_t kSeenSlots = size_t(1) << 20;  // open addressing; a start calls some 20,000 functions
constexpr size_t kMaxCalls = size_t(1) << 18;
std::atomic<uintptr_t> seen[kSeenSlots];
uintptr_t first_fn[kMaxCalls];
uint64_t first_at[kMaxCalls];
std::atomic<size_t> calls{0};

NO_HOOK uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// True the first time `fn` is seen.
NO_HOOK bool first_time(uintptr_t fn) {
  size_t h = size_t(((fn >> 2) * 0x9E3779B97F4A7C15ull) >> 44) & (kSeenSlots - 1);
  for (;;) {
    uintptr_t cur = seen[h].load(std::memory_order_relaxed);
    if (cur == fn) return false;
    if (cur == 0) {
      if (seen[h].compare_exchange_strong(cur, fn)) return true;
      if (cur == fn) return false;
      continue;
    }
    h = (h + 1) & (kSeenSlots - 1);
  }
}
}  // namespace

extern "C" NO_HOOK void __cyg_profile_func_enter(void* fn, void*) {
  if (!first_time(uintptr_t(fn))) return;
  size_t i = calls.fetch_add(1, std::memory_order_relaxed);
  if (i >= kMaxCalls) return;
  first_fn[i] = uintptr_t(fn);
  first_at[i] = now_ns();
}

extern "C" NO_HOOK void __cyg_profile_func_exit(void*, void*) {}

namespace {
NO_HOOK __attribute__((destructor)) void write_calls() {
  const char* path = std::getenv("ORDER_OUT");
  if (!path) return;
  FILE* out = std::fopen(path, "w");
  if (!out) return;
  if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
    char line[1024];
    while (std::fgets(line, sizeof line, maps)) std::fprintf(out, "MAP %s", line);
    std::fclose(maps);
  }
  size_t n = calls.load();
  if (n > kMaxCalls) n = kMaxCalls;
  for (size_t i = 0; i < n; ++i) std::fprintf(out, "%lx %llu\n", (unsigned long)first_fn[i], (unsigned long long)first_at[i]);
  std::fclose(out);
}
}  // namespace
