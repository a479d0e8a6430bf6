// Session members for reading: where a connection starts, the request header, the body
// (buffered or streamed) and the hand-over to the handler.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <boost/json/object.hpp>

#include "common/encoding.h"
#include "common/log.h"
#include "http/urlcodec.h"
#include "net/http1_session.h"

namespace qirova::net {

inline bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The socket's plain mode, or (ssl set) TLS from its handshake on.
static TlsStream make_stream(tcp::socket s, const std::shared_ptr<SslContext>& ssl) {
  if (ssl) return TlsStream(std::move(s), ssl->ctx.native_handle());
  return TlsStream(std::move(s));
}

Session::Session(tcp::socket s, std::shared_ptr<HttpServer::Impl> srv, std::shared_ptr<SslContext> ssl,
                 HandshakeSlot handshake)
    : ssl_(std::move(ssl)),
      tls_(ssl_ != nullptr),
      stream_(make_stream(std::move(s), ssl_)),
      srv_(std::move(srv)),
      handshaking_(std::move(handshake)) {}

void start_http1_session(tcp::socket s, std::shared_ptr<HttpServer::Impl> srv, std::shared_ptr<SslContext> ssl,
                         HandshakeSlot handshake) {
  std::make_shared<Session>(std::move(s), std::move(srv), std::move(ssl), std::move(handshake))->start();
}

Session::~Session() {
  if (moved_) return;
  std::lock_guard lk(srv_->mu);
  srv_->sessions.erase(this);
  srv_->cv.notify_all();
}

void Session::fault(const char* what) noexcept {
  try {
    log::error("connection handler failed, connection closed",
               {{"peer", boost::json::string(peer_ip_)}, {"error", boost::json::string(what)}});
  } catch (...) {
  }
  close();
}

// The per-address cap, for the request now being read: false (and one summarised log
// line per interval) when this address already has as many connections inside a request.
bool Session::count_unfinished(const std::string& addr, const std::string& group) {
  counted_ = true;
  if (unfinished_.take(srv_->unfinished, group, srv_->opts.max_unfinished_per_client)) return true;
  srv_->refused_connection(addr);
  return false;
}

// Over the cap: the head is read for a moment at most and answered 503 (reply_busy).
// False when too many refused connections wait for their heads already: close at once.
bool Session::begin_refusal() {
  if (!refusing_.take(srv_->refusing)) return false;
  refused_ = true;
  return true;
}

// TLS: the connection's place in its address's share of open connections. Over the share it
// is refused like one over the cap (its head read after the handshake, then 503); false when
// too many wait for that already: close at once.
bool Session::take_tls_share() {
  if (tls_) {
    const size_t cap = srv_->opts.max_tls_per_client;
    if (cap && !via_proxy_ && !tls_share_.take(srv_->tls_by_client, peer_key_, cap)) {
      const bool answered = begin_refusal();
      srv_->tls_share_refused(peer_ip_, !answered);
      return answered;
    }
  }
  return true;
}

std::chrono::milliseconds Session::head_wait() const {
  return refused_ ? std::min(srv_->opts.refused_head_wait, srv_->opts.header_timeout) : srv_->opts.header_timeout;
}

void Session::reply_busy() {
  auto ctx = std::make_shared<http::Ctx>();
  busy_answer(*ctx, srv_->opts.refused_retry_after);
  body_pending_ = !parser_->is_done();  // an unread body: the answer lingers, then closes
  refuse(std::move(ctx));
}

void Session::start() {
  {
    std::lock_guard lk(srv_->mu);
    srv_->sessions.emplace(this, std::weak_ptr<SessionBase>(weak_from_this()));
  }
  error_code ec;
  auto ep = tcp_().socket().remote_endpoint(ec);
  if (!ec) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    peer_ip_ = a.to_string();
    peer_port_ = ep.port();
  }
  peer_key_ = client_key(peer_ip_);
  // A proxy's connections are counted by the client each carries, once its header is in.
  via_proxy_ = srv_->opts.is_trusted_proxy && srv_->opts.is_trusted_proxy(peer_ip_);
  if (srv_->opts.max_unfinished_per_client && !via_proxy_ && !count_unfinished(peer_ip_, peer_key_)) {
    // No request can be read from a TLS connection before its handshake: closed.
    if (tls_ || !begin_refusal()) return close();
  }
  if (!take_tls_share()) return close();
  // Dropped for the cap while it was being set up: no key exchange for it.
  if (!handshaking_.attach(weak_from_this())) return close();
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->guard([&] {
      if (self->tls_) return self->handshake();
      self->deadline_ = std::chrono::steady_clock::now() + self->head_wait();
      self->wait_request(true);
    });
  });
}

