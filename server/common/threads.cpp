#include "common/threads.h"

namespace qirova {

void ThreadGroup::start(size_t n, std::function<void(size_t)> body) {
  // Under the lock until every thread is in place: a member that stops the group at once
  // waits here, then finds them all.
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([body, i] { body(i); });
}

bool ThreadGroup::empty() {
  std::lock_guard lk(mu_);
  return threads_.empty();
}

void ThreadGroup::join() {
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
