// Callback-style sessions. Compile time was measured against the coroutine form on
// equivalent minimal sessions (g++ 12, -O2): about the same (16-19 s against 16 s of
// CPU), so the form that allocates no coroutine frame per request was kept.
#include "net/server.h"

#include <cerrno>
#include <poll.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/basic_file_body.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/json/object.hpp>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http/file_serve.h"
#include "common/encoding.h"
#include "common/log.h"
#include "http/urlcodec.h"
#include "net/h2.h"
#include "net/server_internal.h"
#include "net/tls_context.h"
#include "net/ws.h"

namespace qirova::net {

namespace bhttp = boost::beast::http;
using beast::error_code;

namespace {

// A file seen from an offset for a fixed length, so a byte range streams like a file.
class SliceFile {
 public:
  bool is_open() const { return f_.is_open(); }
  void close(error_code& ec) { f_.close(ec); }
  void open(const char* path, beast::file_mode mode, error_code& ec) { f_.open(path, mode, ec); }
  bool select(uint64_t off, std::optional<uint64_t> len, error_code& ec) {
    uint64_t total = f_.size(ec);
    if (ec) return false;
    if (off > total) off = total;
    off_ = off;
    len_ = len ? std::min(*len, total - off) : total - off;
    f_.seek(off_, ec);
    return !ec;
  }
  uint64_t size(error_code& ec) const {
    ec = {};
    return len_;
  }
  uint64_t pos(error_code& ec) const { return f_.pos(ec) - off_; }
  void seek(uint64_t o, error_code& ec) { f_.seek(off_ + o, ec); }
  size_t read(void* buf, size_t n, error_code& ec) const { return f_.read(buf, n, ec); }
  size_t write(const void*, size_t, error_code& ec) {
    ec = beast::errc::make_error_code(beast::errc::operation_not_supported);
    return 0;
  }

 private:
  beast::file f_;
  uint64_t off_ = 0, len_ = 0;
};

using FileBody = bhttp::basic_file_body<SliceFile>;

// Several slices of one file, each after a text of its own, then a trailer text:
// the body of a multipart/byteranges answer, streamed in chunks.
struct PartsBody {
  struct value_type {
    std::string path;
    std::vector<http::FilePart> parts;
    std::string trailer;
  };
  static uint64_t size(const value_type& v) {
    uint64_t n = v.trailer.size();
    for (const auto& p : v.parts) n += p.prefix.size() + p.length;
    return n;
  }
  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(bhttp::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(error_code& ec) { f_.open(v_.path.c_str(), beast::file_mode::scan, ec); }
    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
      ec = {};
      while (i_ < v_.parts.size()) {
        const auto& p = v_.parts[i_];
        if (!prefix_done_) {
          prefix_done_ = true;
          done_ = 0;
          f_.seek(p.offset, ec);
          if (ec) return boost::none;
          if (!p.prefix.empty()) return std::pair{const_buffers_type(p.prefix.data(), p.prefix.size()), true};
        }
        if (done_ < p.length) {
          size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_.size(), p.length - done_));
          size_t got = f_.read(chunk_.data(), n, ec);
          if (ec) return boost::none;
          if (got == 0) {
            ec = beast::errc::make_error_code(beast::errc::io_error);
            return boost::none;
          }
          done_ += got;
          return std::pair{const_buffers_type(chunk_.data(), got), true};
        }
        ++i_;
        prefix_done_ = false;
      }
      if (!trailer_done_) {
        trailer_done_ = true;
        return std::pair{const_buffers_type(v_.trailer.data(), v_.trailer.size()), false};
      }
      return boost::none;
    }

   private:
    const value_type& v_;
    beast::file f_;
    size_t i_ = 0;
    bool prefix_done_ = false, trailer_done_ = false;
    uint64_t done_ = 0;
    std::array<char, 65536> chunk_;
  };
};

Result<tcp::endpoint> parse_address(const std::string& addr, bool& any) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address " + addr);
  std::string host = addr.substr(0, colon);
  auto port = str::to_int(std::string_view(addr).substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return fail("invalid port in address " + addr);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  any = host.empty();
  if (any) return tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(*port));
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<unsigned short>(*port));
  asio::io_context tmp;
  tcp::resolver r(tmp);
  auto res = r.resolve(host, std::to_string(*port), ec);
  if (ec || res.empty()) return fail("lookup " + host + ": " + ec.message());
  return res.begin()->endpoint();
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool broken_connection(const error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
}

