#pragma once
// Race tests: two actions released at the same moment (no sleeps to line them up),
// repeated for a round count that QIROVA_RACE_ROUNDS raises for a longer run by hand.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <thread>

namespace qirova::testutil {

// QIROVA_RACE_ROUNDS when set to a positive number (at most 5,000), else `fallback`.
inline int race_rounds(int fallback) {
  const char* v = std::getenv("QIROVA_RACE_ROUNDS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? std::min(n, 5000) : fallback;
}

// The rounds of one race: race_rounds(fallback), cut short after a minute on a slow
// machine (tests report the rounds they ran).
class Rounds {
 public:
  explicit Rounds(int fallback)
      : n_(race_rounds(fallback)), end_(std::chrono::steady_clock::now() + std::chrono::seconds(60)) {}
  bool more(int i) const { return i < n_ && std::chrono::steady_clock::now() < end_; }

 private:
  int n_;
  std::chrono::steady_clock::time_point end_;
};

// Runs `a` here and `b` on a thread, both released at the same moment.
template <class A, class B>
void together(A&& a, B&& b) {
  std::latch go(2);
  std::thread t([&] {
    go.arrive_and_wait();
    b();
  });
  go.arrive_and_wait();
  a();
  t.join();
}

}  // namespace qirova::testutil
