#pragma once
// What the gateway's sound play calls, in this order: CanUserAccessSound,
// ConsumeSoundToken, then RecordSoundUsage on a task of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"

namespace qirova::packs {

struct SoundAccess {
  bool allowed = false;
  std::string refused_id;  // the sound id when refused
};
// Only an active sound of an active pack that is public, private and granted to
// the user (directly or through a stored group membership), or the user's own
// personal pack. Any failed read refuses.
SoundAccess CanUserAccessSound(db::Querier& q, std::string_view user_id, std::string_view sound_id);

// The limiter's settings ("sound_max_overlap", "sound_cooldown_ms",
// "sound_min_interval_ms"; 0, negative or non-numbers read as the defaults).
struct SoundLimits {
  int64_t capacity = 3;
  int64_t cooldown_ms = 2000;
  int64_t min_interval_ms = 200;
};
SoundLimits ReadSoundLimits(db::Querier& q);

struct SoundVerdict {
  bool ok = true;
  int64_t wait_ms = 0;
  std::string reason;  // "too_fast" or "burst" when refused
};

// A token bucket per user (in memory, never pruned): up to `capacity` plays back
// to back with at least `min_interval_ms` between them, one play earned back per
// `cooldown_ms`. No I/O under its lock.
class SoundLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit SoundLimiter(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}
  SoundVerdict Consume(std::string_view user_id, const SoundLimits& limits);

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point updated_at{};
    std::chrono::steady_clock::time_point last_play{};
    bool played = false;
  };
  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// The process limiter.
SoundLimiter& ProcessSoundLimiter();
// Reads the settings (before the limiter's lock), then spends one token of the
// process limiter or refuses.
SoundVerdict ConsumeSoundToken(db::Querier& q, std::string_view user_id);

// Adds the plays to the user's recent-sound records. Run on a task of its own;
// failures are ignored.
void RecordSoundUsage(db::Querier& q, std::string_view user_id, const std::vector<std::string>& sound_ids);

}  // namespace qirova::packs