const std::string_view k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";
// One socket read of a streamed body.
constexpr size_t kStreamReadSize = 256 * 1024;


bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}


bool is_exhaustion(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_memory || ec == asio::error::no_buffer_space ||
         ec.value() == ENFILE;
}

}  // namespace


// A streamed request body, read from a worker thread: each read asks the
// connection's strand to parse the next bytes into this object's own buffer and
// waits for the answer (the buffer outlives a wait that gives up).
class StreamedBody : public http::BodyStream, public std::enable_shared_from_this<StreamedBody> {
 public:
  StreamedBody(std::shared_ptr<SessionBase> s, std::optional<uint64_t> len, std::chrono::milliseconds wait_limit)
      : session_(std::move(s)), len_(len), wait_limit_(wait_limit) {}
  Result<size_t> read(char* out, size_t n) override;
  std::optional<uint64_t> content_length() const override { return len_; }
  bool finished() const override { return done_.load(); }

  // On the strand: a read finished with `got` bytes in buf (or an error text).
  void complete(size_t got, bool done, std::string err) {
    std::lock_guard lk(mu_);
    got_ = got;
    if (done) done_ = true;
    err_ = std::move(err);
    pending_ = false;
    cv_.notify_all();
  }
  std::vector<char> buf;
  size_t want = 0;

 private:
  std::shared_ptr<SessionBase> session_;
  std::optional<uint64_t> len_;
  std::chrono::milliseconds wait_limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool broken_ = false;
  size_t got_ = 0;
  std::string err_;
  std::atomic<bool> done_{false};
};

