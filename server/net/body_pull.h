#pragma once
// Inside server/net only: a streamed answer (http::Response::source) between its pieces,
// shared by the HTTP/1.1 and HTTP/2 connections. Pieces are pulled on the worker pool,
// one at a time, and the connection writes each before it asks for the next, so an
// answer holds one piece at most and a slow client slows the producer down.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/pool.h"
#include "http/body.h"

namespace qirova::net {

// Lets the last reference to a source go on the pool (its clean-up may block); when the
// pool refuses, the refused task takes the source with it right here.
inline void release_source(WorkerPool& pool, std::shared_ptr<http::BodySource> src) {
  if (src) pool.try_post([src = std::move(src)]() mutable { src.reset(); });
}

class BodyPull : public std::enable_shared_from_this<BodyPull> {
 public:
  BodyPull(std::shared_ptr<http::BodySource> src, WorkerPool& pool, std::optional<uint64_t> length)
      : length(length), src_(std::move(src)), pool_(pool) {}
  ~BodyPull() { drop(); }
  BodyPull(const BodyPull&) = delete;
  BodyPull& operator=(const BodyPull&) = delete;

  // Read by the connection between pulls (a pull's `done` hands them over).
  std::string piece;        // the piece pulled last
  bool more = true;         // false once the source has given its last piece
  std::string error;        // the source failed (more is false then)
  uint64_t produced = 0;    // bytes pulled so far
  uint64_t pulls = 0;       // pieces pulled so far (0: nothing sent yet)
  const std::optional<uint64_t> length;  // declared byte count, when known
  // Kept by the connection.
  bool header_sent = false;
  bool chunked = false;     // HTTP/1.1 chunked framing
  std::string chunk_head;   // the size line of the chunk being written

  // Pulls the next piece on the pool; `done` runs on the worker afterwards and must
  // hand control back to the connection's strand. False: the pool refused (full or
  // stopping) and nothing was started.
  bool pull(std::function<void()> done) {
    auto self = shared_from_this();
    auto src = src_;
    if (!src) return false;
    return pool_.try_post([self, src, done = std::move(done)]() mutable {
      self->piece.clear();
      Result<bool> r = false;
      try {
        r = src->next(self->piece);
      } catch (const std::exception& e) {
        r = std::unexpected(Error{"", e.what()});
      } catch (...) {
        r = std::unexpected(Error{"", "unknown exception"});
      }
      if (!r) {
        self->error = r.error().message.empty() ? "body source failed" : r.error().message;
        self->piece.clear();
        self->more = false;
      } else {
        self->more = *r;
      }
      self->produced += self->piece.size();
      ++self->pulls;
      const bool wrong_length =
          self->length && (self->produced > *self->length || (!self->more && self->produced != *self->length));
      if (self->error.empty() && wrong_length) {
        self->error = "body source produced " + std::to_string(self->produced) + " bytes of a declared " +
                      std::to_string(*self->length);
        self->more = false;
      }
      src.reset();  // a source at its end may go with this reference, on this thread
      done();
    });
  }

  // The connection is done with the source (ended, failed, or the client left): the
  // last reference goes on the pool, as a producer's clean-up may block. A pull still
  // running keeps its own reference until it returns.
  void drop() { release_source(pool_, std::move(src_)); }
  bool dropped() const { return !src_; }

 private:
  std::shared_ptr<http::BodySource> src_;
  WorkerPool& pool_;
};

// Starts a pull, retrying every 10 ms while the pool is full, until `give_up_after`;
// `on_refused` runs on the executor when it gave up, `done` as for BodyPull::pull.
template <class Executor>
void pull_with_retry(std::shared_ptr<BodyPull> b, Executor ex, std::function<void()> done,
                     std::function<void()> on_refused,
                     std::chrono::steady_clock::time_point give_up_after) {
  if (b->pull(done)) return;
  if (b->dropped() || std::chrono::steady_clock::now() >= give_up_after) return on_refused();
  auto t = std::make_shared<boost::asio::steady_timer>(ex, std::chrono::milliseconds(10));
  t->async_wait([t, b, ex, done = std::move(done), on_refused = std::move(on_refused), give_up_after](
                    const boost::system::error_code&) mutable {
    pull_with_retry(std::move(b), ex, std::move(done), std::move(on_refused), give_up_after);
  });
}

}  // namespace qirova::net