// Shutdown: a connection between requests is closed; a busy one finishes first.
void Session::close_if_idle() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->idle_) self->close();
  });
}

void Session::force_close() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
}

// From a worker thread: parse the next piece of the body for b (StreamedBody::read).
void Session::request_body_bytes(std::shared_ptr<StreamedBody> b) {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this(), b = std::move(b)] {
    self->guard([&] { self->stream_read(b); });
  });
}

void Session::close() {
  closed_ = true;
  gone_.store(true);
  pace_on_ = false;
  unfinished_.release();
  refusing_.release();
  tls_share_.release();
  if (idle_timer_) idle_timer_->cancel();
  if (pace_timer_) pace_timer_->cancel();
  if (out_pull_) std::exchange(out_pull_, nullptr)->drop();
  error_code ec;
  tcp_().socket().shutdown(tcp::socket::shutdown_both, ec);
  tcp_().close();
}

// After an answer given while the client may still be sending its body: stop
// writing, swallow what still arrives for a moment, then close. Closing at once
// would reset the connection and could destroy the answer before it is read.
void Session::linger_close() {
  error_code ec;
  tcp_().socket().shutdown(tcp::socket::shutdown_send, ec);
  tcp_().expires_after(std::chrono::seconds(2));
  // A streamed body's next piece may be on its way (read ahead): the drain follows it.
  if (body_wait_) {
    linger_after_read_ = true;
    return;
  }
  drain(0);
}

void Session::drain(uint64_t total) {
  if (total > (uint64_t(64) << 20)) return close();
  buf_.consume(buf_.size());
  io_.async_read_some(buf_.prepare(65536), [self = shared_from_this(), total](error_code ec, size_t n) {
    self->guard([&] {
      if (ec) return self->close();
      self->buf_.commit(n);
      self->drain(total + n);
    });
  });
}

// Waits for the first byte of the next request (idle), then reads its header.
void Session::wait_request(bool first) {
  idle_ = true;
  hold_.release();
  sparser_.reset();
  if (srv_->stopping) return close();
  if (buf_.size() > 0) return read_header(first);
  // A request's buffer goes back once it is done: an idle connection keeps only a small one.
  if (buf_.capacity() > 16384) buf_.shrink_to_fit();
  if (first) {
    tcp_().expires_at(deadline_);
  } else {
    const auto now = std::chrono::steady_clock::now();
    idle_deadline_ = now + srv_->opts.idle_timeout;
    if (buffers_kept_) buffers_idle_at_ = now + srv_->opts.tls_buffers_idle;
    arm_idle_timer();
  }
  io_.async_read_some(buf_.prepare(4096), [self = shared_from_this(), first](error_code ec, size_t n) {
    self->guard([&] {
      if (ec) return self->close();
      self->buf_.commit(n);
      self->read_header(first);
    });
  });
}

// Closes a connection left idle past idle_deadline_, and gives a TLS connection's record
// buffers back once it has been idle up to buffers_idle_at_. The timer is not moved per
// request: when it fires early (the connection was busy, or waited again since) it is
// armed anew for the deadlines as they stand.
void Session::arm_idle_timer() {
  if (idle_armed_ || closed_) return;
  if (!idle_timer_) idle_timer_.emplace(stream_.get_executor());
  idle_armed_ = true;
  idle_timer_->expires_at(buffers_kept_ ? std::min(idle_deadline_, buffers_idle_at_) : idle_deadline_);
  // A weak reference: a pending time-out must not keep a finished connection alive.
  idle_timer_->async_wait([w = this->weak_from_this()](error_code ec) {
    auto self = w.lock();
    if (!self) return;
    self->guard([&] {
      self->idle_armed_ = false;
      if (ec || self->closed_) return;
      auto now = std::chrono::steady_clock::now();
      const auto& o = self->srv_->opts;
      if (!self->idle_) {
        self->idle_deadline_ = std::max(self->idle_deadline_, now + o.idle_timeout);
        self->buffers_idle_at_ = std::max(self->buffers_idle_at_, now + o.tls_buffers_idle);
      } else if (now >= self->idle_deadline_) {
        return self->close();
      } else if (self->buffers_kept_ && now >= self->buffers_idle_at_) {
        self->keep_buffers(false);
      }
      self->arm_idle_timer();
    });
  });
}