// One connection. Stream is the plain TCP stream or the TLS stream over it.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;
  using std::enable_shared_from_this<Session<Stream>>::weak_from_this;

 public:
  Session(tcp::socket s, std::shared_ptr<HttpServer::Impl> srv) requires(!kTls)
      : stream_(std::move(s)), srv_(std::move(srv)) {}
  Session(tcp::socket s, std::shared_ptr<HttpServer::Impl> srv, std::shared_ptr<SslContext> ssl) requires(kTls)
      : ssl_(std::move(ssl)), stream_(beast::tcp_stream(std::move(s)), ssl_->ctx), srv_(std::move(srv)) {}
  ~Session() override {
    if (moved_) return;
    std::lock_guard lk(srv_->mu);
    srv_->sessions.erase(this);
    srv_->cv.notify_all();
  }

  void start() {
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
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if constexpr (kTls) return self->handshake();
      self->deadline_ = std::chrono::steady_clock::now() + self->srv_->opts.header_timeout;
      self->wait_request(true);
    });
  }

  // Shutdown: a connection between requests is closed; a busy one finishes first.
  void close_if_idle() override {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->close();
    });
  }
  void force_close() override {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // From a worker thread: parse the next body bytes into b->buf (StreamedBody::read).
  void request_body_bytes(std::shared_ptr<StreamedBody> b) override {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), b = std::move(b)] { self->stream_read(b); });
  }

 private:
  beast::tcp_stream& tcp_() { return beast::get_lowest_layer(stream_); }

  void close() {
    closed_ = true;
    gone_.store(true);
    error_code ec;
    tcp_().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp_().close();
    if (relay_) relay_->close(ec);
  }

  // The handshake has its own deadline: a silent or non-TLS peer never reaches a worker.
  void handshake() requires(kTls) {
    tcp_().expires_after(srv_->opts.tls->options().handshake_timeout);
    stream_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
                              if (ec) return self->close();
                              // A validation only needs the handshake's certificate.
                              if (self->alpn_is(kAcmeTlsAlpn)) return self->close();
                              if (self->chose_h2()) return self->to_h2();
                              self->deadline_ = std::chrono::steady_clock::now() + self->srv_->opts.header_timeout;
                              self->wait_request(true);
                            });
  }

  bool alpn_is(std::string_view proto) requires(kTls) {
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &p, &len);
    return len == proto.size() && std::memcmp(p, proto.data(), len) == 0;
  }
  bool chose_h2() requires(kTls) { return alpn_is("h2"); }
  // The stream moves to an HTTP/2 session; this object leaves the registry first, so nothing
  // reaches the moved-from stream.
  void to_h2() requires(kTls) {
    {
      std::lock_guard lk(srv_->mu);
      srv_->sessions.erase(this);
    }
    closed_ = true;
    moved_ = true;
    start_h2(std::move(stream_), srv_, ssl_, peer_ip_, peer_port_, std::move(buf_));
  }

  // After an answer given while the client may still be sending its body: stop
  // writing, swallow what still arrives for a moment, then close. Closing at once
  // would reset the connection and could destroy the answer before it is read.
  void linger_close() {
    error_code ec;
    tcp_().socket().shutdown(tcp::socket::shutdown_send, ec);
    tcp_().expires_after(std::chrono::seconds(2));
    drain(0);
  }
  void drain(uint64_t total) {
    if (total > (uint64_t(64) << 20)) return close();
    buf_.consume(buf_.size());
    stream_.async_read_some(buf_.prepare(65536), [self = shared_from_this(), total](error_code ec, size_t n) {
      if (ec) return self->close();
      self->buf_.commit(n);
      self->drain(total + n);
    });
  }

  // Waits for the first byte of the next request (idle), then reads its header.
  void wait_request(bool first) {
    idle_ = true;
    hold_.release();
    sparser_.reset();
    if (srv_->stopping) return close();
    if (buf_.size() > 0) return read_header(first);
    if (first) tcp_().expires_at(deadline_);
    else tcp_().expires_after(srv_->opts.idle_timeout);
    stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this(), first](error_code ec, size_t n) {
      if (ec) return self->close();
      self->buf_.commit(n);
      self->read_header(first);
    });
  }

  void read_header(bool first) {
    idle_ = false;
    linger_ = false;
    body_pending_ = false;
    overflow_ = false;
    keep_alive_ = true;
    if (!first) deadline_ = std::chrono::steady_clock::now() + srv_->opts.header_timeout;
    tcp_().expires_at(deadline_);
    parser_.emplace();
    parser_->header_limit(srv_->opts.header_limit);
    // The route's limit is known only once the header is in (checked in on_header).
    parser_->body_limit(boost::none);
    bhttp::async_read_header(stream_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->on_header(ec);
    });
  }

  void on_header(error_code ec) {
    if (ec == bhttp::error::header_limit) return reply_error(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::bad_transfer_encoding) return reply_error(501, "Unsupported transfer encoding");
    if (ec) {
      if (is_parse_error(ec)) return reply_error(400, "Bad Request");
      return close();
    }
    tcp_().expires_never();
    auto& m = parser_->get();
    if (auto te = m[bhttp::field::transfer_encoding]; !te.empty()) {
      // Only plain "chunked": a coding stacked under it would reach handlers undecoded.
      if (!str::iequals(str::trim(std::string_view(te.data(), te.size())), "chunked"))
        return reply_error(501, "Unsupported transfer encoding");
    }
    if (parser_->is_done()) return dispatch_request();  // no body
    body_pending_ = true;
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
  void reserve_body(uint64_t n) {
    if (hold_.take(srv_->budget, n)) return continue_body();
    if (std::chrono::steady_clock::now() >= budget_deadline_) return reply_error(503, "Service Unavailable");
    if (!timer_) timer_.emplace(stream_.get_executor());
    timer_->expires_after(std::chrono::milliseconds(10));
    timer_->async_wait([self = shared_from_this(), n](error_code ec) {
      if (ec || self->srv_->stopping) return self->close();
      self->reserve_body(n);
    });
  }

  void continue_body() {
    auto& m = parser_->get();
    auto expect = m[bhttp::field::expect];
    if (str::iequals(std::string_view(expect.data(), expect.size()), "100-continue") && m.version() >= 11) {
      asio::async_write(stream_, asio::buffer(k100Continue.data(), k100Continue.size()),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (ec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  // Reads the body piece by piece; each piece renews the progress deadline.
  void read_body() {
    tcp_().expires_after(srv_->opts.body_timeout);
    bhttp::async_read_some(stream_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->on_body(ec);
    });
  }

  void on_body(error_code ec) {
    if (ec == bhttp::error::body_limit) return body_too_large();
    if (ec == beast::error::timeout) {
      log::warn("request body stalled, connection closed", {{"peer", boost::json::string(peer_ip_)}});
      return close();
    }
    if (ec) {
      if (is_parse_error(ec)) return reply_error(400, "Bad Request");
      return close();
    }
    // A chunked body has no declared size: it takes budget as it grows.
    uint64_t have = parser_->get().body().size();
    if (have > hold_.held() && !hold_.take(srv_->budget, have - hold_.held()))
      return reply_error(503, "Service Unavailable");
    if (!parser_->is_done()) return read_body();
    tcp_().expires_never();
    body_pending_ = false;
    dispatch_request();
  }

  // Past the route's limit: a route that answers its own overflow gets the request
  // without a body; otherwise the frame refuses. Either way the connection closes.
  void body_too_large() {
    if (body_mode_ != http::BodySpec::Mode::OverflowToHandler) return reply_too_large();
    keep_alive_ = false;
    overflow_ = true;
    hold_.release();
    dispatch_request();
  }

  // A streamed route: the handler runs now and reads the body through req.body_stream.
  void start_stream() {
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

  void reply_too_large() {
    auto ctx = std::make_shared<http::Ctx>();
    ctx->error(413, "PAYLOAD_TOO_LARGE", "Request body too large", {{"max_bytes", body_limit_}});
    refuse(std::move(ctx));
  }

  // A plain-text refusal from the I/O thread, then the connection closes.
  void reply_error(int status, std::string_view text) {
    auto ctx = std::make_shared<http::Ctx>();
    ctx->text(status, "text/plain; charset=utf-8", std::string(text));
    refuse(std::move(ctx));
  }
  void refuse(std::shared_ptr<http::Ctx> ctx) {
    keep_alive_ = false;
    version_ = 11;
    head_ = false;
    write(std::move(ctx));
  }

  // The request line and header fields; false when the path cannot be decoded.
  template <class Body>
  bool fill_request(const bhttp::request<Body>& m, http::Request& r) {
    r.method.assign(m.method_string().data(), m.method_string().size());
    r.target.assign(m.target().data(), m.target().size());
    split_target(r.target, r.raw_path, r.raw_query);
    auto decoded = http::path_unescape(r.raw_path);
    if (!decoded) return false;
    r.path = std::move(*decoded);
    for (const auto& f : m) {
      r.headers.add(std::string_view(f.name_string().data(), f.name_string().size()),
                    std::string_view(f.value().data(), f.value().size()));
    }
    auto host = m[bhttp::field::host];
    r.host.assign(host.data(), host.size());
    r.peer_ip = peer_ip_;
    r.peer_port = peer_port_;
    r.tls = kTls;
    r.proto = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    keep_alive_ = keep_alive_ && m.keep_alive();
    version_ = m.version();
    head_ = m.method() == bhttp::verb::head;
    return true;
  }

  void dispatch_request() {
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

  void run_request(std::shared_ptr<http::Ctx> ctx) {
    auto self = shared_from_this();
    auto run = [](HttpServer::Impl& srv, http::Ctx& c) {
      try {
        srv.handler(c);
      } catch (const std::exception& e) {
        log::error("request handler failed", {{"error", boost::json::string(e.what())}});
        if (!c.res.written()) c.status_only(500);
      } catch (...) {
        if (!c.res.written()) c.status_only(500);
      }
    };
    if (!ctx->req.body_stream && srv_->opts.run_inline && srv_->opts.run_inline(ctx->req)) {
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
      asio::dispatch(self->stream_.get_executor(), [self, ctx] { self->write(ctx); });
    });
    if (!posted) {
      // The pool is full: refuse rather than queue without bound.
      ctx->res = http::Response{};
      ctx->text(503, "text/plain; charset=utf-8", "Service Unavailable");
      write(std::move(ctx));
    }
  }

  // On the strand: one step of a streamed body into b->buf.
  void stream_read(std::shared_ptr<StreamedBody> b) {
    if (closed_ || !sparser_) return b->complete(0, false, "connection closed");
    if (sparser_->is_done()) {
      body_pending_ = false;
      return b->complete(0, true, "");
    }
    if (continue_owed_) {
      continue_owed_ = false;
      asio::async_write(stream_, asio::buffer(k100Continue.data(), k100Continue.size()),
                        [self = shared_from_this(), b](error_code ec, size_t) {
                          if (ec) {
                            self->close();
                            return b->complete(0, false, "client went away");
                          }
                          self->stream_read(b);
                        });
      return;
    }
    // Parse what is already buffered first; read from the socket only when that gives
    // nothing, and never more than one read's worth, so the buffer stays small.
    auto& body = sparser_->get().body();
    body.data = b->buf.data();
    body.size = b->want;
    body.more = true;
    while (buf_.size() > 0) {
      error_code ec;
      size_t used = sparser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec) {
        close();
        return b->complete(0, false, "malformed request body: " + ec.message());
      }
      size_t got = b->want - body.size;
      bool done = sparser_->is_done();
      if (done) body_pending_ = false;
      if (got > 0 || done) return b->complete(got, done, "");
      if (used == 0) break;  // a chunk header not yet whole: more bytes needed
    }
    tcp_().expires_after(srv_->opts.body_stall_timeout);
    stream_.async_read_some(buf_.prepare(kStreamReadSize), [self = shared_from_this(), b](error_code ec, size_t n) {
      self->tcp_().expires_never();
      if (ec) {
        std::string why = ec == beast::error::timeout ? "request body stalled" : "client went away: " + ec.message();
        self->close();
        return b->complete(0, false, std::move(why));
      }
      self->buf_.commit(n);
      self->stream_read(b);
    });
  }

  template <class Body>
  void fill(bhttp::response<Body>& res, const http::Response& src, bool keep) {
    res.version(version_);
    res.result(static_cast<unsigned>(src.status ? src.status : 200));
    for (const auto& [k, v] : src.headers.items()) res.insert(k, v);
    res.keep_alive(keep);
  }

  void write(std::shared_ptr<http::Ctx> ctx) {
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
    if (!src.file_parts.empty() && !no_body && !src.file_path.empty()) {
      auto res = std::make_shared<bhttp::response<PartsBody>>();
      fill(*res, src, keep);
      res->body().path = src.file_path;
      res->body().parts = std::move(src.file_parts);
      res->body().trailer = std::move(src.body);
      return send_sized(res, PartsBody::size(res->body()), keep, ctx);
    }
    if (!src.file_path.empty() && !no_body) {
      auto res = std::make_shared<bhttp::response<FileBody>>();
      error_code ec;
      SliceFile f;
      f.open(src.file_path.c_str(), beast::file_mode::scan, ec);
      if (!ec) f.select(src.file_offset, src.file_length, ec);
      if (!ec) res->body().reset(std::move(f), ec);
      if (ec) {
        int err = ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()
                      ? ec.value()
                      : EIO;
        if (err != ENOENT && err != ENOTDIR)
          log::warn("file response failed", {{"error", boost::json::string(ec.message())}});
        http::file_answer_failed(ctx->res, err);
        return write(std::move(ctx));
      }
      fill(*res, src, keep);
      return send_sized(res, res->body().size(), keep, ctx);
    }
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

  // A file body of a known size; HEAD gets the same header and no body.
  template <class Msg>
  void send_sized(std::shared_ptr<Msg> res, uint64_t size, bool keep, std::shared_ptr<http::Ctx> ctx) {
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
  void send(std::shared_ptr<Msg> res, bool keep, std::shared_ptr<http::Ctx> ctx) {
    auto sr = std::make_shared<bhttp::serializer<false, typename Msg::body_type>>(*res);
    if (head_) sr->split(true);
    auto done = [self = shared_from_this(), res, sr, keep, ctx](error_code ec, size_t) {
      if (ec) {
        if (broken_connection(ec))
          log::warn("request connection broke", {{"error", boost::json::string(ec.message())},
                                                 {"method", boost::json::string(ctx->req.method)},
                                                 {"req_id", boost::json::string(ctx->request_id)}});
        return self->close();
      }
      if (ctx->res.upgrade) {
        // The WebSocket session type hooks in here and takes the socket over.
        log::warn("connection upgrade requested but not supported");
        return self->close();
      }
      if (!keep) return self->linger_ ? self->linger_close() : self->close();
      self->wait_request(false);
    };
    if (head_) bhttp::async_write_header(stream_, *sr, std::move(done));
    else bhttp::async_write(stream_, *sr, std::move(done));
  }

  // A WebSocket over TLS: the transport speaks plain WebSocket on one end of a socket
  // pair, and this connection carries the bytes between that pair and the TLS stream.
  void relay_to(std::shared_ptr<WsUpgrade> up, const http::Request& req) requires(kTls) {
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
        if (e) return self->close();
        self->pump_in();
      });
    } else {
      pump_in();
    }
    pump_out();
  }
  // TLS -> transport.
  void pump_in() {
    tcp_().expires_never();
    stream_.async_read_some(asio::buffer(in_, sizeof in_), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->close();
      asio::async_write(*self->relay_, asio::buffer(self->in_, n), [self](error_code e, size_t) {
        if (e) return self->close();
        self->pump_in();
      });
    });
  }
  // Transport -> TLS.
  void pump_out() {
    relay_->async_read_some(asio::buffer(out_, sizeof out_), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->close();
      asio::async_write(self->stream_, asio::buffer(self->out_, n), [self](error_code e, size_t) {
        if (e) return self->close();
        self->pump_out();
      });
    });
  }

  std::shared_ptr<SslContext> ssl_;  // kept for the stream's lifetime
  Stream stream_;
  std::optional<asio::local::stream_protocol::socket> relay_;
  char in_[kTls ? 4096 : 1];
  char out_[kTls ? 4096 : 1];
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<asio::steady_timer> timer_;
  BodyHold hold_;  // this request's share of the body budget
  uint64_t body_limit_ = 0;
  std::chrono::steady_clock::time_point budget_deadline_;
  std::shared_ptr<HttpServer::Impl> srv_;
  std::string peer_ip_;  // the connection's peer, looked up once
  uint16_t peer_port_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  bool idle_ = true;
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> sparser_;  // a streamed body
  http::BodySpec::Mode body_mode_ = http::BodySpec::Mode::Buffered;
  bool closed_ = false;
  bool moved_ = false;          // the stream went to an HTTP/2 session
  std::atomic<bool> gone_{false};  // closed_, readable from the worker threads
  bool linger_ = false;         // answered before the client finished sending
  bool body_pending_ = false;   // the request's body has not been read to its end
  bool overflow_ = false;       // past the limit, handed to the handler without its body
  bool continue_owed_ = false;  // "Expect: 100-continue" not answered yet (streamed body)
};
Result<size_t> StreamedBody::read(char* out, size_t n) {
  if (n == 0) return size_t{0};
  std::unique_lock lk(mu_);
  if (broken_) return fail(err_.empty() ? std::string("request body unreadable") : err_);
  if (done_) return size_t{0};
  n = std::min<size_t>(n, 256 * 1024);
  if (buf.size() < n) buf.resize(n);
  want = n;
  pending_ = true;
  err_.clear();
  lk.unlock();
  session_->request_body_bytes(shared_from_this());
  lk.lock();
  if (!cv_.wait_for(lk, wait_limit_, [&] { return !pending_; })) {
    broken_ = true;
    err_ = "request body stalled";
    return fail(err_);
  }
  if (!err_.empty()) {
    broken_ = true;
    return fail(err_);
  }
  std::memcpy(out, buf.data(), got_);
  return got_;
}


