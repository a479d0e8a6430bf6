#include "common/pool.h"

namespace qirova {

namespace {
thread_local WorkerPool* t_pool = nullptr;
}

WorkerPool::WorkerPool(size_t threads, size_t max_queue) : max_(max_queue ? max_queue : 1), size_(threads ? threads : 1) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::start_thread() {
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    if (it->second.joinable()) it->second.join();  // it has left run(), so this does not wait on mu_
    threads_.erase(it);
  }
  finished_.clear();
  uint64_t id = next_id_++;
  try {
    threads_.emplace(id, std::thread([this, id] { run(id); }));
    ++live_;
  } catch (const std::system_error&) {
    // No thread to be had: the work waits for the ones there are.
  }
}

// A queued task that no idle worker will take gets a new worker, while the pool is
// below its size.
void WorkerPool::start_if_needed() {
  if (q_.size() > idle_ && live_ - away_ < size_) start_thread();
}

bool WorkerPool::try_post(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    if (stopping_ || q_.size() >= max_) return false;
    q_.push_back(std::move(task));
    start_if_needed();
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
    start_if_needed();
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::stop() {
  std::unordered_map<uint64_t, std::thread> all;
  {
    std::lock_guard lk(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    all.swap(threads_);
    finished_.clear();
  }
  cv_.notify_all();
  room_.notify_all();
  for (auto& [id, t] : all) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
  // Queued tasks still run, even where no worker could be started for them.
  std::unique_lock lk(mu_);
  while (!q_.empty()) {
    auto task = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    task();
    task = nullptr;
    lk.lock();
  }
}

size_t WorkerPool::queued() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

size_t WorkerPool::threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

WorkerPool::Away::Away() : pool_(t_pool) {
  if (!pool_) return;
  std::lock_guard lk(pool_->mu_);
  ++pool_->away_;
  if (!pool_->stopping_ && pool_->live_ - pool_->away_ < pool_->size_ && pool_->live_ < pool_->size_ + kMaxStandIns)
    pool_->start_thread();
}

WorkerPool::Away::~Away() {
  if (!pool_) return;
  {
    std::lock_guard lk(pool_->mu_);
    --pool_->away_;
  }
  pool_->cv_.notify_one();  // one idle thread too many now: it may leave
}

void WorkerPool::run(uint64_t id) {
  t_pool = this;
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stopping_ || !q_.empty() || surplus(); });
    --idle_;
    if (q_.empty()) {
      if (!stopping_) {
        --live_;
        finished_.push_back(id);
      }
      return;
    }
    auto task = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    room_.notify_one();
    task();
    task = nullptr;  // its captures go before the lock is taken again
    lk.lock();
  }
}

}  // namespace qirova
