// Session<Stream> members that send one answer message of any body type, shared by
// http1_write.ipp and http1_write_file.ipp.
#pragma once
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/json/object.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "common/log.h"
#include "net/http1_session.h"

namespace qirova::net {

template <class Stream>
template <class Body>
void Session<Stream>::fill(bhttp::response<Body>& res, const http::Response& src, bool keep) {
  res.version(version_);
  res.result(static_cast<unsigned>(src.status ? src.status : 200));
  for (const auto& [k, v] : src.headers.items()) res.insert(k, v);
  res.keep_alive(keep);
}

// A file body of a known size; HEAD gets the same header and no body.
template <class Stream>
template <class Msg>
void Session<Stream>::send_sized(std::shared_ptr<Msg> res, uint64_t size, bool keep, std::shared_ptr<http::Ctx> ctx) {
  res->content_length(size);
  if (head_) {
    auto hdr = std::make_shared<bhttp::response<bhttp::empty_body>>();
    fill(*hdr, ctx->res, keep);
    hdr->set(bhttp::field::content_length, std::to_string(size));
    return send(hdr, keep, ctx);
  }
  send(res, keep, ctx);
}

template <class Stream>
template <class Msg>
void Session<Stream>::send(std::shared_ptr<Msg> res, bool keep, std::shared_ptr<http::Ctx> ctx) {
  auto sr = std::make_shared<bhttp::serializer<false, typename Msg::body_type>>(*res);
  if (head_) sr->split(true);
  auto done = [self = shared_from_this(), res, sr, keep, ctx](error_code ec, size_t) {
    self->guard([&] { self->after_write(ec, keep, *ctx); });
  };
  if (head_) bhttp::async_write_header(io_, *sr, std::move(done));
  else bhttp::async_write(io_, *sr, std::move(done));
}

template <class Stream>
void Session<Stream>::after_write(const error_code& ec, bool keep, const http::Ctx& ctx) {
  if (ec) {
    if (broken_connection(ec))
      log::warn("request connection broke", {{"error", boost::json::string(ec.message())},
                                             {"method", boost::json::string(ctx.req.method)},
                                             {"req_id", boost::json::string(ctx.request_id)}});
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
template <class Stream>
void Session<Stream>::tls_goodbye() {
  if constexpr (kTls) {
    if (!closed_) stream_.goodbye();
  }
}

}  // namespace qirova::net