void HttpServer::Impl::accept(const std::shared_ptr<Impl>& self) {
  acceptor->async_accept(asio::make_strand(ioc), [self](error_code ec, tcp::socket s) {
    if (self->stopping || !self->acceptor->is_open()) return;
    if (ec) return self->accept_failed(self, ec);
    self->accept_delay = std::chrono::milliseconds(0);
    error_code ig;
    s.set_option(tcp::no_delay(true), ig);
    if (self->opts.tls) {
      std::make_shared<Session<TlsStream>>(std::move(s), self, self->opts.tls->impl->get())->start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(std::move(s), self)->start();
    }
    self->accept(self);
  });
}

// Out of descriptors or memory, accept fails at once for every waiting peer: back off
// (doubling) so the thread does not spin, and summarise the failures once per interval.
void HttpServer::Impl::accept_failed(const std::shared_ptr<Impl>& self, const error_code& ec) {
  ++accept_failures;
  auto now = std::chrono::steady_clock::now();
  auto interval = std::max(opts.accept_backoff_max, std::chrono::milliseconds(1000));
  if (now - accept_logged >= interval) {
    log::warn("accept failed", {{"error", boost::json::string(ec.message())},
                                {"failures", accept_failures}});
    accept_failures = 0;
    accept_logged = now;
  }
  if (!is_exhaustion(ec)) return accept(self);
  accept_delay = accept_delay.count() == 0 ? opts.accept_backoff_min
                                           : std::min(accept_delay * 2, opts.accept_backoff_max);
  if (!accept_timer) accept_timer.emplace(ioc);
  accept_timer->expires_after(accept_delay);
  accept_timer->async_wait([self](error_code e) {
    if (e || self->stopping || !self->acceptor->is_open()) return;
    self->accept(self);
  });
}

