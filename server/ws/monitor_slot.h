#pragma once
// Shared by monitor.cpp and monitor_record.cpp: the ring's per-slot spin lock and the
// generation of subscriber lists that lets a recording thread keep its own copy.
#include <atomic>
#include <cstdint>
#include <thread>

namespace qirova::ws {

inline void lockSlot(const std::atomic_flag& f) {
  auto& flag = const_cast<std::atomic_flag&>(f);
  while (flag.test_and_set(std::memory_order_acquire))
    while (flag.test(std::memory_order_relaxed)) std::this_thread::yield();
}
inline void unlockSlot(const std::atomic_flag& f) { const_cast<std::atomic_flag&>(f).clear(std::memory_order_release); }

// Process-wide; moves on after every change of any monitor's subscriber list and when
// a monitor is made. A thread's cached list is valid while it is unchanged.
inline std::atomic<uint64_t>& MonitorListGeneration() {
  static std::atomic<uint64_t> gen{1};
  return gen;
}
inline void BumpMonitorListGeneration() { MonitorListGeneration().fetch_add(1, std::memory_order_acq_rel); }

}  // namespace qirova::ws
