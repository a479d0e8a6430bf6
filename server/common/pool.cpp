#include "common/pool.h"

namespace qirova {

WorkerPool::WorkerPool(size_t threads, size_t max_queue) : max_(max_queue ? max_queue : 1) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::try_post(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    if (stopping_ || q_.size() >= max_) return false;
    q_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

bool WorkerPool::post(std::function<void()> task) {
  {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return stopping_ || q_.size() < max_; });
    if (stopping_) return false;
    q_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  room_.notify_all();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  threads_.clear();
}

size_t WorkerPool::queued() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !q_.empty(); });
      if (q_.empty()) return;
      task = std::move(q_.front());
      q_.pop_front();
    }
    room_.notify_one();
    task();
  }
}

}  // namespace qirova
