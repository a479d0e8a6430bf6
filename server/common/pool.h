#pragma once
// A fixed set of worker threads draining a bounded task queue. Blocking work
// (SQLite, outbound HTTP, hashing) runs here, never on an I/O thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qirova {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t max_queue);
  ~WorkerPool();  // stops and joins; queued tasks still run
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // false when the queue is full or the pool is stopping (the caller refuses the work).
  bool try_post(std::function<void()> task);
  // Waits for room; false only when the pool is stopping.
  bool post(std::function<void()> task);
  void stop();
  size_t queued() const;

 private:
  void run();
  mutable std::mutex mu_;
  std::condition_variable cv_, room_;
  std::deque<std::function<void()>> q_;
  size_t max_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qirova
