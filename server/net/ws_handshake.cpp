// A WebSocket connection's upgrade: the handshake answer to the request the HTTP
// server read, with the stream's options set first.
#include <boost/asio/dispatch.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "net/ws_conn.h"

namespace qirova::net::ws_detail {

// Rebuilds the parsed request as a Beast one, since the HTTP server has already consumed its
// bytes, then moves to the stream's executor to set options and answer.
void Conn::accept(const http::Request& r, std::shared_ptr<WsUpgrade> up) {
  auto req = std::make_shared<bhttp::request<bhttp::empty_body>>();
  req->method_string(r.method);
  req->target(r.target);
  // Beast writes HTTP/1.1 as 11; the WebSocket handshake rejects anything lower.
  req->version(11);
  for (const auto& [k, v] : r.headers.items()) req->insert(k, v);
  asio::dispatch(ws_.get_executor(), [self = shared_from_this(), req, up = std::move(up)]() mutable {
    self->ws_.read_message_max(self->opts_.read_limit);
    self->ws_.auto_fragment(false);
    // The callback is stored inside ws_, which this object owns, so a shared pointer here would
    // form a cycle and keep the connection alive forever.
    self->ws_.control_callback([c = self.get()](bws::frame_type kind, beast::string_view) {
      if (kind != bws::frame_type::pong) return;
      c->read_deadline_.store(ticks(SteadyClock::now() + c->opts_.read_deadline));
      c->awaiting_ping_.store(true);
      if (c->ev_.on_pong) c->ev_.on_pong();
    });
    self->ws_.set_option(bws::stream_base::decorator([](bws::response_type& res) {
      res.set(bhttp::field::server, "qirova");
    }));
    self->text_in_flight_ = true;  // the handshake answer is bounded like any write
    self->begin_busy(SteadyClock::now());
    self->rearm();
    // The handler holds req because async_accept takes it by reference, and self so the stream
    // outlives the handshake.
    self->ws_.async_accept(*req, [self, req, up](error_code ec) {
      self->guard([&] {
        self->text_in_flight_ = false;
        if (ec) {
          self->hard_close();
          return;
        }
        // The connection may have died during the handshake; on_open is then skipped.
        if (self->dead_) return;
        if (up->on_open) up->on_open(self);
        else self->hard_close();
      });
    });
  });
}

}  // namespace qirova::net::ws_detail
