// Callback-style sessions. Compile time was measured against the coroutine form on
// equivalent minimal sessions (g++ 12, -O2): about the same (16-19 s against 16 s of
// CPU), so the form that allocates no coroutine frame per request was kept.
#include "net/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_file_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/encoding.h"
#include "common/log.h"
#include "http/urlcodec.h"
#include "net/ws.h"

namespace qirova::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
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

// The request target as path and query, both as sent; an absolute form keeps its path.
void split_target(std::string_view t, std::string& raw_path, std::string& raw_query) {
  auto q = t.find('?');
  raw_path = std::string(t.substr(0, q));
  raw_query.clear();
  if (q != std::string_view::npos) raw_query = std::string(t.substr(q + 1));
  if (raw_path.starts_with("http://") || raw_path.starts_with("https://")) {
    auto p = raw_path.find('/', raw_path.find("//") + 2);
    raw_path = p == std::string::npos ? std::string() : raw_path.substr(p);
  }
}

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Bytes held by request bodies in flight, across every connection of one server.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t cap) : cap_(cap) {}
  bool try_take(uint64_t n) {
    uint64_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (n > cap_ || cur > cap_ - n) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void give(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  uint64_t cap_;
  std::atomic<uint64_t> used_{0};
};

// One connection's share of the budget; returned when the request is done.
class BodyHold {
 public:
  BodyHold() = default;
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold() { release(); }
  bool take(BodyBudget& b, uint64_t n) {
    if (n == 0) return true;
    if (!b.try_take(n)) return false;
    budget_ = &b;
    held_ += n;
    return true;
  }
  uint64_t held() const { return held_; }
  void release() {
    if (budget_ && held_) budget_->give(held_);
    held_ = 0;
  }

 private:
  BodyBudget* budget_ = nullptr;
  uint64_t held_ = 0;
};

bool is_exhaustion(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_memory || ec == asio::error::no_buffer_space ||
         ec.value() == ENFILE;
}

}  // namespace

class Session;

struct HttpServer::Impl {
  ServerOptions opts;
  Handler handler;
  WorkerPool& pool;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::vector<std::thread> threads;
  std::string bound;
  BodyBudget budget;
  // accept() back-off after descriptor or memory exhaustion.
  std::chrono::milliseconds accept_delay{0};
  uint64_t accept_failures = 0;  // since the last summary
  std::chrono::steady_clock::time_point accept_logged{};
  // Last members: destroyed first, while the registry above still exists.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_timer;

