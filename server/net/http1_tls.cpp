// Session members only a TLS connection has: the handshake, the ALPN choice (HTTP/2 or an
// ACME validation), and the hand-overs to HTTP/2 and the WebSocket transport.
#include <boost/beast/core/buffers_to_string.hpp>

#include <cstring>

#include "net/h2.h"
#include "net/http1_session.h"

namespace qirova::net {

// The handshake has its own deadline: a silent or non-TLS peer never reaches a worker.
void Session::handshake() {
  tcp_().expires_after(srv_->opts.tls->options().handshake_timeout);
  // At the handshake cap the place whose client kept it waiting the longest gives way.
  stream_.on_handshake_turns([this](bool client) { handshaking_.turn(client); });
  stream_.async_handshake([self = shared_from_this()](error_code ec) {
    self->guard([&] {
      self->handshaking_.release();
      if (ec) return self->close();
      // A validation only needs the handshake's certificate.
      if (self->alpn_is(kAcmeTlsAlpn)) return self->close();
      // A refused connection is answered over HTTP/1.1 only.
      if (self->chose_h2()) return self->refused_ ? self->close() : self->to_h2();
      const auto& o = self->srv_->opts;
      self->deadline_ = std::chrono::steady_clock::now() +
                        (self->refused_ ? std::min(o.refused_head_wait, o.header_timeout) : o.header_timeout);
      self->wait_request(true);
    });
  });
}

bool Session::alpn_is(std::string_view proto) {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream_.native_handle(), &p, &len);
  return len == proto.size() && std::memcmp(p, proto.data(), len) == 0;
}

bool Session::chose_h2() { return alpn_is("h2"); }

// The stream moves to an HTTP/2 session; this object leaves the registry first, so nothing
// reaches the moved-from stream.
void Session::to_h2() {
  {
    std::lock_guard lk(srv_->mu);
    srv_->sessions.erase(this);
  }
  closed_ = true;
  moved_ = true;
  start_h2(std::move(stream_), srv_, ssl_, peer_ip_, peer_key_, peer_port_, std::move(buf_), std::move(unfinished_),
           std::move(tls_share_));
}

// A WebSocket over TLS: the transport takes the connection itself, with its SSL object
// (which keeps what it read and did not hand out yet) and the plaintext buffered here.
void Session::hand_tls(std::shared_ptr<WsUpgrade> up, const http::Request& req) {
  // An idle session holds no record buffer: the library gives them back between records.
  buffers_kept_ = false;
  stream_.keep_buffers(false);
  WsTls tls;
  tls.pending = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  error_code ec;
  const int fd = tcp_().socket().release(ec);
  if (ec) return close();
  tls.ssl = stream_.release();
  // The connection's place among its address's TLS connections goes with it, and the
  // server's registry of those places stays until it is given back.
  struct ShareHold {
    std::shared_ptr<HttpServer::Impl> srv;
    UnfinishedSlot slot;  // after srv: given back first
  };
  auto hold = std::make_shared<ShareHold>();
  hold->srv = srv_;
  hold->slot = std::move(tls_share_);
  tls.hold = std::move(hold);
  closed_ = true;
  up->transport->adopt(fd, req, std::move(up), std::move(tls));
}
}  // namespace qirova::net
