// Monitor::Record alone in its file, so a benchmark build can link a version that
// returns at once (bench/monitor_record_off.cpp) and measure what recording costs.
#include "ws/monitor.h"
#include "ws/monitor_slot.h"

namespace qirova::ws {

void Monitor::Record(bool in, std::shared_ptr<const MonitorIdentity> who, Frame bytes) {
  const uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
  MonitorEntry e{time::now(), in, std::move(who), std::move(bytes), seq};
  if (sub_count_.load(std::memory_order_relaxed) > 0) {
    // Each recording thread keeps its own reference to the subscriber list while the
    // list is unchanged, so a record touches no shared reference count or lock.
    struct Cached {
      const Monitor* owner = nullptr;
      uint64_t gen = 0;
      std::shared_ptr<const SubList> list;
    };
    thread_local Cached c;
    const uint64_t gen = MonitorListGeneration().load(std::memory_order_acquire);
    if (c.owner != this || c.gen != gen) {
      c.list = subs_.load(std::memory_order_acquire);
      c.owner = this;
      c.gen = gen;
    }
    for (const auto& [_, q] : *c.list) (void)q->offer(e);
  }
  Slot& s = (*ring_)[seq % kSize];
  MonitorEntry old;
  lockSlot(s.busy);
  if (s.e.seq <= seq || !s.e.bytes) {  // a slower writer of an older lap never overwrites a newer entry
    old = std::move(s.e);
    s.e = std::move(e);
  }
  unlockSlot(s.busy);
  // `old` (and the frame it may hold last) is released here, outside the slot lock.
}

}  // namespace qirova::ws
