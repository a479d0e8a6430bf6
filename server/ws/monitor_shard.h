#pragma once
// One recording thread's part of the monitor ring (monitor.cpp, monitor_record.cpp).
//
// A gateway fan-out writes one frame to many sessions, and the I/O threads record
// every copy. Holding a reference per entry would make every thread touch the one
// shared reference count of that frame for each delivery. Instead an entry names its
// frame (and its session's identity) by a slot of a keep ring, which takes a new
// reference only when the value differs from the one before: the entries of one
// fan-out on one thread share a single reference.
//
// Every entry in `ring` still has its values in the keep rings: each takes at most
// one slot per entry, and both are as long as the ring.
//
// Only the last kSize entries of the whole monitor can ever be read, so an entry older
// than that lets go of its references (`release_before`): the frames held stay near
// kSize in all, however many threads record, instead of kSize per thread (a thread
// that wrote a burst of large frames and then fell quiet would keep them all).
#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "ws/monitor.h"

namespace qirova::ws {

template <class T>
struct KeepRing {
  std::array<std::shared_ptr<const T>, Monitor::kSize> items;
  uint64_t pushed = 0;

  uint32_t keep(const std::shared_ptr<const T>& p) {
    // The newest slot holds a reference to it, so an equal address is the same value.
    if (pushed == 0 || items[(pushed - 1) % Monitor::kSize].get() != p.get()) items[pushed++ % Monitor::kSize] = p;
    return uint32_t((pushed - 1) % Monitor::kSize);
  }
};

struct Monitor::Shard {
  struct Entry {
    time::TimePoint ts{};
    uint64_t seq = 0;
    uint32_t frame = 0, who = 0;
    bool in = false;
  };
  explicit Shard(std::atomic<int64_t>& held) : held_bytes(held) {}
  std::mutex mu;  // the recording thread, and Recent
  std::atomic<int64_t>& held_bytes;  // the monitor's: the bytes of every part's frames
  std::array<Entry, kSize> ring;
  uint64_t stored = 0;
  uint64_t released = 0;  // entries below this index hold no references
  KeepRing<std::string> frames;
  KeepRing<MonitorIdentity> whos;

  // Under mu.
  void store(time::TimePoint ts, bool in, const std::shared_ptr<const MonitorIdentity>& who, const Frame& f,
             uint64_t seq) {
    // A new slot may still hold an old frame that nothing released (overwritten meanwhile).
    if (frames.pushed == 0 || frames.items[(frames.pushed - 1) % kSize].get() != f.get())
      pending += size_of(f) - size_of(frames.items[frames.pushed % kSize]);
    ring[stored++ % kSize] = Entry{ts, seq, frames.keep(f), whos.keep(who), in};
  }
  static int64_t size_of(const Frame& f) { return f ? int64_t(f->size()) : 0; }
  // Under mu: hands what this part took and let go since the last time to the monitor's
  // count, once per record call (one change of the shared count, not one per frame).
  void flush() {
    if (pending != 0) held_bytes.fetch_add(std::exchange(pending, 0), std::memory_order_relaxed);
  }
  int64_t pending = 0;  // under mu
  // Under mu: drops the references of entries numbered below `cutoff`. Entries are
  // stored in increasing number, and a slot is shared only by consecutive entries, so
  // a slot is free once the entry after it names another one.
  void release_before(uint64_t cutoff) {
    if (stored - released > kSize) released = stored - kSize;  // overwritten meanwhile
    while (released < stored && ring[released % kSize].seq < cutoff) {
      const Entry& e = ring[released % kSize];
      const Entry* next = released + 1 < stored ? &ring[(released + 1) % kSize] : nullptr;
      if (!next || next->frame != e.frame) {
        pending -= size_of(frames.items[e.frame]);
        frames.items[e.frame].reset();
      }
      if (!next || next->who != e.who) whos.items[e.who].reset();
      ++released;
    }
    flush();
  }
  // Under mu: the entries numbered from `from` up to (not including) `end`.
  void collect(uint64_t from, uint64_t end, std::vector<MonitorEntry>& out) const {
    const uint64_t held = std::min<uint64_t>(stored, kSize);
    for (uint64_t k = stored - held; k < stored; ++k) {
      const Entry& e = ring[k % kSize];
      const Frame& bytes = frames.items[e.frame];
      if (e.seq < from || e.seq >= end || !bytes) continue;
      out.push_back(MonitorEntry{e.ts, e.in, whos.items[e.who], bytes, e.seq});
    }
  }
};

}  // namespace qirova::ws
