#pragma once
// Inside server/net only: the buffers of file answers that cannot go out by sendfile (TLS,
// HTTP/2, a file system without sendfile). Each answer holds one piece of kFilePiece bytes
// (two TLS records of plaintext) while its client reads, and every piece comes from one pool
// per server with a cap on how many may be out at once: a thousand slow readers hold a
// thousand pieces, not a thousand copies of the file's first megabyte. An answer that finds
// the pool spent waits for a piece without holding one (PieceWaiter), and is refused if none
// comes back in time.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qirova::net {

inline constexpr size_t kFilePiece = 32 * 1024;

// An answer waiting for a piece. Exactly one of the pool (grant) and the waiter itself (its
// time-out, or its connection closing) settles it; grant runs on the thread that gave the
// piece back and must pass it on to the connection's own thread.
struct PieceWaiter {
  std::atomic<bool> settled{false};
  std::function<void(char*)> grant{};
};

class PiecePool {
 public:
  explicit PiecePool(uint64_t cap_bytes) : cap_(cap_bytes / kFilePiece ? cap_bytes / kFilePiece : 1) {}
  PiecePool(const PiecePool&) = delete;
  PiecePool& operator=(const PiecePool&) = delete;
  ~PiecePool() { release_idle(); }

  // A piece, or nullptr when the cap is reached.
  char* try_take() {
    std::lock_guard lk(mu_);
    return take_locked();
  }
  // A piece now, or nullptr with w queued: it gets the next piece given back, unless it
  // settles itself first.
  char* take_or_wait(const std::shared_ptr<PieceWaiter>& w) {
    std::lock_guard lk(mu_);
    if (char* p = take_locked()) return p;
    while (!waiters_.empty() && waiters_.front()->settled.load()) waiters_.pop_front();
    waiters_.push_back(w);
    return nullptr;
  }
  // Back from an answer: to the oldest waiter, else kept for the next answer (a few) or freed.
  void give(char* p) {
    if (!p) return;
    std::shared_ptr<PieceWaiter> to;
    {
      std::lock_guard lk(mu_);
      while (!waiters_.empty()) {
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        if (!w->settled.exchange(true)) {
          to = std::move(w);
          break;
        }
      }
      if (!to) {
        given_ += kFilePiece;
        if (idle_.size() < kKeepIdle) {
          idle_.push_back(p);
          return;
        }
        --out_;
      }
    }
    if (to) return to->grant(p);
    std::free(p);
  }
  // At shutdown: the waiters still queued are settled without a piece (their grants hold
  // their connections).
  void drop_waiters() {
    std::deque<std::shared_ptr<PieceWaiter>> drop;
    {
      std::lock_guard lk(mu_);
      drop.swap(waiters_);
    }
    for (auto& w : drop)
      if (!w->settled.exchange(true)) w->grant = nullptr;
  }
  // Frees the pieces kept for reuse (after a burst, before the allocator is trimmed).
  void release_idle() {
    std::vector<char*> drop;
    {
      std::lock_guard lk(mu_);
      drop.swap(idle_);
      out_ -= drop.size();
    }
    for (char* p : drop) std::free(p);
  }
  // Bytes given back since the start: the memory trimmer's sign of answers gone.
  uint64_t given() const {
    std::lock_guard lk(mu_);
    return given_;
  }
  // Pieces allocated (in answers or kept idle).
  size_t out() const {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  static constexpr size_t kKeepIdle = 64;
  char* take_locked() {
    if (!idle_.empty()) {
      char* p = idle_.back();
      idle_.pop_back();
      return p;
    }
    if (out_ >= cap_) return nullptr;
    char* p = static_cast<char*>(std::malloc(kFilePiece));
    if (p) ++out_;
    return p;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  size_t out_ = 0;
  uint64_t given_ = 0;
  std::vector<char*> idle_;
  std::deque<std::shared_ptr<PieceWaiter>> waiters_;
};

}  // namespace qirova::net
