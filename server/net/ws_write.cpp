// A WebSocket connection's writer: the frames pulled from the owner's queue (joined
// into one message, or one message each), and the close frames.
#include <boost/asio/post.hpp>

#include <cstdint>
#include <span>
#include <utility>

#include "net/ws_conn.h"

namespace qirova::net::ws_detail {

void Conn::pump() {
  if (!started_ || writing_ || write_ended_ || dead_ || closing_) return;
  // A requested close goes before frames still waiting.
  if (close_requested()) return do_close_with();
  // Frames pulled earlier and not written yet go first (one message each).
  if (next_out_ >= out_.size()) {
    out_.clear();
    next_out_ = 0;
    // One write is bounded: a client that reads slowly holds at most that much outside
    // the owner's queue, and a ping or close waits behind one such write at most.
    more_ = false;
    bool open = ev_.pull ? ev_.pull(out_, opts_.coalesce ? opts_.write_bytes : SIZE_MAX, more_) : false;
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
  begin_busy(SteadyClock::now());
  rearm();
  ws_.text(true);
  // A view, not the vector: the write operation keeps a copy of its buffer sequence,
  // and bufs_ lives (unchanged) until the completion.
  ws_.async_write(std::span<const asio::const_buffer>(bufs_), [self = shared_from_this()](error_code ec, size_t) {
    self->writing_ = false;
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
