#pragma once
// One thread that runs functions after a delay (drop-log windows, leave and destroy graces),
// so thousands of pending timers cost no threads of their own.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include "common/threads.h"

namespace qirova {

class Scheduler {
 public:
  Scheduler();
  ~Scheduler();  // stops; pending functions are dropped
  void after(std::chrono::milliseconds d, std::function<void()> fn);
  void stop();

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> q_;
  bool stop_ = false;
  std::thread t_;
};

}  // namespace qirova
