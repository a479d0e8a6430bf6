/*
 * Decides whether a user may play a sound, limits how fast they may do so, and records the plays.
 * Access is settled by database reads alone, while the limiter keeps its buckets in memory and
 * takes the settings as an argument, so no query runs under its mutex.
 */
#include "packs/sound_play.h"

#include <algorithm>

#include "db/schema_accounts.h"
#include "packs/kind.h"
#include "packs/shared.h"
#include "packs/usage.h"

namespace qirova::packs {

SoundAccess CanUserAccessSound(db::Querier& q, std::string_view user_id, std::string_view sound_id) {
  const SoundAccess refuse{false, std::string(sound_id)};
  auto pack_id = q.scalar_text("SELECT pack_id FROM sounds WHERE id = ? AND is_active = 1", sound_id);
  // The outer test catches a failed read, the inner one a missing result; both refuse.
  if (!pack_id || !*pack_id) return refuse;
  auto vis = q.scalar_text("SELECT visibility FROM sound_packs WHERE id = ? AND is_active = 1", **pack_id);
  if (!vis || !*vis) return refuse;
  const std::string& v = **vis;
  if (v == "public") return {true, {}};
  if (v == "personal") return **pack_id == user_id ? SoundAccess{true, {}} : refuse;
  if (v != "private") return refuse;
  // Direct grants are tried first with no groups, so the memberships are read only when that finds
  // nothing.
  if (privatePackGranted(q, SoundKind(), **pack_id, user_id, {})) return {true, {}};
  auto groups = userGroupIDs(q, user_id);
  if (!groups || groups->empty()) return refuse;
  return privatePackGranted(q, SoundKind(), **pack_id, user_id, *groups) ? SoundAccess{true, {}} : refuse;
}

SoundLimits ReadSoundLimits(db::Querier& q) {
  SoundLimits l;
  l.capacity = db::get_int_setting(q, "sound_max_overlap", 3);
  l.cooldown_ms = db::get_int_setting(q, "sound_cooldown_ms", 2000);
  l.min_interval_ms = db::get_int_setting(q, "sound_min_interval_ms", 200);
  return l;
}

SoundVerdict SoundLimiter::Consume(std::string_view user_id, const SoundLimits& limits) {
  const double cap = double(limits.capacity);
  // At least 1, because the refill divides by it.
  const double cooldown = double(std::max<int64_t>(limits.cooldown_ms, 1));
  std::lock_guard lock(mu_);
  const auto now = clock_();
  auto [it, fresh] = buckets_.try_emplace(std::string(user_id));
  Bucket& b = it->second;
  if (fresh) {
    b.tokens = cap;
    b.updated_at = now;
  }
  double elapsed = std::chrono::duration<double, std::milli>(now - b.updated_at).count();
  // Refilling comes before both refusals, so a refused call keeps what it earned. The minimum also
  // cuts a fuller bucket down after the capacity setting was lowered.
  b.tokens = std::min(cap, b.tokens + std::max(elapsed, 0.0) / cooldown);
  b.updated_at = now;
  if (b.played) {
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - b.last_play).count();
    if (since < limits.min_interval_ms) return {false, limits.min_interval_ms - since, "too_fast"};
  }
  // With 0.75 tokens and a cooldown of 2000 ms, the missing 0.25 gives a wait of 500 ms.
  if (b.tokens < 1) return {false, int64_t((1 - b.tokens) * cooldown), "burst"};
  b.tokens -= 1;
  b.last_play = now;
  b.played = true;
  return {};
}

SoundLimiter& ProcessSoundLimiter() {
  static SoundLimiter limiter;
  return limiter;
}

SoundVerdict ConsumeSoundToken(db::Querier& q, std::string_view user_id) {
  SoundLimits limits = ReadSoundLimits(q);
  return ProcessSoundLimiter().Consume(user_id, limits);
}

void RecordSoundUsage(db::Querier& q, std::string_view user_id, const std::vector<std::string>& sound_ids) {
  RecordUsage(q, SoundKind(), user_id, sound_ids);
}

}  // namespace qirova::packs
