// Monitor::Record and Monitor::RecordWritten alone in their file, so a benchmark build
// can link versions that return at once (bench/monitor_record_off.cpp) and measure what
// recording costs.
#include "ws/monitor.h"
#include "ws/monitor_slot.h"

namespace qirova::ws {

namespace {
constexpr std::string_view kPong = "{\"v\":1,\"op\":\"PONG\"";
bool isPong(const Frame& f) { return std::string_view(*f).starts_with(kPong); }
}  // namespace

// Each recording thread keeps its own reference to the subscriber list while the list
// is unchanged, so a record touches no shared reference count or lock.
const Monitor::SubList& Monitor::subscribersForThisThread() const {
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
  return *c.list;
}

void Monitor::store(MonitorEntry&& e) {
  Slot& s = (*ring_)[e.seq % kSize];
  MonitorEntry old;
  lockSlot(s.busy);
  if (s.e.seq <= e.seq || !s.e.bytes) {  // a slower writer of an older lap never overwrites a newer entry
    old = std::move(s.e);
    s.e = std::move(e);
  }
  unlockSlot(s.busy);
  // `old` (and the frame it may hold last) is released here, outside the slot lock.
}

void Monitor::Record(bool in, std::shared_ptr<const MonitorIdentity> who, Frame bytes) {
  const uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
  MonitorEntry e{time::now(), in, std::move(who), std::move(bytes), seq};
  if (sub_count_.load(std::memory_order_relaxed) > 0)
    for (const auto& [_, q] : subscribersForThisThread()) (void)q->offer(e);
  store(std::move(e));
}

void Monitor::RecordWritten(const std::shared_ptr<const MonitorIdentity>& who, std::span<const Frame> frames) {
  size_t n = 0;
  for (const auto& f : frames) n += !isPong(f);
  if (n == 0) return;
  // One claim of consecutive numbers and one clock read for the whole write: the
  // entries land in adjacent slots, and threads contend once per write, not per frame.
  uint64_t seq = seq_.fetch_add(n, std::memory_order_relaxed);
  const auto ts = time::now();
  const bool offer = sub_count_.load(std::memory_order_relaxed) > 0;
  for (const auto& f : frames) {
    if (isPong(f)) continue;
    MonitorEntry e{ts, false, who, f, seq++};
    if (offer)
      for (const auto& [_, q] : subscribersForThisThread()) (void)q->offer(e);
    store(std::move(e));
  }
}

}  // namespace qirova::ws
