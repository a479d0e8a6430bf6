#pragma once
// The assistant's durations and caps in one place; tests shorten them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace qirova::ai {

struct Timings {
  std::chrono::milliseconds chat{120000};   // one model call, whole exchange
  std::chrono::milliseconds probe{15000};   // model lists and connection tests
  size_t list_body_cap = 8u << 20;          // model-list pages
  size_t chat_body_cap = 16u << 20;         // chat replies and the router's public model list
  // The Gemini client's pauses after a 429 (10 s, then 20 s) go through here.
  std::function<void(std::chrono::seconds)> pause = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  // Usage-log retention: the first pass after start-up, then one a day.
  std::chrono::milliseconds retention_first{std::chrono::minutes(5)};
  std::chrono::milliseconds retention_every{std::chrono::hours(24)};
};
Timings& timings();

}  // namespace qirova::ai
