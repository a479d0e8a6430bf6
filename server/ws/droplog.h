#pragma once
// Broadcasts refused for a full send queue, for the whole server: one record at the first drop
// of a spell, then one per window for all sessions together while drops go on, with the count
// of drops, of sessions, the accounts and client addresses with the most and the ops (the throttled record every
// repeatable event goes through).
#include <chrono>
#include <string>
#include <string_view>

#include "common/repeat_log.h"

namespace qirova::ws {

class DropLog {
 public:
  // Empty `after`: the process-wide timer thread; empty `clock`: the steady clock.
  explicit DropLog(std::chrono::milliseconds window, log::RepeatLog::After after = {}, log::RepeatLog::Clock clock = {});

  void record(const std::string& session_id, const std::string& user_id, std::string_view op, std::string_view ip = {});
  // Drops counted since the last record.
  uint64_t held() const { return log_.held(); }
  // Writes the held drops once their window passed (the timer calls it).
  void flush() { log_.flush(); }

  static constexpr const char* kFirst = "broadcast dropped: recipient Send buffer full";
  static constexpr const char* kLater = "broadcast dropped: recipient Send buffers still full";

 private:
  log::RepeatLog log_;
};

}  // namespace qirova::ws
