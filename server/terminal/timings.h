#pragma once
// Every duration of the web terminal, in one place so tests can shorten them.
#include <chrono>

namespace qirova::terminal {

struct Timings {
  std::chrono::milliseconds idle{30 * 60 * 1000};       // no input: the session ends
  std::chrono::milliseconds ping{30000};                // WebSocket ping
  std::chrono::milliseconds write_deadline{10000};      // each frame written to the client
  std::chrono::milliseconds kill_grace{2000};           // SIGHUP, then SIGKILL after this
  std::chrono::milliseconds exit_wait{200};             // output ended: wait this long for the exit code
  std::chrono::milliseconds input_recheck{1000};        // input relayed only after an access test this fresh
};

// At most this many terminal sessions in the process.
inline constexpr int kMaxSessions = 5;
inline constexpr size_t kMaxMessage = 4 * 1024 * 1024;
inline constexpr size_t kOutputChunk = 8192;
inline constexpr unsigned kMaxCols = 500, kMaxRows = 200;

}  // namespace qirova::terminal
