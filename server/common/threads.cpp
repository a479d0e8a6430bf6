#include "common/threads.h"

#include <condition_variable>
#include <deque>

namespace qirova {

struct SpawnedThread::State {
  std::mutex mu;
  std::condition_variable made_cv;
  bool made = false;
  bool urgent = false;
  std::thread thread;
  std::move_only_function<void()> body;
};

namespace {

struct Spawner {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<SpawnedThread::State>> queue;
  bool running = false;
  bool held = false;
  std::chrono::steady_clock::time_point held_until;

  // mu held. The next one to make: the first in line, or while held the first urgent one.
  std::shared_ptr<SpawnedThread::State> take() {
    if (held && std::chrono::steady_clock::now() >= held_until) held = false;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (held && !(*it)->urgent) continue;
      auto st = std::move(*it);
      queue.erase(it);
      return st;
    }
    return nullptr;
  }
};

// Never destroyed: its thread waits on it until the process ends.
Spawner& spawner() {
  static auto* s = new Spawner;
  return *s;
}

[[noreturn]] void spawn_loop(Spawner& sp) {
  for (;;) {
    std::shared_ptr<SpawnedThread::State> st;
    {
      std::unique_lock lk(sp.mu);
      while (!(st = sp.take())) {
        if (sp.held) sp.cv.wait_until(lk, sp.held_until);
        else sp.cv.wait(lk);
      }
    }
    std::thread t(std::move(st->body));
    {
      std::lock_guard lk(st->mu);
      st->thread = std::move(t);
      st->made = true;
    }
    st->made_cv.notify_all();
  }
}

}  // namespace

std::shared_ptr<SpawnedThread::State> SpawnedThread::spawn(std::move_only_function<void()> fn, bool urgent) {
  auto st = std::make_shared<State>();
  st->body = std::move(fn);
  st->urgent = urgent;
  Spawner& sp = spawner();
  bool first = false;
  {
    std::lock_guard lk(sp.mu);
    sp.queue.push_back(st);
    first = !std::exchange(sp.running, true);
  }
  if (first) std::thread([&sp] { spawn_loop(sp); }).detach();
  else sp.cv.notify_one();
  return st;
}

void SpawnedThread::hold_spawns(std::chrono::steady_clock::time_point until) {
  Spawner& sp = spawner();
  std::lock_guard lk(sp.mu);
  sp.held = true;
  sp.held_until = until;
}

void SpawnedThread::release_spawns() {
  Spawner& sp = spawner();
  {
    std::lock_guard lk(sp.mu);
    if (!sp.held) return;
    sp.held = false;
  }
  sp.cv.notify_all();
}

void SpawnedThread::join() {
  std::shared_ptr<State> st = std::move(s_);
  if (!st) return;
  release_spawns();
  std::thread t;
  {
    std::unique_lock lk(st->mu);
    st->made_cv.wait(lk, [&] { return st->made; });
    t = std::move(st->thread);
  }
  t.join();
}

std::thread::id SpawnedThread::get_id() const {
  if (!s_) return {};
  release_spawns();
  std::unique_lock lk(s_->mu);
  s_->made_cv.wait(lk, [&] { return s_->made; });
  return s_->thread.get_id();
}

void ThreadGroup::start(size_t n, std::function<void(size_t)> body, bool first_at_once) {
  if (n == 0) return;
  // Under the lock until the starter is in place: a member that stops the group at once
  // finds it there and waits for it.
  std::lock_guard lk(mu_);
  if (first_at_once) threads_.emplace_back([body] { body(0); });
  const size_t from = first_at_once ? 1 : 0;
  if (from == n) return;
  starter_ = SpawnedThread([this, n, from, body = std::move(body)] {
    for (size_t i = from; i < n; ++i) {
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
  SpawnedThread starter;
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
