#pragma once
// The traffic monitor's ring: the last 1000 gateway frames with live subscribers.
// Recording is cheap and never waits on another recording thread: an entry is
// numbered with one atomic increment and kept in the recording thread's own part of
// the ring (monitor_shard.h), which refers to the frame's shared bytes (nothing is
// decoded until a monitor client reads it); Recent merges the parts by number.
// Offers to a full subscriber queue drop the entry without taking a lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/timeutil.h"
#include "ws/envelope.h"

namespace qirova::ws {

// Who a session is, made once per session so that an entry holds one reference.
struct MonitorIdentity {
  std::string sid, uid, uname;
};

struct MonitorEntry {
  time::TimePoint ts{};
  bool in = false;
  std::shared_ptr<const MonitorIdentity> who;
  Frame bytes;  // the whole frame as received or written
  uint64_t seq = 0;
};

// The entry object in its field order (ts, dir, sid, uid, uname, op, d, size); the
// payload goes out as it travelled.
std::string MonitorEntryJSON(const MonitorEntry& e);

// A bounded single-consumer queue of entries: offers never lock or wait.
class MonitorQueue {
 public:
  static constexpr size_t kCapacity = 256;
  explicit MonitorQueue(std::function<void()> on_ready) : on_ready_(std::move(on_ready)) {}
  // False when full or closed (the entry is lost for this subscriber).
  bool offer(const MonitorEntry& e);
  // Moves every waiting entry into `out`. Afterwards the next offer calls on_ready.
  void drain(std::vector<MonitorEntry>& out);
  void close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }

 private:
  struct Slot {
    std::atomic<uint64_t> turn{0};
    MonitorEntry e;
  };
  std::array<Slot, kCapacity> slots_;
  std::atomic<uint64_t> head_{0};  // next to claim (producers)
  uint64_t tail_ = 0;              // next to read (the consumer)
  std::atomic<bool> closed_{false}, waiting_{true};
  std::function<void()> on_ready_;
};

struct MonitorStats {
  int64_t buffer_size = 0, entries_count = 0, subscriber_count = 0;
};

class Monitor {
 public:
  static constexpr size_t kSize = 1000;
  // The frames the ring holds are bounded in bytes too: a storm of sessions fills it with
  // their largest frames (READY, the channel histories), which would otherwise stay there,
  // a thousand of them, until ordinary traffic pushed them out. Past kMaxBytes the ring
  // keeps only the newer half of what it has; it grows back to kSize entries as smaller
  // frames come.
  static constexpr int64_t kMaxBytes = int64_t(4) << 20;
  Monitor();
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void Record(bool in, std::shared_ptr<const MonitorIdentity> who, Frame bytes);
  // One write's frames, OUT, in order (PONG answers are not recorded).
  void RecordWritten(const std::shared_ptr<const MonitorIdentity>& who, std::span<const Frame> frames);
  // The last min(n, count) entries, oldest first.
  std::vector<MonitorEntry> Recent(size_t n) const;
  // Null when the id is taken.
  std::shared_ptr<MonitorQueue> Subscribe(const std::string& id, std::function<void()> on_ready);
  void Unsubscribe(const std::string& id);
  MonitorStats Stats() const;

 private:
  struct Shard;  // one recording thread's part of the ring
  using SubList = std::vector<std::pair<std::string, std::shared_ptr<MonitorQueue>>>;
  const SubList& subscribersForThisThread() const;
  Shard& shardForThisThread();
  // Every kSweepEvery entries a recording thread drops the references of entries
  // numbered below `cutoff` in every part it can lock without waiting (each part also
  // does so itself when it records), so a part whose thread fell quiet holds nothing
  // older than the last kSize + kSweepEvery entries.
  static constexpr uint64_t kSweepEvery = 256;
  void releaseOlderThan(uint64_t cutoff);
  // After a record that ended at `end`: the number below which entries are let go.
  uint64_t cutoff(uint64_t end);
  std::atomic<int64_t> held_bytes_{0};  // of the frames the parts refer to
  std::atomic<uint64_t> floor_{0};      // entries numbered below it are let go
  std::atomic<uint64_t> raised_at_{0};  // the end of the record that last raised floor_
  // After a record of the entries numbered [first, end), outside its part's lock.
  void sweepIfDue(uint64_t first, uint64_t end);
  const uint64_t id_;  // never reused: a thread's cached shard belongs to this monitor only
  mutable std::mutex shards_mu_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::unordered_map<std::thread::id, Shard*> shard_of_;
  std::atomic<uint64_t> seq_{0};  // entries ever recorded
  std::mutex sub_mu_;  // serialises Subscribe / Unsubscribe
  std::atomic<std::shared_ptr<const SubList>> subs_;  // replaced whole; Record reads a snapshot
  std::atomic<size_t> sub_count_{0};
};

}  // namespace qirova::ws
