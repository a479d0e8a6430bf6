#include "common/threads.h"

namespace qirova {

void ThreadGroup::start(size_t n, std::function<void(size_t)> body) {
  if (n == 0) return;
  // Under the lock until the starter is in place: a member that stops the group at once
  // finds it there and waits for it.
  std::lock_guard lk(mu_);
  threads_.emplace_back([body] { body(0); });
  if (n == 1) return;
  starter_ = std::thread([this, n, body = std::move(body)] {
    for (size_t i = 1; i < n; ++i) {
      std::thread t([body, i] { body(i); });
      std::lock_guard lk(mu_);
      threads_.push_back(std::move(t));
    }
  });
}

bool ThreadGroup::empty() {
  std::lock_guard lk(mu_);
  return threads_.empty();
}

void ThreadGroup::join() {
  // The starter first: after it, no thread is added.
  std::thread starter;
  {
    std::lock_guard lk(mu_);
    starter = std::move(starter_);
  }
  if (starter.joinable()) starter.join();
  std::vector<std::thread> all;
  {
    std::lock_guard lk(mu_);
    all.swap(threads_);
  }
  for (auto& t : all) {
    if (!t.joinable()) continue;
    // A stop that runs on one of the group's own threads cannot wait for itself.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

}  // namespace qirova
