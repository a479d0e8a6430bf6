#pragma once
// Every duration of the gateway, in one place so tests can shorten them.
#include <chrono>

namespace qirova::ws {

struct Timings {
  std::chrono::milliseconds ping_interval{54000};  // WebSocket ping from the writer
  std::chrono::milliseconds read_deadline{60000};  // from the last pong or "PING"
  std::chrono::milliseconds write_deadline{10000};
  std::chrono::milliseconds sweep_interval{30000};  // hub's stale-session sweep
  std::chrono::milliseconds silence{90000};         // LastPing older than this is stale
  std::chrono::milliseconds drop_window{10000};     // broadcast drop log window
  // A session whose oldest queued broadcast has waited this long: it is closed with the
  // resync code, so the client reconnects and gets a fresh READY instead of a stream with
  // holes, hours late. A reader that keeps up within it keeps its session.
  std::chrono::milliseconds behind_limit{60000};
  std::chrono::milliseconds leave_grace{5000};      // voice / app-room leave after the last session
  std::chrono::milliseconds voice_recheck_retry{3000};  // a failed voice access sweep runs again after
  int voice_recheck_retries = 3;                        // at most this many retries in a row
  std::chrono::milliseconds side_recheck{30000};    // a side socket's own access re-check
  std::chrono::milliseconds side_ping{30000};       // WebSocket ping on a side socket
  std::chrono::milliseconds ring_time{30000};       // an unanswered call ends as missed
  // The server's records of closed sessions and of messages that are not a frame: the first of a
  // spell, then one count per window for all sessions together.
  std::chrono::milliseconds close_log_window{10000};
  std::chrono::milliseconds unreadable_window{10000};
  std::chrono::microseconds write_coalesce{2000};  // a fan-out's writes wait this long for more frames
  std::chrono::microseconds write_pace{15000};     // and a session's next write after one, under load
};

}  // namespace qirova::ws