// TLS: the library keeps its record buffers between records (a request and its answer) or
// gives them back (an idle connection).
void Session::keep_buffers(bool keep) {
  if (!tls_ || buffers_kept_ == keep || closed_) return;
  buffers_kept_ = keep;
  stream_.keep_buffers(keep);
}

void Session::read_header(bool first) {
  idle_ = false;
  keep_buffers(true);
  linger_ = false;
  body_pending_ = false;
  overflow_ = false;
  keep_alive_ = true;
  pace_cut_ = false;
  parser_.emplace();
  parser_->header_limit(srv_->opts.header_limit);
  // The route's limit is known only once the header is in (checked in on_header).
  parser_->body_limit(boost::none);
  if (!first) {
    // A later request on a kept-alive connection counts again from its first byte.
    counted_ = false;
    if (srv_->opts.max_unfinished_per_client && !via_proxy_ && !count_unfinished(peer_ip_, peer_key_) && !begin_refusal())
      return close();
    // Usually the whole header is buffered already: parse it here, with no read
    // operation and no time-out to set and cancel.
    error_code ec;
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec != bhttp::error::need_more && (ec || parser_->is_header_done())) return on_header(ec);
    deadline_ = std::chrono::steady_clock::now() + head_wait();
  }
  parse_header();
}

// Parses what is buffered and reads more until the header is in. The parser runs here,
// inside this connection's own handler, so nothing it throws reaches the I/O thread.
void Session::parse_header() {
  if (buf_.size() > 0) {
    error_code ec;
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec != bhttp::error::need_more && (ec || parser_->is_header_done())) return on_header(ec);
  }
  tcp_().expires_at(deadline_);
  io_.async_read_some(buf_.prepare(beast::read_size(buf_, 65536)), [self = shared_from_this()](error_code ec, size_t n) {
    self->guard([&] {
      if (ec) return self->close();
      self->buf_.commit(n);
      self->parse_header();
    });
  });
}

// The client a trusted proxy's request carries, from the header now read.
std::string Session::forwarded_client() {
  http::Request probe;
  probe.peer_ip = peer_ip_;
  const auto& m = parser_->get();
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    auto it = m.find(name);
    if (it != m.end()) probe.headers.add(name, std::string_view(it->value().data(), it->value().size()));
  }
  return srv_->opts.client_address ? srv_->opts.client_address(probe) : peer_ip_;
}

// A connection from a trusted proxy counts against the cap of the client it carries, and,
// over TLS, against that client's share of connections from its first request on (a local
// client that sends no forwarded address is counted as itself).
bool Session::count_forwarded() {
  const size_t tls_cap = tls_ && via_proxy_ && !tls_share_.held() ? srv_->opts.max_tls_per_client : 0;
  if ((counted_ || !srv_->opts.max_unfinished_per_client) && !tls_cap) return true;
  std::string addr = forwarded_client();
  const std::string group = addr == peer_ip_ ? peer_key_ : client_key(addr);
  if (tls_cap && !tls_share_.take(srv_->tls_by_client, group, tls_cap)) {
    srv_->tls_share_refused(addr, !begin_refusal());  // on_header's begin_refusal finds it taken
    return false;
  }
  if (counted_ || !srv_->opts.max_unfinished_per_client) return true;
  counted_ = true;
  return count_unfinished(addr, group);
}

