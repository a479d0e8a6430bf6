/*
 * Decides per key whether a keyframe request may pass, from the time of the last one and a sliding
 * window of passes. The window's count switches storm mode, which picks the gap for later
 * requests.
 */
#include "voice/pli_throttle.h"

#include "common/log.h"

namespace qirova::voice {

std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s" : std::to_string(d.count()) + "ms";
}

bool PliThrottle::allow(const std::string& key, bool fast, Clock::time_point now) {
  const bool in_storm = storm(key);
  auto interval = fast ? (in_storm ? t_.pli_fast_storm : t_.pli_fast) : (in_storm ? t_.pli_slow_storm : t_.pli_slow);
  // A refused request returns before anything is recorded, so it neither restarts the gap nor
  // counts towards a storm.
  if (auto it = last_.find(key); it != last_.end() && now - it->second < interval) return false;
  auto& w = window_[key];
  while (!w.empty() && w.front() < now - t_.pli_window) w.pop_front();
  w.push_back(now);
  const int64_t c = int64_t(w.size());
  // Two separate limits keep the mode from flipping back and forth: with 15 and 10, the 16th pass
  // turns it on and a count of 9 turns it off.
  if (c > t_.pli_storm_on && !in_storm) {
    storm_[key] = true;
    log::warn("Voice PLI storm detected, throttle increased",
              {{"track", jv(key)}, {"count_60s", jv(c)},
               {"throttle", jv(duration_text(fast ? t_.pli_fast_storm : t_.pli_slow_storm))}});
  } else if (c < t_.pli_storm_off && in_storm) {
    storm_[key] = false;
    log::info("Voice PLI storm resolved, throttle restored",
              {{"track", jv(key)}, {"count_60s", jv(c)}, {"throttle", jv(duration_text(fast ? t_.pli_fast : t_.pli_slow))}});
  }
  last_[key] = now;
  return true;
}

void PliThrottle::clear(const std::string& key) {
  last_.erase(key);
  window_.erase(key);
  storm_.erase(key);
}

bool PliThrottle::storm(const std::string& key) const {
  auto it = storm_.find(key);
  return it != storm_.end() && it->second;
}

}  // namespace qirova::voice
