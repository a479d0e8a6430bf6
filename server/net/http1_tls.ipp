// Session<TlsStream> members only a TLS connection has: the handshake, the ALPN choice
// (HTTP/2 or an ACME validation), and the relay that carries a WebSocket between the
// TLS stream and the plain transport. Compiled by http1_tls.cpp.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <cstring>

#include "net/h2.h"
#include "net/http1_session.h"

namespace qirova::net {

// The handshake has its own deadline: a silent or non-TLS peer never reaches a worker.
template <class Stream>
void Session<Stream>::handshake() requires(kTls) {
  tcp_().expires_after(srv_->opts.tls->options().handshake_timeout);
  stream_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
    self->guard([&] {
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

template <class Stream>
bool Session<Stream>::alpn_is(std::string_view proto) requires(kTls) {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream_.native_handle(), &p, &len);
  return len == proto.size() && std::memcmp(p, proto.data(), len) == 0;
}

template <class Stream>
bool Session<Stream>::chose_h2() requires(kTls) { return alpn_is("h2"); }

// The stream moves to an HTTP/2 session; this object leaves the registry first, so nothing
// reaches the moved-from stream.
template <class Stream>
void Session<Stream>::to_h2() requires(kTls) {
  {
    std::lock_guard lk(srv_->mu);
    srv_->sessions.erase(this);
  }
  closed_ = true;
  moved_ = true;
  start_h2(std::move(stream_), srv_, ssl_, peer_ip_, peer_port_, std::move(buf_), std::move(unfinished_),
           std::move(tls_share_));
}

// A WebSocket over TLS: the transport speaks plain WebSocket on one end of a socket
// pair, and this connection carries the bytes between that pair and the TLS stream.
template <class Stream>
void Session<Stream>::relay_to(std::shared_ptr<WsUpgrade> up, const http::Request& req) requires(kTls) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return close();
  relay_.emplace(stream_.get_executor());
  error_code ec;
  relay_->assign(asio::local::stream_protocol(), sv[0], ec);
  if (ec) {
    ::close(sv[0]);
    ::close(sv[1]);
    return close();
  }
  idle_ = true;  // shutdown closes it at once, as it would a plain upgraded socket
  up->transport->adopt(sv[1], req, std::move(up));
  // Bytes that arrived behind the upgrade request belong to the WebSocket.
  if (buf_.size() > 0) {
    auto pending = std::make_shared<std::string>(beast::buffers_to_string(buf_.data()));
    buf_.consume(buf_.size());
    asio::async_write(*relay_, asio::buffer(*pending), [self = shared_from_this(), pending](error_code e, size_t) {
      self->guard([&] {
        if (e) return self->close();
        self->pump_in();
      });
    });
  } else {
    pump_in();
  }
  pump_out();
}

// TLS -> transport.
template <class Stream>
void Session<Stream>::pump_in() {
  tcp_().expires_never();
  io_.async_read_some(asio::buffer(in_, sizeof in_), [self = shared_from_this()](error_code ec, size_t n) {
    self->guard([&] {
      if (ec) return self->close();
      asio::async_write(*self->relay_, asio::buffer(self->in_, n), [self](error_code e, size_t) {
        self->guard([&] {
          if (e) return self->close();
          self->pump_in();
        });
      });
    });
  });
}

// Transport -> TLS.
template <class Stream>
void Session<Stream>::pump_out() {
  relay_->async_read_some(asio::buffer(out_, sizeof out_), [self = shared_from_this()](error_code ec, size_t n) {
    self->guard([&] {
      if (ec) return self->close();
      asio::async_write(self->io_, asio::buffer(self->out_, n), [self](error_code e, size_t) {
        self->guard([&] {
          if (e) return self->close();
          self->pump_out();
        });
      });
    });
  });
}
}  // namespace qirova::net
