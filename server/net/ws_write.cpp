// A WebSocket connection's writer: the frames pulled from the owner's queue (joined
// into one message, or one message each), and the close frames.
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <utility>

#include "net/unsent_limit.h"
#include "net/ws_conn.h"

namespace qirova::net::ws_detail {

// A data write the peer kept waiting kStalled or more (unsent_limit.h: a reader of a few tens
// of KB/s, or slower) makes the writer careful. A peer that then takes a write's worth a second
// or more, measured over a second at least, keeps up again: it ends. A link that takes a burst
// now and then has room back at once after each burst, so no single wait tells.
constexpr std::chrono::milliseconds kPaceSpan{1000};
// While careful, the kernel holds at most this much unsent (or the connection's own bound, when
// smaller): ahead of a close, a link that takes a hundred bytes a second has some half a minute.
constexpr size_t kCarefulUnsent = 2048;

size_t Conn::careful_bound() const { return std::min(opts_.kernel_unsent_bytes, kCarefulUnsent); }

// After a data write that took `took`: one the peer kept waiting makes the writer careful.
// Only where the kernel's unsent bytes have a bound and frames are gathered (the gateway).
void Conn::note_write_pace(SteadyClock::duration took) {
  if (took < kStalled || careful_ || !opts_.coalesce || opts_.kernel_unsent_bytes == 0) return;
  const int fd = beast::get_lowest_layer(ws_).native_handle();
  careful_ = true;
  pace_from_ = SteadyClock::now();
  if (!tcp_bytes_acked(fd, pace_acked_)) pace_acked_ = 0;
  limit_unsent(fd, careful_bound());
}

// While careful, after a wait for room: once a span has passed, the peer's pace over it.
void Conn::check_pace() {
  const auto now = SteadyClock::now();
  if (now - pace_from_ < kPaceSpan) return;
  const int fd = beast::get_lowest_layer(ws_).native_handle();
  uint64_t acked = 0;
  if (!tcp_bytes_acked(fd, acked)) return;
  const double seconds = std::chrono::duration<double>(now - pace_from_).count();
  if (double(acked - pace_acked_) >= double(opts_.write_bytes) * seconds) {
    careful_ = false;
    limit_unsent(fd, opts_.kernel_unsent_bytes);
    return;
  }
  pace_from_ = now;
  pace_acked_ = acked;
}

// What the next pull may take. While the kernel holds unsent bytes (the peer's window is
// full: it is not keeping up just now, and may be a slow link) no more than the kernel's room
// under its bound, a frame at least, so what waits outside the owner's queue stays a few KiB
// before the peer's pace is known; while careful the same under the careful bound, and 0 when
// there is no room (wait for it). Otherwise a write's worth.
size_t Conn::pull_bound() {
  if (!opts_.coalesce) return SIZE_MAX;
  if (opts_.kernel_unsent_bytes == 0) return opts_.write_bytes;
  size_t unsent = 0;
  if (!tcp_unsent_bytes(beast::get_lowest_layer(ws_).native_handle(), unsent)) return opts_.write_bytes;
  if (!careful_ && unsent == 0) return opts_.write_bytes;
  const size_t bound = careful_ ? careful_bound() : opts_.kernel_unsent_bytes;
  if (bound > unsent) return std::min(bound - unsent, opts_.write_bytes);
  return careful_ ? 0 : 1;
}

// Careful and the kernel has no room: the socket reports writable once the peer took half of
// what waits there; nothing is pulled meanwhile, so the frames (and their lateness) stay in
// the owner's queue. A close requested meanwhile goes on by itself.
void Conn::wait_room() {
  waiting_room_ = true;
  begin_busy(SteadyClock::now());
  rearm();
  beast::get_lowest_layer(ws_).async_wait(asio::socket_base::wait_write, [self = shared_from_this()](error_code ec) {
    self->waiting_room_ = false;
    if (self->dead_) return self->hard_close();
    if (ec) {
      self->finish_write();
      return self->hard_close();
    }
    self->guard([&] {
      self->check_pace();
      self->pump();
    });
  });
}

void Conn::pump() {
  if (!started_ || writing_ || waiting_room_ || write_ended_ || dead_ || closing_) return;
  // A requested close goes before frames still waiting.
  if (close_requested()) return do_close_with();
  // Frames pulled earlier and not written yet go first (one message each).
  if (next_out_ >= out_.size()) {
    out_.clear();
    next_out_ = 0;
    // One write is bounded: a client that reads slowly holds at most that much outside
    // the owner's queue, and a ping or close waits behind one such write at most.
    more_ = false;
    const size_t most = pull_bound();
    if (most == 0) return wait_room();
    bool open = ev_.pull ? ev_.pull(out_, most, more_) : false;
    if (out_.empty()) {
      if (!open) {
        // The queue may have been closed right after a close was requested.
        if (close_requested()) return do_close_with();
        // The queue was closed: a close message with an empty payload, then stop.
        closing_ = true;
        close_in_flight_ = true;
        begin_busy(SteadyClock::now());
        rearm();
        ws_.async_close(bws::close_reason(), [self = shared_from_this()](error_code) {
          self->close_in_flight_ = false;
          self->finish_write();
          self->hard_close();
        });
      }
      return;
    }
  }
  static const char kNewline = '\n';
  bufs_.clear();
  if (opts_.coalesce) {
    bufs_.reserve(out_.size() * 2);
    for (size_t i = 0; i < out_.size(); ++i) {
      if (i) bufs_.emplace_back(&kNewline, 1);
      bufs_.emplace_back(out_[i]->data(), out_[i]->size());
    }
    next_out_ = out_.size();
    write_frames_ = out_.size();
  } else {
    bufs_.emplace_back(out_[next_out_]->data(), out_[next_out_]->size());
    ++next_out_;
    write_frames_ = 1;
  }
  writing_ = true;
  write_started_ = SteadyClock::now();
  begin_busy(write_started_);
  rearm();
  ws_.text(true);
  // A view, not the vector: the write operation keeps a copy of its buffer sequence,
  // and bufs_ lives (unchanged) until the completion.
  ws_.async_write(std::span<const asio::const_buffer>(bufs_), [self = shared_from_this()](error_code ec, size_t) {
    self->writing_ = false;
    self->note_write_pace(SteadyClock::now() - self->write_started_);
    if (self->next_out_ >= self->out_.size()) {
      self->out_.clear();
      self->next_out_ = 0;
    }
    if (ec) {
      self->finish_write();
      self->hard_close();
      return;
    }
    if (self->dead_) return self->hard_close();
    // Queued behind the wake-ups already waiting, so frames that arrive meanwhile join
    // the next write instead of each costing a write of its own. A write that carried
    // several frames says they come faster than one write each: the next one is paced.
    // A wake-up that came meanwhile (an answer to this client) goes first, and so do
    // frames the last pull left waiting (nothing to gather by waiting for them).
    const bool woken = std::exchange(self->woken_, false);
    if (woken || self->more_ || self->write_frames_ < 2 || !self->pace_next_write())
      asio::post(self->ws_.get_executor(), [self] { self->pump(); });
  });
}

// Sends the requested close: its text message (if any), then the close frame. A
// message write in flight finishes first; its completion comes back here through
// pump().
void Conn::do_close_with() {
  if (closing_ || dead_ || writing_ || text_in_flight_) return;
  const CloseRequest* asked = close_req_.load();
  if (!asked) return;
  CloseRequest req = *asked;
  closing_ = true;
  uint16_t code = req.code;
  std::string reason = std::move(req.reason);
  WsFrame text_first = std::move(req.text_first);
  auto send_close = [self = shared_from_this(), code, reason]() {
    if (self->dead_) return self->hard_close();
    self->close_in_flight_ = true;
    self->begin_busy(SteadyClock::now());
    self->rearm();
    bws::close_reason cr;
    if (code != 1005) {
      cr.code = code;
      cr.reason = bws::reason_string(reason.substr(0, 123).c_str());
    }
    self->ws_.async_close(cr, [self](error_code) {
      self->close_in_flight_ = false;
      self->hard_close();
    });
  };
  if (text_first) {
    text_in_flight_ = true;
    begin_busy(SteadyClock::now());
    rearm();
    ws_.text(true);
    ws_.async_write(asio::buffer(*text_first),
                    [self = shared_from_this(), text_first, send_close](error_code ec, size_t) {
                      self->text_in_flight_ = false;
                      if (ec) return self->hard_close();
                      send_close();
                    });
    return;
  }
  send_close();
}

}  // namespace qirova::net::ws_detail
