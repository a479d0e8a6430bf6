#pragma once
// The process-wide long-term server records: 18 counters kept as server settings,
// held here as atomics and written behind every tick (60 s) and once at shutdown.
// Start-up creates the one buffer; until then GetStatsBuffer gives null and callers
// skip their recording.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "common/timeutil.h"
#include "db/sqlite.h"

namespace qirova::telemetry {

struct StatsTimings {
  std::chrono::milliseconds tick{std::chrono::seconds(60)};
};

class StatsBuffer {
 public:
  // The stored records, in the order of their keys.
  enum Record : size_t {
    kTotalUptimeSeconds, kPeakConcurrentOnline, kTotalVoiceSeconds, kTotalScreenShareSeconds, kTotalOnlineSeconds,
    kPeakVoiceParticipants, kPeakScreenShareParticipants, kPeakConcurrentOnlineAt, kPeakVoiceParticipantsAt,
    kPeakScreenShareParticipantsAt, kLongestVoiceSessionSeconds, kLongestVoiceSessionAt, kTotalVoiceSessionCount,
    kPeakDailyMessages, kPeakDailyMessagesAt, kServerRestartCount, kTotalStickerSends, kTotalSoundPlays, kRecordCount
  };
  static const std::array<std::string_view, kRecordCount>& Keys();
  // "1a2" -> 12, "-5" -> 5, "" -> 0: every decimal digit in order, the rest skipped.
  static int64_t ParseStored(std::string_view text);

  using VoiceCountFn = std::function<std::pair<int64_t, int64_t>()>;  // participants, screen shares
  using OnlineCountFn = std::function<int64_t()>;

  // Loads the records and counts this start. `now` is the creation time (tests pass their own).
  explicit StatsBuffer(db::Db& db, StatsTimings t = {}, time::TimePoint now = time::now());
  ~StatsBuffer();
  StatsBuffer(const StatsBuffer&) = delete;
  StatsBuffer& operator=(const StatsBuffer&) = delete;

  void SetProviders(VoiceCountFn voice, OnlineCountFn online);
  void Start();
  // Stops the task after one last tick and flush; waits for it. Idempotent.
  void Stop();

  int64_t Get(Record r) const { return v_[r].load(std::memory_order_relaxed); }
  int64_t TotalUptimeSeconds() const { return Get(kTotalUptimeSeconds); }
  int64_t ServerRestartCount() const { return Get(kServerRestartCount); }
  int64_t TotalStickerSends() const { return Get(kTotalStickerSends); }
  int64_t TotalSoundPlays() const { return Get(kTotalSoundPlays); }

  int64_t CurrentOnlineCount() const;
  int64_t CurrentVoicePeerCount() const;
  int64_t CurrentScreenShareCount() const;

  void RecordVoiceSessionEnd(int64_t seconds, time::TimePoint now = time::now());
  void RecordStickerSends(int64_t n) { v_[kTotalStickerSends].fetch_add(n, std::memory_order_relaxed); }
  void RecordSoundPlays(int64_t n) { v_[kTotalSoundPlays].fetch_add(n, std::memory_order_relaxed); }

  // One tick at `now` (the task's body; tests call it directly).
  void Tick(time::TimePoint now);
  bool Loaded() const { return loaded_.load(); }

 private:
  bool LoadFromDB();
  void Flush();
  void RaisePeak(Record peak, Record at, int64_t value, int64_t when);
  void Run(std::stop_token st);

  db::Db& db_;
  StatsTimings timings_;
  std::array<std::atomic<int64_t>, kRecordCount> v_{};
  std::atomic<bool> loaded_{false};
  std::mutex flush_mu_;  // held for a whole tick
  time::TimePoint last_flush_, last_tick_date_;
  mutable std::mutex providers_mu_;
  VoiceCountFn voice_;
  OnlineCountFn online_;
  std::mutex run_mu_;
  std::condition_variable_any wake_;
  std::jthread task_;
};

// The buffer start-up created, or null.
StatsBuffer* GetStatsBuffer();
// Start-up (and tests) install the buffer; null removes it.
void SetStatsBuffer(StatsBuffer* b);

// 0 -> ""; otherwise RFC 3339 in UTC to the second.
std::string UnixToISO(int64_t seconds);

}  // namespace qirova::telemetry
