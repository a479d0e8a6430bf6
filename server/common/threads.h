#pragma once
// Starting threads without waiting on them. Creating a thread and joining one both cost a
// start-up a fraction of a millisecond each (the stack is mapped, and given back at the
// exit), which across a few dozen threads made up a large part of the server's start.
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qirova {

// A thread created by the process's spawner thread instead of by its owner: on some machines a
// thread costs its creator a fraction of a millisecond (its stack, its TLS, the kernel's task),
// and a start creates a score of them on its main thread. The body runs once the spawner gets
// to it; join() and get_id() wait for the thread to exist. As with std::thread, a joinable one
// must be joined before it goes.
class SpawnedThread {
 public:
  SpawnedThread() = default;
  template <class F>
  explicit SpawnedThread(F fn) : s_(spawn(std::move_only_function<void()>(std::move(fn)))) {}
  SpawnedThread(SpawnedThread&&) noexcept = default;
  SpawnedThread& operator=(SpawnedThread&& o) noexcept {
    if (joinable()) std::terminate();
    s_ = std::move(o.s_);
    return *this;
  }
  ~SpawnedThread() {
    if (joinable()) std::terminate();
  }

  bool joinable() const { return s_ != nullptr; }
  void join();
  std::thread::id get_id() const;

  // A thread whose body a caller may wait for before the hold below ends: made even while
  // spawns are held (the database writer: a start step may wait for a write).
  struct Urgent {};
  template <class F>
  SpawnedThread(Urgent, F fn) : s_(spawn(std::move_only_function<void()>(std::move(fn)), true)) {}

  // Holds the making of spawned threads until release_spawns() or `until`, whichever comes
  // first. A start holds them until its first answer: on some machines one process's
  // page faults are served one at a time, and a thread's making and first work slow the
  // start's longest path. A join() or get_id() meanwhile releases them: whoever waits for a
  // thread gets it.
  static void hold_spawns(std::chrono::steady_clock::time_point until);
  static void release_spawns();

  struct State;

 private:
  static std::shared_ptr<State> spawn(std::move_only_function<void()> fn, bool urgent = false);
  std::shared_ptr<State> s_;
};

// Runs `fn` on a thread of its own. Its result is ready as soon as `fn` returns, before the
// thread has exited (std::async's future joins the thread first); the thread is joined when
// the Aside goes.
template <class T>
class Aside {
 public:
  Aside() = default;
  template <class F>
  explicit Aside(F fn) {
    std::promise<T> done;
    result_ = done.get_future();
    thread_ = std::thread([done = std::move(done), fn = std::move(fn)]() mutable {
      if constexpr (std::is_void_v<T>) {
        fn();
        done.set_value();
      } else {
        done.set_value(fn());
      }
    });
  }
  ~Aside() { join(); }
  Aside(Aside&& o) noexcept : result_(std::move(o.result_)), thread_(std::move(o.thread_)) {}
  Aside& operator=(Aside&& o) noexcept {
    if (this != &o) {
      join();
      result_ = std::move(o.result_);
      thread_ = std::move(o.thread_);
    }
    return *this;
  }

  // Whether a result is still to be taken.
  bool valid() const { return result_.valid(); }
  // Waits for `fn` to return (not for the thread to end) and takes its result, once.
  T get() { return result_.get(); }
  // The same, but the first `spin` of the wait stays on the CPU (giving it up to whoever else
  // is ready): on some machines a sleeping thread is woken a good fraction of a millisecond late.
  T get_soon(std::chrono::microseconds spin) {
    const auto until = std::chrono::steady_clock::now() + spin;
    while (result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    return result_.get();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::future<T> result_;
  std::thread thread_;
};

// A fixed set of threads, body(0) … body(n-1). The first starts at once; the others are
// started from a helper thread, so the caller goes on while they are created. join() waits
// for every one of them (a join right after start() is safe); on one of the group's own threads
// that thread is let go instead.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { join(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // `first_at_once` false: the first comes from the helper too (nothing needs it right away).
  void start(size_t n, std::function<void(size_t)> body, bool first_at_once = true);
  void join();
  // Nothing started, or everything joined.
  bool empty();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  SpawnedThread starter_;
};

}  // namespace qirova
