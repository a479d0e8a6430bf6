#pragma once
// Shared by monitor.cpp and monitor_record.cpp: the generation of subscriber lists
// that lets a recording thread keep its own copy.
#include <atomic>
#include <cstdint>

namespace qirova::ws {

// Process-wide; moves on after every change of any monitor's subscriber list and when
// a monitor is made. A thread's cached list is valid while it is unchanged.
inline std::atomic<uint64_t>& MonitorListGeneration() {
  static std::atomic<uint64_t> gen{1};
  return gen;
}
inline void BumpMonitorListGeneration() { MonitorListGeneration().fetch_add(1, std::memory_order_acq_rel); }

}  // namespace qirova::ws
