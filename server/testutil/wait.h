#pragma once
// Waiting on an event in tests. The machine running the suite may be busy (other builds,
// other test binaries), so a limit here only catches a hang, never measures speed.
#include <chrono>
#include <thread>

namespace qirova::testutil {

// How long a test waits for something that must happen.
inline constexpr std::chrono::seconds kPatience{60};

// Polls pred() until it holds; false when `limit` passed first.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// After a write to server_settings beside a running server. The server sees other
// connections' writes to that table within a millisecond (its settings cache asks no more
// often than that), so a request sent at once could still read the old value.
inline void settings_written() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

}  // namespace qirova::testutil
