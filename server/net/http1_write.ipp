// Session<Stream> members for the answer: the hand-over of an upgraded connection, a
// string body, (http1_write_file.ipp) a file or (http1_write_stream.ipp) a body made while
// it is sent; then keep-alive or close. Included once
// per stream type by http1_write_tcp.cpp and http1_write_tls.cpp.
#pragma once
#include <boost/beast/http/string_body.hpp>

#include "net/http1_send.ipp"

namespace qirova::net {

template <class Stream>
void Session<Stream>::write(std::shared_ptr<http::Ctx> ctx) {
  if (auto up = std::dynamic_pointer_cast<WsUpgrade>(ctx->res.upgrade); up && up->transport) {
    // The WebSocket transport takes the socket over and answers the handshake itself.
    if constexpr (kTls) return relay_to(std::move(up), ctx->req);
    error_code ec;
    int fd = tcp_().socket().release(ec);
    if (ec) return close();
    up->transport->adopt(fd, ctx->req, std::move(up));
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


}  // namespace qirova::net
