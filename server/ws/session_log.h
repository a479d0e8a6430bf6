#pragma once
// The gateway's records of sessions that a client can repeat at will, each one for the whole
// server (the throttled record every repeatable event goes through): a session the server
// closed, and a message that is not a frame. The first of a quiet spell is written at once with
// its own fields; the later ones are counted, one record per window naming the count, the
// accounts and the client addresses with the most (each with its count), the sessions and the
// count per cause (or parse error).
#include <chrono>
#include <string>
#include <string_view>

#include "common/repeat_log.h"

namespace qirova::ws {

class CloseLog {
 public:
  // Empty `after`: the process-wide timer thread; empty `clock`: the steady clock.
  explicit CloseLog(std::chrono::milliseconds window, log::RepeatLog::After after = {}, log::RepeatLog::Clock clock = {});

  void record(std::string_view cause, const std::string& session_id, const std::string& user_id, size_t queue_depth,
              std::string_view ip = {});
  uint64_t held() const { return log_.held(); }
  void flush() { log_.flush(); }

  static constexpr const char* kFirst = "gateway session closed by the server";
  static constexpr const char* kLater = "gateway sessions closed by the server";

 private:
  log::RepeatLog log_;
};

class UnreadableLog {
 public:
  explicit UnreadableLog(std::chrono::milliseconds window, log::RepeatLog::After after = {},
                         log::RepeatLog::Clock clock = {});

  void record(std::string_view error, const std::string& session_id, const std::string& user_id, const std::string& ip);
  // A frame whose payload its op cannot use (the first reads "Failed to parse MSG_SEND
  // payload: …"): counted with the rest, its kind "<op> payload".
  void recordPayload(std::string_view op, std::string_view error, const std::string& session_id,
                     const std::string& user_id, const std::string& ip);
  uint64_t held() const { return log_.held(); }
  void flush() { log_.flush(); }

  // The first's text, followed by its parse error.
  static constexpr const char* kFirst = "Failed to parse envelope: ";
  static constexpr const char* kLater = "more unreadable gateway messages, dropped";

 private:
  log::RepeatLog log_;
};

}  // namespace qirova::ws
