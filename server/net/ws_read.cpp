// A WebSocket connection's read loop: one message at a time, the next read only after
// the owner asks for it.
#include <boost/beast/core/buffers_to_string.hpp>

#include "net/ws_conn.h"

namespace qirova::net::ws_detail {

void Conn::do_read() {
  if (reading_) return;
  reading_ = true;
  ws_.async_read(rbuf_, [self = shared_from_this()](error_code ec, size_t) {
    self->guard([&] { self->on_read(ec); });
  });
}

void Conn::on_read(error_code ec) {
  reading_ = false;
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
  std::string msg = beast::buffers_to_string(rbuf_.data());
  rbuf_.consume(rbuf_.size());
  if (rbuf_.capacity() > 16384) rbuf_.shrink_to_fit();
  if (ev_.on_message) ev_.on_message(std::move(msg));
  else do_read();
}

}  // namespace qirova::net::ws_detail