void Session::on_header(error_code ec) {
  if (ec == bhttp::error::header_limit) return reply_error(431, "Request Header Fields Too Large");
  if (ec == bhttp::error::bad_transfer_encoding) return reply_error(501, "Unsupported transfer encoding");
  if (ec) {
    if (is_parse_error(ec)) return reply_error(400, "Bad Request");
    return close();
  }
  tcp_().expires_never();
  if (!count_forwarded() && !begin_refusal()) return close();
  if (refused_) return reply_busy();
  auto& m = parser_->get();
  if (auto te = m[bhttp::field::transfer_encoding]; !te.empty()) {
    // Only plain "chunked": a coding stacked under it would reach handlers undecoded.
    if (!str::iequals(str::trim(std::string_view(te.data(), te.size())), "chunked"))
      return reply_error(501, "Unsupported transfer encoding");
  }
  if (parser_->is_done()) return dispatch_request();  // no body
  body_pending_ = true;
  parser_->eager(true);
  http::BodySpec spec{.limit = srv_->opts.body_limit};
  if (srv_->opts.body_spec_for || srv_->opts.body_limit_for) {
    std::string raw_path, raw_query;
    split_target(std::string_view(m.target().data(), m.target().size()), raw_path, raw_query);
    std::string_view method(m.method_string().data(), m.method_string().size());
    if (auto path = http::path_unescape(raw_path)) {
      if (srv_->opts.body_spec_for) spec = srv_->opts.body_spec_for(method, *path);
      else spec.limit = srv_->opts.body_limit_for(method, *path);
    }
  }
  body_limit_ = spec.limit;
  body_mode_ = spec.mode;
  if (spec.mode == http::BodySpec::Mode::Streamed) return start_stream();
  auto declared = parser_->content_length();
  if (declared && *declared > body_limit_) return body_too_large();
  parser_->body_limit(body_limit_);
  budget_deadline_ = std::chrono::steady_clock::now() + srv_->opts.body_budget_wait;
  reserve_body(declared ? *declared : 0);
}

// Takes the body's share of the budget, waiting briefly for room; then reads it.
void Session::reserve_body(uint64_t n) {
  if (hold_.take(srv_->budget, n)) return continue_body();
  if (std::chrono::steady_clock::now() >= budget_deadline_) {
    srv_->server_busy(peer_ip_, "body budget");
    return reply_error(503, "Service Unavailable");
  }
  if (!timer_) timer_.emplace(stream_.get_executor());
  timer_->expires_after(std::chrono::milliseconds(10));
  timer_->async_wait([self = shared_from_this(), n](error_code ec) {
    self->guard([&] {
      if (ec || self->srv_->stopping) return self->close();
      self->reserve_body(n);
    });
  });
}

void Session::continue_body() {
  auto& m = parser_->get();
  auto expect = m[bhttp::field::expect];
  if (str::iequals(std::string_view(expect.data(), expect.size()), "100-continue") && m.version() >= 11) {
    continue_busy_ = true;
    asio::async_write(io_, asio::buffer(k100Continue.data(), k100Continue.size()),
                      [self = shared_from_this()](error_code ec, size_t) {
                        self->guard([&] {
                          self->continue_busy_ = false;
                          if (ec || self->closed_) return self->close();
                          self->read_body();
                        });
                      });
    return;
  }
  read_body();
}

// The pace rule of the body now being read (BodyPace): its timer starts with the first
// read that has to wait, so a body that came with its header costs no timer at all.
void Session::pace_begin() {
  if (pace_on_) return;
  pace_on_ = true;
  auto now = std::chrono::steady_clock::now();
  // Bodies of the default size or less have a total deadline too; larger ones only the pace.
  bool small = body_mode_ != http::BodySpec::Mode::Streamed && body_limit_ <= http::kDefaultBodyLimit;
  pace_.start(small ? now + srv_->opts.body_total_timeout : std::chrono::steady_clock::time_point::max());
  if (!pace_timer_) pace_timer_.emplace(stream_.get_executor());
  pace_wait(++pace_gen_);
}

void Session::pace_wait(uint64_t gen) {
  pace_timer_->expires_after(srv_->opts.body_rate_window / BodyPace::kSteps);
  pace_timer_->async_wait([w = this->weak_from_this(), gen](error_code ec) {
    auto self = w.lock();
    if (!self) return;
    self->guard([&] {
      if (ec || self->closed_ || !self->pace_on_ || gen != self->pace_gen_) return;
      auto v = self->pace_.check(std::chrono::steady_clock::now(), self->body_wait_, self->srv_->opts.body_min_bytes);
      if (v != BodyPace::Verdict::Ok) return self->pace_cut(v);
      self->pace_wait(gen);
    });
  });
}

