/*
 * Callers queue functions by due time, and one worker thread sleeps until the earliest is due,
 * removes it and runs it with the mutex released. A function may therefore call after() itself,
 * but a slow one delays those queued behind it.
 */
#include "common/scheduler.h"

namespace qirova {

Scheduler::Scheduler() : t_([this] { run(); }) {}
Scheduler::~Scheduler() { stop(); }

void Scheduler::after(std::chrono::milliseconds d, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (stop_) return;
  q_.emplace(std::chrono::steady_clock::now() + d, std::move(fn));
  cv_.notify_one();
}

void Scheduler::stop() {
  {
    std::lock_guard lk(mu_);
    if (stop_ && !t_.joinable()) return;
    stop_ = true;
    q_.clear();
  }
  cv_.notify_all();
  if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
}

void Scheduler::run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (q_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto at = q_.begin()->first;
    // after() and stop() both notify, so a wait can end early; looping back picks up a new
    // earliest entry or the stop.
    if (std::chrono::steady_clock::now() < at) {
      cv_.wait_until(lk, at);
      continue;
    }
    auto fn = std::move(q_.begin()->second);
    q_.erase(q_.begin());
    lk.unlock();
    fn();
    lk.lock();
  }
}

}  // namespace qirova
