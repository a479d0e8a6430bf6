#pragma once
// Inside server/net only: a streamed HTTP/2 request body between the connection's strand,
// which pushes each DATA frame's bytes, and the handler's thread, which reads them.
//
// The bytes sit in pieces (the first small, each next one twice the last, up to kPiece), so
// a fast upload costs one allocation per 256 KiB and one memcpy per byte each way, and a
// small or slow one holds little. The reader is woken once a piece's worth is waiting (or
// the body ended, or the connection nudges it: its window is half spent on unread bytes,
// or a second went by), not per frame. What it reads goes back to the connection as window
// in steps of kGiveBackStep, and all of it before the reader waits, so the client is never
// held on window the reader has already freed. The client can never send past the stream's
// window, so the pieces hold at most that window plus one piece being filled and one kept
// for reuse.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/pool.h"
#include "http/body.h"
#include "http/body_failure.h"

namespace qirova::net {

class H2Body : public http::BodyStream {
 public:
  static constexpr size_t kPiece = 256 * 1024;
  static constexpr size_t kFirstPiece = 16 * 1024;
  static constexpr size_t kGiveBackStep = 256 * 1024;

  // `give_back(n)`: n bytes were read (called on the reader's thread, without the lock).
  H2Body(std::function<void(size_t)> give_back, std::optional<uint64_t> len, std::chrono::milliseconds stall)
      : give_back_(std::move(give_back)), len_(len), stall_(stall) {}

  Result<size_t> read(char* out, size_t n) override;
  std::optional<uint64_t> content_length() const override { return len_; }
  bool finished() const override {
    std::lock_guard lk(mu_);
    return ended_ && queued_ == 0;
  }

  // From the connection's strand. `nudge`: wake a waiting reader whatever is queued.
  // False (nothing kept) once the body has ended or was aborted.
  bool push(const uint8_t* d, size_t n, bool nudge = false);
  // Wakes a waiting reader if anything is queued (the connection's once-a-second tick).
  void nudge();
  // The body ended; with an error, reads fail once the queue is read.
  void end(std::string error = {});
  // Ends the body with `error` and drops what is queued: the bytes dropped plus those read
  // and not yet given back, which the caller gives back to the connection's window itself.
  size_t abort(std::string error);

  // Bytes queued that the handler has not read yet (the connection's pace check).
  size_t queued() const {
    std::lock_guard lk(mu_);
    return queued_;
  }
  bool waiting() const {
    std::lock_guard lk(mu_);
    return waiting_;
  }
  // Memory held in pieces (tests).
  size_t held() const {
    std::lock_guard lk(mu_);
    size_t n = spare_ ? spare_cap_ : 0;
    for (const auto& p : pieces_) n += p.cap;
    return n;
  }

 private:
  struct Piece {
    std::unique_ptr<uint8_t[]> data;
    size_t cap = 0, begin = 0, end = 0;
  };
  bool ready_locked() const { return queued_ >= kPiece || ended_ || nudged_; }
  size_t take_locked(char* out, size_t n);

  std::function<void(size_t)> give_back_;
  std::optional<uint64_t> len_;
  std::chrono::milliseconds stall_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> pieces_;
  std::unique_ptr<uint8_t[]> spare_;  // one emptied full-size piece kept for the next
  size_t spare_cap_ = 0;
  size_t next_cap_ = kFirstPiece;
  size_t queued_ = 0;
  size_t unreported_ = 0;  // read but not yet given back (reader's side)
  bool ended_ = false;
  bool nudged_ = false;
  bool waiting_ = false;  // the handler waits for bytes
  std::string error_;
};

inline bool H2Body::push(const uint8_t* d, size_t n, bool nudge) {
  std::lock_guard lk(mu_);
  if (ended_) return false;
  const bool was_ready = ready_locked();
  while (n > 0) {
    if (pieces_.empty() || pieces_.back().end == pieces_.back().cap) {
      Piece p;
      if (spare_ && spare_cap_ >= next_cap_) {
        p.data = std::move(spare_);
        p.cap = spare_cap_;
      } else {
        p.cap = next_cap_;
        p.data.reset(new uint8_t[p.cap]);
      }
      next_cap_ = std::min(kPiece, p.cap * 2);
      pieces_.push_back(std::move(p));
    }
    auto& b = pieces_.back();
    size_t k = std::min(n, b.cap - b.end);
    std::memcpy(b.data.get() + b.end, d, k);
    b.end += k;
    queued_ += k;
    d += k;
    n -= k;
  }
  if (nudge) nudged_ = true;
  if (waiting_ && !was_ready && ready_locked()) cv_.notify_all();
  return true;
}

inline void H2Body::nudge() {
  std::lock_guard lk(mu_);
  if (queued_ == 0 || nudged_) return;
  nudged_ = true;
  if (waiting_) cv_.notify_all();
}

inline void H2Body::end(std::string error) {
  std::lock_guard lk(mu_);
  ended_ = true;
  if (!error.empty() && error_.empty()) error_ = std::move(error);
  cv_.notify_all();
}

inline size_t H2Body::abort(std::string error) {
  std::lock_guard lk(mu_);
  ended_ = true;
  if (error_.empty()) error_ = std::move(error);
  // Read but not yet given back counts too: no read will give it back now.
  size_t dropped = queued_ + std::exchange(unreported_, 0);
  queued_ = 0;
  pieces_.clear();
  spare_.reset();
  cv_.notify_all();
  return dropped;
}

inline size_t H2Body::take_locked(char* out, size_t n) {
  size_t done = 0;
  while (done < n && !pieces_.empty()) {
    auto& p = pieces_.front();
    size_t k = std::min(n - done, p.end - p.begin);
    std::memcpy(out + done, p.data.get() + p.begin, k);
    p.begin += k;
    done += k;
    if (p.begin < p.end) break;
    if (p.end < p.cap) {  // the piece still being filled: reuse it from its start
      p.begin = p.end = 0;
      break;
    }
    if (p.cap == kPiece && !spare_) {
      spare_ = std::move(p.data);
      spare_cap_ = p.cap;
    }
    pieces_.pop_front();
  }
  queued_ -= done;
  return done;
}

inline Result<size_t> H2Body::read(char* out, size_t n) {
  if (n == 0) return size_t{0};
  std::unique_lock lk(mu_);
  if (queued_ == 0 && !ended_) {
    // Everything read is given back by now (the read that emptied the queue gave it).
    waiting_ = true;
    auto ready = [&] { return ready_locked(); };
    // A wait longer than a moment is the client's: this worker steps away from the pool for it.
    if (!cv_.wait_for(lk, std::chrono::milliseconds(20), ready)) {
      WorkerPool::Away away;
      bool ok = cv_.wait_for(lk, stall_, ready);
      if (!ok && queued_ == 0) {
        waiting_ = false;
        return fail(http::body_failure(http::kBodyStalledText));
      }
    }
    waiting_ = false;
  }
  nudged_ = false;
  if (queued_ == 0) {
    if (!error_.empty()) return fail(http::body_failure(error_));
    return size_t{0};
  }
  size_t take = take_locked(out, n);
  unreported_ += take;
  size_t give = 0;
  if (unreported_ >= kGiveBackStep || queued_ == 0) give = std::exchange(unreported_, 0);
  lk.unlock();
  if (give) give_back_(give);
  return take;
}

}  // namespace qirova::net