// Too slow or too late: 408, then the connection closes. The read still pending ends with
// the close; a handler's later answer is dropped.
void Session::pace_cut(BodyPace::Verdict v) {
  srv_->cut_for_conduct(peer_ip_, v == BodyPace::Verdict::TooSlow ? "request body too slow, connection closed"
                                                                   : "request body not in within its time, connection closed");
  pace_on_ = false;
  pace_cut_ = true;
  keep_alive_ = false;
  if (continue_busy_) return close();  // a write is in flight already
  asio::async_write(io_, asio::buffer(k408.data(), k408.size()), [self = shared_from_this()](error_code, size_t) {
    self->guard([&] { self->close(); });
  });
}

// Parses what is buffered into the body and reads more until it is whole. Reading
// happens here on the I/O thread; the handler runs only once the body is in.
void Session::read_body() {
  error_code ec;
  while (buf_.size() > 0 && !parser_->is_done()) {
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || used == 0) break;
  }
  if (ec) return body_failed(ec);
  // A chunked body has no declared size: it takes budget as it grows.
  uint64_t have = parser_->get().body().size();
  if (have > hold_.held() && !hold_.take(srv_->budget, have - hold_.held())) {
    srv_->server_busy(peer_ip_, "body budget");
    return reply_error(503, "Service Unavailable");
  }
  if (parser_->is_done()) {
    pace_on_ = false;
    body_pending_ = false;
    return dispatch_request();
  }
  // What stays unparsed is a chunk-size line or the trailer section, held whole until it
  // ends: like the header, it may not pass the header limit.
  if (buf_.size() >= srv_->opts.header_limit) return reply_error(431, "Request Header Fields Too Large");
  pace_begin();
  body_wait_ = true;
  io_.async_read_some(buf_.prepare(beast::read_size(buf_, 65536)), [self = shared_from_this()](error_code ec, size_t n) {
    self->guard([&] {
      self->body_wait_ = false;
      if (self->closed_ || self->pace_cut_) return;
      if (ec) {
        const auto& m = self->parser_->get();
        self->client_left(ec, std::string_view(m.method_string().data(), m.method_string().size()),
                          std::string_view(m.target().data(), m.target().size()));
        return self->close();
      }
      self->buf_.commit(n);
      self->pace_.add(n);
      self->read_body();
    });
  });
}

void Session::body_failed(error_code ec) {
  if (ec == bhttp::error::body_limit) return body_too_large();
  if (is_parse_error(ec)) return reply_error(400, "Bad Request");
  close();
}

// Past the route's limit: a route that answers its own overflow gets the request
// without a body; otherwise the frame refuses. Either way the connection closes.
void Session::body_too_large() {
  if (body_mode_ != http::BodySpec::Mode::OverflowToHandler) return reply_too_large();
  keep_alive_ = false;
  overflow_ = true;
  hold_.release();
  dispatch_request();
}

// A streamed route: the handler runs now and reads the body through req.body_stream (a
// declared size over its limit is answered from the header alone). While it waits for
// the client's bytes, its worker is away from the pool (StreamedBody::read).
void Session::start_stream() {
  auto& m = parser_->get();
  auto expect = m[bhttp::field::expect];
  continue_owed_ = str::iequals(std::string_view(expect.data(), expect.size()), "100-continue") && m.version() >= 11;
  std::optional<uint64_t> declared;
  if (auto cl = parser_->content_length()) declared = *cl;
  sparser_.emplace(std::move(*parser_));
  parser_.reset();
  sparser_->body_limit(boost::none);  // the handler caps what it reads
  auto ctx = std::make_shared<http::Ctx>();
  if (!fill_request(sparser_->get(), ctx->req)) return reply_error(400, "Bad Request");
  ctx->req.body_stream =
      std::make_shared<StreamedBody>(shared_from_this(), declared, srv_->opts.body_stall_timeout + std::chrono::seconds(5));
  run_request(std::move(ctx));
}