  Impl(ServerOptions o, Handler h, WorkerPool& p)
      : opts(std::move(o)), handler(std::move(h)), pool(p), budget(opts.body_budget) {}
  void accept(const std::shared_ptr<Impl>& self);
  void accept_failed(const std::shared_ptr<Impl>& self, const error_code& ec);
  void close_idle();
  void join();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, std::shared_ptr<HttpServer::Impl> srv) : stream_(std::move(s)), srv_(std::move(srv)) {}
  ~Session() {
    std::lock_guard lk(srv_->mu);
    srv_->sessions.erase(this);
    srv_->cv.notify_all();
  }

  void start() {
    {
      std::lock_guard lk(srv_->mu);
      srv_->sessions.emplace(this, weak_from_this());
    }
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto a = ep.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      peer_ip_ = a.to_string();
      peer_port_ = ep.port();
    }
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->deadline_ = std::chrono::steady_clock::now() + self->srv_->opts.header_timeout;
      self->wait_request(true);
    });
  }

  // Shutdown: a connection between requests is closed; a busy one finishes first.
  void close_if_idle() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->close();
    });
  }
  void force_close() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // Waits for the first byte of the next request (idle), then reads its header.
  void wait_request(bool first) {
    idle_ = true;
    hold_.release();
    if (srv_->stopping) return close();
    if (buf_.size() > 0) return read_header(first);
    if (first) stream_.expires_at(deadline_);
    else stream_.expires_after(srv_->opts.idle_timeout);
    stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this(), first](error_code ec, size_t n) {
      if (ec) return self->close();
      self->buf_.commit(n);
      self->read_header(first);
    });
  }

  void read_header(bool first) {
    idle_ = false;
    if (!first) deadline_ = std::chrono::steady_clock::now() + srv_->opts.header_timeout;
    stream_.expires_at(deadline_);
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
    stream_.expires_never();
    auto& m = parser_->get();
    if (auto te = m[bhttp::field::transfer_encoding]; !te.empty()) {
      // Only plain "chunked": a coding stacked under it would reach handlers undecoded.
      if (!str::iequals(str::trim(std::string_view(te.data(), te.size())), "chunked"))
        return reply_error(501, "Unsupported transfer encoding");
    }
    if (parser_->is_done()) return dispatch_request();  // no body
    body_limit_ = srv_->opts.body_limit;
    if (srv_->opts.body_limit_for) {
      std::string raw_path, raw_query;
      split_target(std::string_view(m.target().data(), m.target().size()), raw_path, raw_query);
      if (auto path = http::path_unescape(raw_path))
        body_limit_ = srv_->opts.body_limit_for(std::string_view(m.method_string().data(), m.method_string().size()),
                                               *path);
    }
    auto declared = parser_->content_length();
    if (declared && *declared > body_limit_) return reply_too_large();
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
    stream_.expires_after(srv_->opts.body_timeout);
    bhttp::async_read_some(stream_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->on_body(ec);
    });
  }

  void on_body(error_code ec) {
    if (ec == bhttp::error::body_limit) return reply_too_large();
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
    stream_.expires_never();
    dispatch_request();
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

  void dispatch_request() {
    auto& m = parser_->get();
    auto ctx = std::make_shared<http::Ctx>();
    http::Request& r = ctx->req;
    r.method.assign(m.method_string().data(), m.method_string().size());
    r.target.assign(m.target().data(), m.target().size());
    split_target(r.target, r.raw_path, r.raw_query);
    auto decoded = http::path_unescape(r.raw_path);
    if (!decoded) return reply_error(400, "Bad Request");
    r.path = std::move(*decoded);
    for (const auto& f : m) {
      r.headers.add(std::string_view(f.name_string().data(), f.name_string().size()),
                    std::string_view(f.value().data(), f.value().size()));
    }
    auto host = m[bhttp::field::host];
    r.host.assign(host.data(), host.size());
    r.body = std::move(m.body());
    r.peer_ip = peer_ip_;
    r.peer_port = peer_port_;
    keep_alive_ = m.keep_alive();
    version_ = m.version();
    head_ = m.method() == bhttp::verb::head;
    parser_.reset();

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
    if (srv_->opts.run_inline && srv_->opts.run_inline(ctx->req)) {
      ctx->on_io_thread = true;
      run(*srv_, *ctx);
      return write(std::move(ctx));
    }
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
      error_code ec;
      int fd = stream_.socket().release(ec);
      if (ec) return close();
      up->transport->adopt(fd, ctx->req, std::move(up));
      return;
    }
    http::Response& src = ctx->res;
    bool keep = keep_alive_ && !srv_->stopping && !src.upgrade;
    int status = src.status ? src.status : 200;
    bool no_body = status < 200 || status == 204 || status == 304;
    if (!src.file_path.empty() && !no_body) {
      auto res = std::make_shared<bhttp::response<FileBody>>();
      error_code ec;
      SliceFile f;
      f.open(src.file_path.c_str(), beast::file_mode::scan, ec);
      if (!ec) f.select(src.file_offset, src.file_length, ec);
      if (!ec) res->body().reset(std::move(f), ec);
      if (ec) {
        log::warn("file response failed", {{"error", boost::json::string(ec.message())}});
        ctx->res = http::Response{};
        ctx->status_only(500);
        return write(std::move(ctx));
      }
      fill(*res, src, keep);
      uint64_t size = res->body().size();
      res->content_length(size);
      if (head_) {
        auto hdr = std::make_shared<bhttp::response<bhttp::empty_body>>();
        fill(*hdr, src, keep);
        hdr->set(bhttp::field::content_length, std::to_string(size));
        return send(hdr, keep, ctx);
      }
      return send(res, keep, ctx);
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
      if (!keep) return self->close();
      self->wait_request(false);
    };
    if (head_) bhttp::async_write_header(stream_, *sr, std::move(done));
    else bhttp::async_write(stream_, *sr, std::move(done));
  }

  beast::tcp_stream stream_;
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
};

void HttpServer::Impl::accept(const std::shared_ptr<Impl>& self) {
  acceptor->async_accept(asio::make_strand(ioc), [self](error_code ec, tcp::socket s) {
    if (self->stopping || !self->acceptor->is_open()) return;
    if (ec) return self->accept_failed(self, ec);
    self->accept_delay = std::chrono::milliseconds(0);
    error_code ig;
    s.set_option(tcp::no_delay(true), ig);
    std::make_shared<Session>(std::move(s), self)->start();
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
  std::vector<std::shared_ptr<Session>> live;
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
  std::vector<std::shared_ptr<Session>> live;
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
