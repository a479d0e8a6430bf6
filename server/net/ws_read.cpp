// A WebSocket connection's read loop: one message at a time, the next read only after
// the owner asks for it.
//
// An idle connection waits in a one-byte read into the connection itself, so no
// buffer is held until a frame arrives (with thousands of idle connections a buffer
// prepared up front would be most of what each costs). Once the message has begun,
// the rest is read straight into the string handed to the owner.
#include "net/ws_conn.h"

namespace qirova::net::ws_detail {

void Conn::do_read() {
  if (reading_) return;
  reading_ = true;
  ws_.async_read_some(asio::buffer(&first_, 1), [self = shared_from_this()](error_code ec, size_t n) {
    self->guard([&] { self->on_first(ec, n); });
  });
}

void Conn::on_first(error_code ec, size_t n) {
  if (ec) return on_read(ec);
  reading_msg_ = std::make_unique<Reading>(std::string(&first_, n));
  // An empty message, or a one-byte one: nothing more to read.
  if (ws_.is_message_done()) return on_read(ec);
  ws_.async_read(reading_msg_->buf, [self = shared_from_this()](error_code ec, size_t) {
    self->guard([&] { self->on_read(ec); });
  });
}

void Conn::on_read(error_code ec) {
  reading_ = false;
  auto reading = std::move(reading_msg_);
  if (ec) {
    WsEnd e;
    e.error = ec.message();
    if (ec == bws::error::closed) {
      e.close_frame = true;
      e.code = ws_.reason().code ? static_cast<uint16_t>(ws_.reason().code) : 1005;
      e.reason = std::string(ws_.reason().reason.c_str());
    }
    finish_read(e);
    if (!close_in_flight_) hard_close();
    return;
  }
  std::string msg = std::move(reading->msg);
  reading.reset();
  if (!ev_.on_message) return do_read();
  // Until resume_read nothing is read: the read deadline waits meanwhile.
  holding_ = true;
  held_at_ = SteadyClock::now();
  ev_.on_message(std::move(msg));
}

}  // namespace qirova::net::ws_detail