void Session::reply_too_large() {
  auto ctx = std::make_shared<http::Ctx>();
  ctx->error(413, "PAYLOAD_TOO_LARGE", "Request body too large", {{"max_bytes", body_limit_}});
  refuse(std::move(ctx));
}

// A plain-text refusal from the I/O thread, then the connection closes.
void Session::reply_error(int status, std::string_view text) {
  auto ctx = std::make_shared<http::Ctx>();
  ctx->text(status, "text/plain; charset=utf-8", std::string(text));
  refuse(std::move(ctx));
}

void Session::refuse(std::shared_ptr<http::Ctx> ctx) {
  keep_alive_ = false;
  version_ = 11;
  head_ = false;
  write(std::move(ctx));
}

// The request line and header fields; false when the path cannot be decoded.
template <class Body>
bool Session::fill_request(const bhttp::request<Body>& m, http::Request& r) {
  r.method.assign(m.method_string().data(), m.method_string().size());
  r.target.assign(m.target().data(), m.target().size());
  split_target(r.target, r.raw_path, r.raw_query);
  auto decoded = http::path_unescape(r.raw_path);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  bool host_seen = false;  // the first Host field, as m[field::host] gives it
  for (const auto& f : m) {
    std::string_view value(f.value().data(), f.value().size());
    r.headers.add(std::string_view(f.name_string().data(), f.name_string().size()), value);
    if (!host_seen && f.name() == bhttp::field::host) {
      r.host.assign(value);
      host_seen = true;
    }
  }
  if (!host_seen) r.host.clear();
  r.peer_ip = peer_ip_;
  r.peer_port = peer_port_;
  r.tls = tls_;
  std::string_view proto = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  if (r.proto != proto) r.proto.assign(proto);
  keep_alive_ = keep_alive_ && m.keep_alive();
  version_ = m.version();
  head_ = m.method() == bhttp::verb::head;
  return true;
}

void Session::dispatch_request() {
  unfinished_.release();  // read: the connection no longer counts against its address
  auto& m = parser_->get();
  auto ctx = std::make_shared<http::Ctx>();
  if (!fill_request(m, ctx->req)) return reply_error(400, "Bad Request");
  if (overflow_) {
    keep_alive_ = false;
    ctx->req.body_overflow = true;
  }
  else ctx->req.body = std::move(m.body());
  parser_.reset();
  run_request(std::move(ctx));
}

