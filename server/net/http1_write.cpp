// Session members for the answer: the hand-over of an upgraded connection, a string body,
// (http1_write_file.cpp) a file or (http1_write_stream.cpp) a body made while it is sent;
// then keep-alive or close.
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <charconv>

#include "common/encoding.h"

#include "net/http1_send.ipp"

namespace qirova::net {

void Session::write(std::shared_ptr<http::Ctx> ctx) {
  // Cut for its pace (the 408 went out instead) or closed meanwhile: nothing to write.
  if (closed_ || pace_cut_) {
    release_source(srv_->pool, std::move(ctx->res.source));
    return close();
  }
  // Counted while its body is still being read (an early answer lingers, then closes).
  if (!body_pending_) unfinished_.release();
  pace_on_ = false;
  if (auto up = std::dynamic_pointer_cast<WsUpgrade>(ctx->res.upgrade); up && up->transport) {
    // The WebSocket transport takes the socket over and answers the handshake itself.
    if (tls_) return hand_tls(std::move(up), ctx->req);
    // What the client sent behind the request (its first frames) goes on with the socket.
    WsTls plain;
    plain.pending = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    error_code ec;
    int fd = tcp_().socket().release(ec);
    if (ec) return close();
    up->transport->adopt(fd, ctx->req, std::move(up), std::move(plain));
    return;
  }
  http::Response& src = ctx->res;
  // A streamed body the handler left unread cannot be skipped: the connection ends.
  bool keep = keep_alive_ && !srv_->stopping && !src.upgrade && !body_pending_;
  if (body_pending_) linger_ = true;
  int status = src.status ? src.status : 200;
  bool no_body = status < 200 || status == 204 || status == 304;
  if (src.source) {
    if (!no_body) return stream_answer(std::move(ctx), keep);
    release_source(srv_->pool, std::move(src.source));
  }
  if (!src.file_parts.empty() && !no_body && !src.file_path.empty()) return write_parts(std::move(ctx), keep);
  if (!src.file_path.empty() && !no_body) return write_file(std::move(ctx), keep);
  if (status >= 100 && status <= 999 && plain_fields(src)) return send_plain(std::move(ctx), keep, no_body);
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
  fill(*res, src, keep);
  if (no_body) {
    res->erase(bhttp::field::content_length);
  } else if (head_) {
    res->set(bhttp::field::content_length, std::to_string(src.body.size()));
  } else {
    res->body() = std::move(src.body);
    res->prepare_payload();
  }
  send(res, keep, ctx);
}

// Whether the head of a string answer can be written without the serializer: the
// handler set none of the fields that framing owns.
bool Session::plain_fields(const http::Response& r) {
  for (const auto& [k, v] : r.headers.items())
    if (str::iequals(k, "Content-Length") || str::iequals(k, "Connection") || str::iequals(k, "Transfer-Encoding"))
      return false;
  return true;
}

// A string answer: the head is built in a buffer the connection keeps (the bytes the
// serializer would write), and head and body leave in one gathered write.
void Session::send_plain(std::shared_ptr<http::Ctx> ctx, bool keep, bool no_body) {
  const http::Response& src = ctx->res;
  const int status = src.status ? src.status : 200;
  std::string& h = head_buf_;
  h.assign("HTTP/");
  h += char('0' + version_ / 10);
  h += '.';
  h += char('0' + version_ % 10);
  h += ' ';
  char num[24];
  h.append(num, std::to_chars(num, num + sizeof num, status).ptr);
  h += ' ';
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  h.append(reason.data(), reason.size());
  h += "\r\n";
  for (const auto& [k, v] : src.headers.items()) {
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  if (version_ >= 11) {
    if (!keep) h += "Connection: close\r\n";
  } else if (keep) {
    h += "Connection: keep-alive\r\n";
  }
  if (!no_body) {
    h += "Content-Length: ";
    h.append(num, std::to_chars(num, num + sizeof num, src.body.size()).ptr);
    h += "\r\n";
  }
  h += "\r\n";
  std::array<asio::const_buffer, 2> out{asio::buffer(h), asio::const_buffer()};
  if (!no_body && !head_) out[1] = asio::buffer(src.body);
  asio::async_write(io_, out, [self = shared_from_this(), keep, ctx = std::move(ctx)](error_code ec, size_t) {
    self->guard([&] { self->after_write(ec, keep, *ctx); });
  });
}

void Session::after_write(const error_code& ec, bool keep, const http::Ctx& ctx) {
  if (ec) {
    if (broken_connection(ec))
      srv_->connection_broke(peer_ip_, "answer not written", [&] {
        return boost::json::object{{"error", ec.message()}, {"method", ctx.req.method}, {"req_id", ctx.request_id}};
      });
    return close();
  }
  if (ctx.res.upgrade) {
    // The WebSocket session type hooks in here and takes the socket over.
    log::warn("connection upgrade requested but not supported");
    return close();
  }
  if (!keep) {
    if (linger_) return linger_close();
    tls_goodbye();
    return close();
  }
  wait_request(false);
}

// A TLS connection that closes after its last answer says so first (the close_notify
// alert), so the client knows at once that the answer is whole.
void Session::tls_goodbye() {
  if (tls_) {
    if (!closed_) stream_.goodbye();
  }
}

}  // namespace qirova::net
