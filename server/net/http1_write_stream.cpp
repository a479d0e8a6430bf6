// Session members for a body made while it is sent (http::Response::source): pieces
// pulled on the pool one at a time, each written before the next is asked for.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>

#include "net/http1_send.ipp"

namespace qirova::net {

// A body made while it is sent (Response::source): chunked unless its length is known
// (an HTTP/1.0 client gets it delimited by the close). The first piece is pulled before
// the header goes out, so a source that fails at once still gets a plain 500; a later
// failure can only abort the connection.
void Session::stream_answer(std::shared_ptr<http::Ctx> ctx, bool keep) {
  http::Response& src = ctx->res;
  if (!src.source_length && version_ < 11) keep = false;
  if (head_) {
    release_source(srv_->pool, std::move(src.source));
    auto hdr = std::make_shared<bhttp::response<bhttp::empty_body>>();
    fill(*hdr, src, keep);
    if (src.source_length) hdr->set(bhttp::field::content_length, std::to_string(*src.source_length));
    else if (version_ >= 11) hdr->set(bhttp::field::transfer_encoding, "chunked");
    return send(hdr, keep, ctx);
  }
  out_pull_ = std::make_shared<BodyPull>(std::move(src.source), srv_->pool, src.source_length);
  pull_piece(out_pull_, std::move(ctx), keep);
}

void Session::pull_piece(std::shared_ptr<BodyPull> b, std::shared_ptr<http::Ctx> ctx, bool keep) {
  auto self = shared_from_this();
  auto ex = stream_.get_executor();
  pull_with_retry(
      b, ex, [self, b, ctx, keep] { asio::dispatch(self->stream_.get_executor(), [self, b, ctx, keep] { self->guard([&] { self->on_piece(b, ctx, keep); }); }); },
      [self, b, ctx, keep] {
        b->error = "the worker pool stayed full";
        b->more = false;
        asio::post(self->stream_.get_executor(), [self, b, ctx, keep] { self->guard([&] { self->on_piece(b, ctx, keep); }); });
      },
      std::chrono::steady_clock::now() + srv_->opts.body_timeout);
}

void Session::on_piece(std::shared_ptr<BodyPull> b, std::shared_ptr<http::Ctx> ctx, bool keep) {
  if (closed_ || out_pull_ != b) return b->drop();
  if (!b->error.empty()) {
    out_pull_.reset();
    b->drop();
    if (!b->header_sent) {
      log::error("streamed answer failed before its first byte",
                 {{"error", boost::json::string(b->error)}, {"req_id", boost::json::string(ctx->request_id)}});
      ctx->res = http::Response{};
      ctx->status_only(500);
      return write(std::move(ctx));
    }
    log::warn("streamed answer failed, connection aborted",
              {{"error", boost::json::string(b->error)}, {"req_id", boost::json::string(ctx->request_id)}});
    return close();
  }
  if (b->header_sent) return write_piece(std::move(b), std::move(ctx), keep);
  b->header_sent = true;
  auto hdr = std::make_shared<bhttp::response<bhttp::empty_body>>();
  fill(*hdr, ctx->res, keep);
  if (b->length) {
    hdr->set(bhttp::field::content_length, std::to_string(*b->length));
  } else if (version_ >= 11) {
    hdr->set(bhttp::field::transfer_encoding, "chunked");
    b->chunked = true;
  }
  auto sr = std::make_shared<bhttp::serializer<false, bhttp::empty_body>>(*hdr);
  tcp_().expires_after(srv_->opts.body_timeout);
  bhttp::async_write_header(io_, *sr, [self = shared_from_this(), hdr, sr, b, ctx, keep](error_code ec, size_t) {
    self->guard([&] {
      if (ec) return self->stream_broke(b, ec);
      self->write_piece(b, ctx, keep);
    });
  });
}

// Writes the piece pulled last (a client that takes nothing for body_timeout is dropped),
// then pulls the next or ends the body.
void Session::write_piece(std::shared_ptr<BodyPull> b, std::shared_ptr<http::Ctx> ctx, bool keep) {
  auto after = [self = shared_from_this(), b, ctx, keep](error_code ec, size_t) {
    self->guard([&] {
      self->tcp_().expires_never();
      if (ec) return self->stream_broke(b, ec);
      if (b->more) return self->pull_piece(b, ctx, keep);
      self->end_stream(b, ctx, keep);
    });
  };
  if (b->piece.empty()) return after({}, 0);
  tcp_().expires_after(srv_->opts.body_timeout);
  if (!b->chunked) return asio::async_write(io_, asio::buffer(b->piece), std::move(after));
  char hex[24];
  int n = std::snprintf(hex, sizeof hex, "%zx\r\n", b->piece.size());
  b->chunk_head.assign(hex, size_t(n));
  std::array<asio::const_buffer, 3> bufs{asio::buffer(b->chunk_head), asio::buffer(b->piece), asio::buffer("\r\n", 2)};
  asio::async_write(io_, bufs, std::move(after));
}

void Session::end_stream(std::shared_ptr<BodyPull> b, std::shared_ptr<http::Ctx> ctx, bool keep) {
  out_pull_.reset();
  b->drop();
  auto done = [self = shared_from_this(), b, ctx, keep](error_code ec, size_t) {
    self->guard([&] {
      self->tcp_().expires_never();
      if (ec) return self->stream_broke(b, ec);
      if (!keep) return self->linger_ ? self->linger_close() : self->close();
      self->wait_request(false);
    });
  };
  if (!b->chunked) return done({}, 0);
  static constexpr std::string_view kLast = "0\r\n\r\n";
  tcp_().expires_after(srv_->opts.body_timeout);
  asio::async_write(io_, asio::buffer(kLast.data(), kLast.size()), std::move(done));
}

// The client left (or stopped reading) in the middle of a streamed answer.
void Session::stream_broke(const std::shared_ptr<BodyPull>& b, const error_code& ec) {
  out_pull_.reset();
  b->drop();
  if (ec != beast::error::timeout && !broken_connection(ec))
    log::warn("streamed answer write failed", {{"error", boost::json::string(ec.message())}});
  close();
}

}  // namespace qirova::net