void HttpServer::Impl::close_idle() {
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::lock_guard lk(mu);
    for (auto& [p, w] : sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->close_if_idle();
}

void HttpServer::Impl::join() {
  // Whatever is still connected is closed on its own strand; the I/O threads then
  // finish the cancelled operations, so no socket outlives the server.
  stopping = true;
  asio::post(ioc, [this] {
    error_code ec;
    if (acceptor) acceptor->close(ec);
    if (accept_timer) accept_timer->cancel();
  });
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::lock_guard lk(mu);
    for (auto& [p, w] : sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->force_close();
  live.clear();
  if (threads.empty()) {
    ioc.restart();
    for (int i = 0; i < 1000 && ioc.poll() > 0; ++i) {
    }
  } else {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(2), [&] { return sessions.empty(); });
  }
  work.reset();
  ioc.stop();
  for (auto& t : threads)
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
  threads.clear();
}

HttpServer::HttpServer(ServerOptions opts, Handler handler, WorkerPool& pool)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(handler), pool)) {}

HttpServer::~HttpServer() {
  impl_->stopping = true;
  impl_->join();
}

Status HttpServer::listen() {
  bool any = false;
  auto ep = parse_address(impl_->opts.address, any);
  if (!ep) return fail(ep.error());
  auto& a = impl_->acceptor.emplace(impl_->ioc);
  error_code ec;
  auto attempt = [&](const tcp::endpoint& e) {
    ec = {};
    if (a.is_open()) a.close(ec);
    a.open(e.protocol(), ec);
    if (ec) return false;
    if (e.protocol() == tcp::v6() && any) a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(e, ec);
    if (ec) return false;
    a.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  bool ok = attempt(*ep);
  if (!ok && any && ec != asio::error::address_in_use)
    ok = attempt(tcp::endpoint(asio::ip::address_v4::any(), ep->port()));
  if (!ok) {
    std::string what = ec.message();
    for (auto& c : what) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fail("listen tcp " + impl_->opts.address + ": bind: " + what);
  }
  impl_->bound = endpoint_text(a.local_endpoint(ec));
  return {};
}

std::string HttpServer::bound_address() const { return impl_->bound; }

void HttpServer::start() {
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->accept(impl_);
  size_t n = impl_->opts.io_threads ? impl_->opts.io_threads : 1;
  for (size_t i = 0; i < n; ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
}

Status HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& im = *impl_;
  im.stopping = true;
  asio::post(im.ioc, [impl = impl_] {
    error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
    if (impl->accept_timer) impl->accept_timer->cancel();
  });
  Status result;
  {
    std::unique_lock lk(im.mu);
    while (!im.sessions.empty()) {
      lk.unlock();
      im.close_idle();
      lk.lock();
      if (im.cv.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
                           [&] { return im.sessions.empty(); }))
        break;
      if (std::chrono::steady_clock::now() >= deadline) {
        result = fail("context deadline exceeded");
        break;
      }
    }
  }
  im.join();  // closes what the deadline left open
  return result;
}

}  // namespace qirova::net
