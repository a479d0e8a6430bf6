/*
 * Counts the CPUs the calling thread's affinity mask allows.
 */
#include <sched.h>

#include <algorithm>
#include <thread>

#include "net/server.h"

namespace qirova::net {

size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return size_t(n);
  }
  // hardware_concurrency() may return 0, so one is the floor.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace qirova::net
