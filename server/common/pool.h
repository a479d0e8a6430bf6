#pragma once
// A set of worker threads draining a bounded task queue. Blocking work (SQLite,
// outbound HTTP, hashing) runs here, never on an I/O thread. Workers start when work
// first needs them, up to the pool's size, and then stay: a start with a few dozen
// idle threads made up a large part of the server's start-up time.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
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

  // Held by a worker while it waits on a client (the next bytes of a request body): a
  // stand-in thread takes its place meanwhile, so clients that send slowly cannot hold
  // the pool's workers. The stand-in leaves once the pool is idle beyond its size again.
  // Outside a pool's worker it does nothing.
  class Away {
   public:
    Away();
    ~Away();
    Away(const Away&) = delete;
    Away& operator=(const Away&) = delete;

   private:
    WorkerPool* pool_;
  };
  static constexpr size_t kMaxStandIns = 256;
  // Threads running now (workers and stand-ins), for tests.
  size_t threads() const;

 private:
  void run(uint64_t id);
  void start_thread();  // mu_ held
  void start_if_needed();  // mu_ held, after a task was queued
  bool surplus() const { return live_ - away_ > size_; }
  mutable std::mutex mu_;
  std::condition_variable cv_, room_;
  std::deque<std::function<void()>> q_;
  size_t max_;
  size_t size_;
  size_t live_ = 0;  // threads in run()
  size_t idle_ = 0;  // threads waiting for a task
  size_t away_ = 0;  // workers waiting on a client
  bool stopping_ = false;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;  // stand-ins that left, to join
};

}  // namespace qirova
