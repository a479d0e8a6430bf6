#pragma once
// The process-wide long-term server records. Start-up creates the one buffer;
// until then GetStatsBuffer gives null and callers skip their recording.
#include <atomic>
#include <cstdint>

namespace qirova::telemetry {

class StatsBuffer {
 public:
  void RecordStickerSends(int64_t n) { sticker_sends_.fetch_add(n, std::memory_order_relaxed); }
  void RecordSoundPlays(int64_t n) { sound_plays_.fetch_add(n, std::memory_order_relaxed); }
  int64_t StickerSends() const { return sticker_sends_.load(std::memory_order_relaxed); }
  int64_t SoundPlays() const { return sound_plays_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> sticker_sends_{0}, sound_plays_{0};
};

// The buffer start-up created, or null.
StatsBuffer* GetStatsBuffer();
// Start-up (and tests) install the buffer; null removes it.
void SetStatsBuffer(StatsBuffer* b);

}  // namespace qirova::telemetry
