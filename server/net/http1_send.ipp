// Session member templates that send one answer message of any body type, shared by
// http1_write.cpp, http1_write_file.cpp, http1_write_parts.cpp and http1_write_stream.cpp.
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

template <class Body>
void Session::fill(bhttp::response<Body>& res, const http::Response& src, bool keep) {
  res.version(version_);
  res.result(static_cast<unsigned>(src.status ? src.status : 200));
  for (const auto& [k, v] : src.headers.items()) res.insert(k, v);
  res.keep_alive(keep);
}

// A file body of a known size; HEAD gets the same header and no body.
template <class Msg>
void Session::send_sized(std::shared_ptr<Msg> res, uint64_t size, bool keep, std::shared_ptr<http::Ctx> ctx) {
  res->content_length(size);
  if (head_) {
    auto hdr = std::make_shared<bhttp::response<bhttp::empty_body>>();
    fill(*hdr, ctx->res, keep);
    hdr->set(bhttp::field::content_length, std::to_string(size));
    return send(hdr, keep, ctx);
  }
  send(res, keep, ctx);
}

template <class Msg>
void Session::send(std::shared_ptr<Msg> res, bool keep, std::shared_ptr<http::Ctx> ctx) {
  auto sr = std::make_shared<bhttp::serializer<false, typename Msg::body_type>>(*res);
  if (head_) sr->split(true);
  auto done = [self = shared_from_this(), res, sr, keep, ctx](error_code ec, size_t) {
    self->guard([&] { self->after_write(ec, keep, *ctx); });
  };
  if (head_) bhttp::async_write_header(io_, *sr, std::move(done));
  else bhttp::async_write(io_, *sr, std::move(done));
}

}  // namespace qirova::net
