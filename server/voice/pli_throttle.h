#pragma once
// The per-track throttle of keyframe requests passed to a publisher, with its storm mode: a
// minimum gap by class (fast: video and screen audio; slow: the rest), longer while more than
// `storm_on` requests passed within the window. Not thread-safe: the room guards it.
#include <chrono>
#include <deque>
#include <map>
#include <string>

#include "voice/types.h"

namespace qirova::voice {

// "2s", "500ms": a duration as the voice log lines write it.
std::string duration_text(std::chrono::milliseconds d);

class PliThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PliThrottle(const Timings& t) : t_(t) {}
  // Whether a request may pass now; a passed request is recorded (and may turn the storm on or off).
  bool allow(const std::string& key, bool fast, Clock::time_point now);
  // An immediate request counts for the gap but not for the storm window.
  void note_sent(const std::string& key, Clock::time_point now) { last_[key] = now; }
  void clear(const std::string& key);
  bool storm(const std::string& key) const;

 private:
  Timings t_;
  std::map<std::string, Clock::time_point> last_;
  std::map<std::string, std::deque<Clock::time_point>> window_;
  std::map<std::string, bool> storm_;
};

}  // namespace qirova::voice
