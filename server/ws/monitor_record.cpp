// Monitor::Record and Monitor::RecordWritten alone in their file, so a benchmark build
// can link versions that return at once (bench/monitor_record_off.cpp) and measure what
// recording costs.
#include "ws/monitor.h"
#include "ws/monitor_shard.h"
#include "ws/monitor_generation.h"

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

Monitor::Shard& Monitor::shardForThisThread() {
  struct Cached {
    uint64_t monitor = 0;
    Shard* shard = nullptr;
  };
  thread_local Cached c;
  if (c.monitor == id_) return *c.shard;
  std::lock_guard lk(shards_mu_);
  Shard*& s = shard_of_[std::this_thread::get_id()];
  if (!s) s = shards_.emplace_back(std::make_unique<Shard>(held_bytes_)).get();
  c = Cached{id_, s};
  return *s;
}

void Monitor::Record(bool in, std::shared_ptr<const MonitorIdentity> who, Frame bytes) {
  const uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
  const auto ts = time::now();
  if (sub_count_.load(std::memory_order_relaxed) > 0) {
    const MonitorEntry e{ts, in, who, bytes, seq};
    for (const auto& [_, q] : subscribersForThisThread()) (void)q->offer(e);
  }
  Shard& sh = shardForThisThread();
  {
    std::lock_guard lk(sh.mu);
    sh.store(ts, in, who, bytes, seq);
    sh.flush();
    if (const uint64_t c = cutoff(seq + 1)) sh.release_before(c);
  }
  sweepIfDue(seq, seq + 1);
}

void Monitor::RecordWritten(const std::shared_ptr<const MonitorIdentity>& who, std::span<const Frame> frames) {
  size_t n = 0;
  for (const auto& f : frames) n += !isPong(f);
  if (n == 0) return;
  // One claim of consecutive numbers and one clock read for the whole write.
  const uint64_t first = seq_.fetch_add(n, std::memory_order_relaxed);
  const auto ts = time::now();
  if (sub_count_.load(std::memory_order_relaxed) > 0) {
    uint64_t seq = first;
    for (const auto& f : frames) {
      if (isPong(f)) continue;
      const MonitorEntry e{ts, false, who, f, seq++};
      for (const auto& [_, q] : subscribersForThisThread()) (void)q->offer(e);
    }
  }
  Shard& sh = shardForThisThread();
  {
    std::lock_guard lk(sh.mu);
    uint64_t seq = first;
    for (const auto& f : frames)
      if (!isPong(f)) sh.store(ts, false, who, f, seq++);
    sh.flush();
    if (const uint64_t c = cutoff(seq)) sh.release_before(c);
  }
  sweepIfDue(first, first + n);
}

}  // namespace qirova::ws
