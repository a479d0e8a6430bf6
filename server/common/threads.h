#pragma once
// A fixed set of threads started together and joined together.
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qirova {

// body(0) … body(n-1), each on a thread of its own, all made by start(). join() waits for every
// one of them; on one of the group's own threads that thread is let go instead.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { join(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  void start(size_t n, std::function<void(size_t)> body);
  void join();
  // Nothing started, or everything joined.
  bool empty();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace qirova
