// Session<TlsStream> members only a TLS connection has: the handshake, the ALPN choice
// (HTTP/2 or an ACME validation), and the hand-over of a WebSocket to the transport.
// Compiled by http1_tls.cpp.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>

#include <cstring>

#include "net/h2.h"
#include "net/http1_session.h"
#include "net/tls_socket.h"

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

// A WebSocket over TLS: the transport takes the connection itself. What the engine read
// behind the request is decrypted now (a record cut short stays inside the library, which
// completes it from the socket); then the library reads and writes the socket directly,
// and this object, with the engine's buffers, goes.
template <class Stream>
void Session<Stream>::hand_tls(std::shared_ptr<WsUpgrade> up, const http::Request& req) requires(kTls) {
  SSL* s = stream_.native_handle();
  WsTls tls;
  tls.pending = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  for (;;) {
    char piece[4096];
    size_t got = 0;
    error_code ec;
    const TlsStep st = tls_call(s, true, piece, sizeof piece, got, ec);
    if (st == TlsStep::Done) {
      tls.pending.append(piece, got);
      continue;
    }
    if (st != TlsStep::WantRead || BIO_ctrl_pending(SSL_get_rbio(s)) != 0) return close();
    break;
  }
  error_code ec;
  const int fd = tcp_().socket().release(ec);
  if (ec) return close();
  BIO* sock = BIO_new_socket(fd, BIO_NOCLOSE);
  if (!sock) {
    ::close(fd);
    return close();
  }
  SSL_up_ref(s);  // the engine's own reference goes with this object
  SSL_set_bio(s, sock, sock);  // frees the engine's end of its BIO pair
  tls.ssl = s;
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
