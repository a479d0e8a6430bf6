#pragma once
// Inside server/net only: the buffers of file answers that cannot go out by sendfile (TLS,
// HTTP/2, a file system without sendfile). Each answer holds one piece of kFilePiece bytes
// (two TLS records of plaintext) while its client reads, and every piece comes from one pool
// per server with a cap on how many may be out at once: a thousand slow readers hold a
// thousand pieces, not a thousand copies of the file's first megabyte. An answer that finds
// the pool spent waits for a piece without holding one (PieceWaiter), and is refused if none
// comes back in time. The last pieces of the cap (the reserve) go only to answers of an address
// that holds fewer than kFewPieces: readers of a few addresses cannot take every piece, and a
// newcomer's image is served while they wait.
#include <algorithm>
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
// An address holding fewer pieces than this may take from the reserve.
inline constexpr size_t kFewPieces = 4;

// An answer waiting for a piece. Exactly one of the pool (grant) and the waiter itself (its
// time-out, or its connection closing) settles it; grant runs on the thread that gave the
// piece back and must pass it on to the connection's own thread.
struct PieceWaiter {
  std::atomic<bool> settled{false};
  bool reserve = false;  // may take from the reserve
  std::function<void(char*)> grant{};
};

class PiecePool {
 public:
  // reserve_bytes of cap_bytes are kept for answers that may take from the reserve; the others
  // stop short of them (at least one piece stays open to them).
  PiecePool(uint64_t cap_bytes, uint64_t reserve_bytes)
      : cap_(std::max<uint64_t>(cap_bytes / kFilePiece, 1)),
        bulk_cap_(cap_ - std::min<uint64_t>(reserve_bytes / kFilePiece, cap_ - 1)) {}
  PiecePool(const PiecePool&) = delete;
  PiecePool& operator=(const PiecePool&) = delete;
  ~PiecePool() { release_idle(); }

  // A piece, or nullptr when the cap (for reserve: the whole cap, else the part short of the
  // reserve) is reached.
  char* try_take(bool reserve) {
    std::lock_guard lk(mu_);
    return take_locked(reserve);
  }
  // A piece now, or nullptr with w queued: it gets the next piece given back that it may
  // have, unless it settles itself first.
  char* take_or_wait(const std::shared_ptr<PieceWaiter>& w) {
    std::lock_guard lk(mu_);
    if (char* p = take_locked(w->reserve)) return p;
    auto& q = w->reserve ? reserve_waiters_ : bulk_waiters_;
    while (!q.empty() && q.front()->settled.load()) q.pop_front();
    q.push_back(w);
    return nullptr;
  }
  // Back from an answer: to the oldest waiter that may have it (those who may take from the
  // reserve first), else kept for the next answer (a few) or freed.
  void give(char* p) {
    if (!p) return;
    std::shared_ptr<PieceWaiter> to;
    {
      std::lock_guard lk(mu_);
      to = next_waiter(reserve_waiters_);
      if (!to && in_use_ <= bulk_cap_) to = next_waiter(bulk_waiters_);
      if (!to) {
        --in_use_;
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
      drop.swap(bulk_waiters_);
      for (auto& w : reserve_waiters_) drop.push_back(std::move(w));
      reserve_waiters_.clear();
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
  // Pieces in answers.
  size_t in_use() const {
    std::lock_guard lk(mu_);
    return in_use_;
  }

 private:
  static constexpr size_t kKeepIdle = 64;
  char* take_locked(bool reserve) {
    if (in_use_ >= (reserve ? cap_ : bulk_cap_)) return nullptr;
    char* p = nullptr;
    if (!idle_.empty()) {
      p = idle_.back();
      idle_.pop_back();
    } else if ((p = static_cast<char*>(std::malloc(kFilePiece)))) {
      ++out_;
    }
    if (p) ++in_use_;
    return p;
  }
  // The oldest waiter of q not settled yet, now settled by the pool; nullptr when none.
  static std::shared_ptr<PieceWaiter> next_waiter(std::deque<std::shared_ptr<PieceWaiter>>& q) {
    while (!q.empty()) {
      auto w = std::move(q.front());
      q.pop_front();
      if (!w->settled.exchange(true)) return w;
    }
    return nullptr;
  }

  const uint64_t cap_, bulk_cap_;  // in pieces
  mutable std::mutex mu_;
  size_t out_ = 0;     // allocated: in answers or idle
  size_t in_use_ = 0;  // in answers (idle ones are out_ - in_use_)
  uint64_t given_ = 0;
  std::vector<char*> idle_;
  std::deque<std::shared_ptr<PieceWaiter>> reserve_waiters_, bulk_waiters_;
};

}  // namespace qirova::net