void Session::run_request(std::shared_ptr<http::Ctx> ctx) {
  auto self = shared_from_this();
  auto run = [](HttpServer::Impl& srv, http::Ctx& c) {
    c.broken_log = &srv.broken_log;
    try {
      srv.handler(c);
    } catch (const std::exception& e) {
      log::error("request handler failed", {{"error", boost::json::string(e.what())}});
      if (!c.res.written()) c.status_only(500);
    } catch (...) {
      if (!c.res.written()) c.status_only(500);
    }
  };
  if (!ctx->req.body_stream && srv_->opts.run_inline && srv_->opts.run_inline(*ctx)) {
    ctx->on_io_thread = true;
    run(*srv_, *ctx);
    return write(std::move(ctx));
  }
  // A handler that waits (the image decode queue) can tell that its client left.
  ctx->client_gone = [w = this->weak_from_this(), fd = tcp_().socket().native_handle()] {
    auto s = w.lock();
    if (!s || s->gone_.load()) return true;
    pollfd p{fd, short(POLLRDHUP), 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
  bool posted = srv_->pool.try_post([self, ctx, run] {
    run(*self->srv_, *ctx);
    asio::dispatch(self->stream_.get_executor(), [self, ctx] { self->guard([&] { self->write(ctx); }); });
  });
  if (!posted) {
    // The pool is full: refuse rather than queue without bound.
    srv_->server_busy(peer_ip_, "workers");
    ctx->res = http::Response{};
    ctx->text(503, "text/plain; charset=utf-8", "Service Unavailable");
    write(std::move(ctx));
  }
}

// On the connection's thread: one piece of a streamed body into b's fill buffer.
void Session::stream_read(std::shared_ptr<StreamedBody> b) {
  if (closed_ || !sparser_) {
    return b->complete(0, false, pace_cut_ ? std::string(http::kBodyTooSlowText) : "connection closed");
  }
  if (sparser_->is_done()) {
    body_pending_ = false;
    unfinished_.release();
    return b->complete(0, true, "");
  }
  if (continue_owed_) {
    continue_owed_ = false;
    continue_busy_ = true;
    asio::async_write(io_, asio::buffer(k100Continue.data(), k100Continue.size()),
                      [self = shared_from_this(), b](error_code ec, size_t) {
                        self->guard([&] {
                          self->continue_busy_ = false;
                          if (ec || self->closed_) {
                            self->close();
                            return b->complete(0, false, "client went away");
                          }
                          self->stream_read(b);
                        });
                      });
    return;
  }
  // Parse what is already buffered first; the socket is read only when that gives nothing,
  // one read's worth at a time, so the buffer stays small.
  auto& body = sparser_->get().body();
  body.data = b->fill_data();
  body.size = b->fill_size();
  body.more = true;
  auto hand_over = [&](size_t got, bool done, std::string err) {
    body.data = nullptr;
    body.size = 0;
    b->complete(got, done, std::move(err));
  };
  for (;;) {
    while (buf_.size() > 0) {
      error_code ec;
      size_t used = sparser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec) {
        close();
        return hand_over(0, false, "malformed request body: " + ec.message());
      }
      if (body.size == 0 || sparser_->is_done() || used == 0) break;  // full, whole, or a chunk header not yet whole
    }
    size_t got = b->fill_size() - body.size;
    bool done = sparser_->is_done();
    if (done) {
      body_pending_ = false;
      unfinished_.release();
    }
    if (done || body.size == 0) return hand_over(got, done, "");
    if (got > 0) return hand_over(got, false, "");
    break;
  }
  body.data = nullptr;
  body.size = 0;
  // A chunk-size line or a trailer section held past the header limit.
  if (buf_.size() >= srv_->opts.header_limit) {
    close();
    return b->complete(0, false, "request body framing too large");
  }
  await_body_bytes(std::move(b));
}

// Nothing parsed is left and the piece wants more: waits for the socket's next bytes (paced,
// with the stall limit), then fills again.
void Session::await_body_bytes(std::shared_ptr<StreamedBody> b) {
  pace_begin();
  body_wait_ = true;
  tcp_().expires_after(srv_->opts.body_stall_timeout);
  auto on_read = [self = shared_from_this(), b](error_code ec, size_t n) {
    self->guard([&] {
      self->body_wait_ = false;
      if (self->linger_after_read_) {  // answered meanwhile: nobody takes the piece
        self->linger_after_read_ = false;
        b->complete(0, false, "connection closed");
        if (ec || self->closed_) return self->close();
        return self->drain(n);
      }
      self->tcp_().expires_never();
      if (ec || self->closed_) {
        std::string why = self->pace_cut_                  ? std::string(http::kBodyTooSlowText)
                          : ec == beast::error::timeout ? std::string(http::kBodyStalledText)
                          : ec.value() == EPROTO        ? "malformed TLS record in the request body"
                                                        : "client went away: " + ec.message();
        if (ec && !self->pace_cut_ && !self->closed_ && self->sparser_) {
          const auto& m = self->sparser_->get();
          self->client_left(ec, std::string_view(m.method_string().data(), m.method_string().size()),
                            std::string_view(m.target().data(), m.target().size()));
        }
        self->close();
        return b->complete(0, false, std::move(why));
      }
      self->buf_.commit(n);
      self->pace_.add(n);
      self->stream_read(b);
    });
  };
  io_.async_read_some(buf_.prepare(kStreamReadSize), std::move(on_read));
}

// A client gone while its request body was still coming: counted in the throttled "request
// connection broke" record, as anyone can leave at will (a handler already running answers the
// body it could not read, to nobody). A time-out or a bad record is not a client that left.
void Session::client_left(const error_code& ec, std::string_view method, std::string_view target) {
  const bool left = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                    ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
                    ec == asio::error::broken_pipe;
  if (!left) return;
  srv_->connection_broke(peer_ip_, "left before its request body ended", [&] {
    std::string path, query;
    split_target(target, path, query);
    return boost::json::object{{"error", "client left before its request body ended: " + ec.message()},
                               {"method", method},
                               {"path", path},
                               {"peer", peer_ip_}};
  });
}

}  // namespace qirova::net
