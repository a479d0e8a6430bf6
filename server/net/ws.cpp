// The WebSocket transport over Beast. Each connection lives on its own strand; one
// steady timer per connection serves the ping interval, the read deadline and the
// write deadline (it sleeps until the earliest of them), so an idle connection costs
// one pending read and one pending timer.
#include "net/ws.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace qirova::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

int64_t ticks(SteadyClock::time_point t) { return t.time_since_epoch().count(); }
SteadyClock::time_point from_ticks(int64_t n) { return SteadyClock::time_point(SteadyClock::duration(n)); }

class TransportImpl;

class Conn final : public WsConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, WsOptions o, std::shared_ptr<TransportImpl> t)
      : tr_(std::move(t)), ws_(std::move(s)), timer_(ws_.get_executor()), opts_(o) {}
  ~Conn() override;

  void accept(const http::Request& r, std::shared_ptr<WsUpgrade> up);

  void start(Events ev) override {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), ev = std::move(ev)]() mutable {
      self->ev_ = std::move(ev);
      self->started_ = true;
      auto now = SteadyClock::now();
      self->read_deadline_.store(ticks(now + self->opts_.read_deadline));
      self->next_ping_ = now + self->opts_.ping_interval;
      self->rearm();
      if (self->dead_) {
        self->finish_read({false, 0, {}, "connection closed"});
        self->finish_write();
        return;
      }
      self->do_read();
      self->pump();
    });
  }

  void resume_read() override {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      if (!self->read_ended_ && !self->dead_) self->do_read();
    });
  }

  void wake_writer() override {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->pump(); });
  }

  void extend_read_deadline() override {
    read_deadline_.store(ticks(SteadyClock::now() + opts_.read_deadline));
  }

  void close_with(uint16_t code, std::string reason, WsFrame text_first) override {
    // Recorded before anything is handed to the strand: the caller closes its send
    // queue next, and a writer wake-up already waiting on the strand must find this
    // close rather than end the connection with an empty one.
    {
      std::lock_guard lk(close_mu_);
      if (!close_req_) close_req_ = CloseRequest{code, std::move(reason), std::move(text_first)};
    }
    close_requested_.store(true);
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->do_close_with(); });
  }

  void close() override {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      // A close frame still on its way (or still to be written) finishes first,
      // bounded by the write deadline.
      if (self->close_in_flight_ || self->text_in_flight_ || (self->close_requested_.load() && !self->closing_)) {
        self->want_close_ = true;
        return;
      }
      self->hard_close();
    });
  }

  const char* end_cause() const override { return cause_.load(); }
  std::atomic<const char*> cause_{nullptr};  // why the transport itself closed, if it did

  void hard_close() {
    if (!dead_) {
      dead_ = true;
      error_code ec;
      auto& sock = beast::get_lowest_layer(ws_);
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
      timer_.cancel();
    }
    // Each side reports its end once nothing of it is in flight any more.
    if (!reading_) finish_read({false, 0, {}, "connection closed"});
    if (!writing_ && !ping_in_flight_ && !close_in_flight_ && !text_in_flight_) finish_write();
  }

 private:
  void do_read() {
    if (reading_) return;
    reading_ = true;
    ws_.async_read(rbuf_, [self = shared_from_this()](error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    reading_ = false;
    if (ec) {
      WsEnd e;
      e.error = ec.message();
      if (ec == bws::error::closed) {
        e.close_frame = true;
        e.code = ws_.reason().code ? static_cast<uint16_t>(ws_.reason().code) : 1005;
        e.reason = std::string(ws_.reason().reason.c_str());
      }
      finish_read(e);
      if (!close_in_flight_) hard_close();
      return;
    }
    std::string msg = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    if (rbuf_.capacity() > 16384) rbuf_.shrink_to_fit();
    if (ev_.on_message) ev_.on_message(std::move(msg));
    else do_read();
  }

  // Before start() there is no one to tell; start() reports a connection already gone.
  void finish_read(const WsEnd& e) {
    if (read_ended_ || !started_) return;
    read_ended_ = true;
    if (started_ && ev_.on_read_end) ev_.on_read_end(e);
  }
  void finish_write() {
    if (write_ended_ || !started_) return;
    write_ended_ = true;
    if (started_ && ev_.on_write_end) ev_.on_write_end();
  }

  void pump() {
    if (!started_ || writing_ || write_ended_ || dead_ || closing_) return;
    // A requested close goes before frames still waiting.
    if (close_requested_.load()) return do_close_with();
    // Frames pulled earlier and not written yet go first (one message each).
    if (next_out_ >= out_.size()) {
      out_.clear();
      next_out_ = 0;
      bool open = ev_.pull ? ev_.pull(out_) : false;
      if (out_.empty()) {
        if (!open) {
          // The queue may have been closed right after a close was requested.
          if (close_requested_.load()) return do_close_with();
          // The queue was closed: a close message with an empty payload, then stop.
          closing_ = true;
          close_in_flight_ = true;
          busy_since_ = SteadyClock::now();
          rearm();
          ws_.async_close(bws::close_reason(), [self = shared_from_this()](error_code) {
            self->close_in_flight_ = false;
            self->finish_write();
            self->hard_close();
          });
        }
        return;
      }
    }
    static const char kNewline = '\n';
    bufs_.clear();
    if (opts_.coalesce) {
      bufs_.reserve(out_.size() * 2);
      for (size_t i = 0; i < out_.size(); ++i) {
        if (i) bufs_.emplace_back(&kNewline, 1);
        bufs_.emplace_back(out_[i]->data(), out_[i]->size());
      }
      next_out_ = out_.size();
    } else {
      bufs_.emplace_back(out_[next_out_]->data(), out_[next_out_]->size());
      ++next_out_;
    }
    writing_ = true;
    busy_since_ = SteadyClock::now();
    rearm();
    ws_.text(true);
    ws_.async_write(bufs_, [self = shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      if (self->next_out_ >= self->out_.size()) {
        self->out_.clear();
        self->next_out_ = 0;
      }
      if (ec) {
        self->finish_write();
        self->hard_close();
        return;
      }
      if (self->dead_) return self->hard_close();
      // Queued behind the wake-ups already waiting, so frames that arrive meanwhile
      // join the next write instead of each costing a write of its own.
      asio::post(self->ws_.get_executor(), [self] { self->pump(); });
    });
  }

  // Sends the requested close: its text message (if any), then the close frame. A
  // message write in flight finishes first; its completion comes back here through
  // pump().
  void do_close_with() {
    if (closing_ || dead_ || writing_ || text_in_flight_) return;
    CloseRequest req;
    {
      std::lock_guard lk(close_mu_);
      if (!close_req_) return;
      req = *close_req_;
    }
    closing_ = true;
    uint16_t code = req.code;
    std::string reason = std::move(req.reason);
    WsFrame text_first = std::move(req.text_first);
    auto send_close = [self = shared_from_this(), code, reason]() {
      if (self->dead_) return self->hard_close();
      self->close_in_flight_ = true;
      self->busy_since_ = SteadyClock::now();
      self->rearm();
      bws::close_reason cr;
      if (code != 1005) {
        cr.code = code;
        cr.reason = bws::reason_string(reason.substr(0, 123).c_str());
      }
      self->ws_.async_close(cr, [self](error_code) {
        self->close_in_flight_ = false;
        self->hard_close();
      });
    };
    if (text_first) {
      text_in_flight_ = true;
      busy_since_ = SteadyClock::now();
      rearm();
      ws_.text(true);
      ws_.async_write(asio::buffer(*text_first),
                      [self = shared_from_this(), text_first, send_close](error_code ec, size_t) {
                        self->text_in_flight_ = false;
                        if (ec) return self->hard_close();
                        send_close();
                      });
      return;
    }
    send_close();
  }

  // Sleeps until the earliest of: next ping, read deadline, write deadline.
  void rearm() {
    if (dead_) return;
    auto at = SteadyClock::time_point::max();
    if (started_) {
      at = std::min(next_ping_, from_ticks(read_deadline_.load()));
    }
    if (writing_ || ping_in_flight_ || close_in_flight_ || text_in_flight_) at = std::min(at, busy_since_ + opts_.write_deadline);
    if (at == SteadyClock::time_point::max()) return;
    if (timer_armed_ && timer_at_ <= at) return;
    timer_armed_ = true;
    timer_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), at](error_code ec) {
      if (ec || self->timer_at_ != at) return;  // superseded or cancelled
      self->timer_armed_ = false;
      self->on_timer();
    });
  }

  void on_timer() {
    if (dead_) return;
    auto now = SteadyClock::now();
    bool busy = writing_ || ping_in_flight_ || close_in_flight_ || text_in_flight_;
    if (busy && now >= busy_since_ + opts_.write_deadline) {
      cause_ = "write deadline";
      return hard_close();
    }
    if (started_ && now >= from_ticks(read_deadline_.load())) {
      cause_ = "read deadline";
      return hard_close();
    }
    if (started_ && now >= next_ping_) {
      next_ping_ = now + opts_.ping_interval;
      if (!ping_in_flight_ && !closing_ && !write_ended_) {
        ping_in_flight_ = true;
        if (!busy) busy_since_ = now;
        ws_.async_ping({}, [self = shared_from_this()](error_code ec) {
          self->ping_in_flight_ = false;
          if (ec) {
            self->finish_write();
            self->hard_close();
          } else if (self->dead_) {
            self->hard_close();
          }
        });
      }
    }
    rearm();
  }

  // First member, destroyed last: the socket and the timer need its io_context.
  std::shared_ptr<TransportImpl> tr_;
  bws::stream<tcp::socket> ws_;
  asio::steady_timer timer_;
  WsOptions opts_;
  Events ev_;
  beast::flat_buffer rbuf_;
  std::vector<WsFrame> out_;
  size_t next_out_ = 0;  // without coalescing: the next of out_ to write
  std::vector<asio::const_buffer> bufs_;
  std::atomic<int64_t> read_deadline_{0};
  struct CloseRequest {
    uint16_t code = 1005;
    std::string reason;
    WsFrame text_first;
  };
  std::mutex close_mu_;
  std::optional<CloseRequest> close_req_;  // the first close_with wins
  std::atomic<bool> close_requested_{false};
  SteadyClock::time_point next_ping_{}, busy_since_{}, timer_at_{};
  bool timer_armed_ = false;
  bool started_ = false, reading_ = false, writing_ = false, ping_in_flight_ = false;
  bool close_in_flight_ = false, text_in_flight_ = false, closing_ = false, want_close_ = false;
  bool read_ended_ = false, write_ended_ = false, dead_ = false;
};

class TransportImpl final : public WsTransport {
 public:
  // One io_context per I/O thread, connections dealt round-robin: the threads share
  // no scheduler (and its lock) between them.
  explicit TransportImpl(size_t n) {
    n = n ? n : 1;
    for (size_t i = 0; i < n; ++i) {
      auto& ioc = iocs_.emplace_back(std::make_unique<asio::io_context>(1));
      work_.emplace_back(ioc->get_executor());
    }
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([ioc = iocs_[i].get()] { ioc->run(); });
  }
  ~TransportImpl() override { stop(); }

  void stop() override {
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (auto& [p, w] : conns_)
        if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) c->close();
    live.clear();
    // Closed sockets and cancelled timers let run() return by itself; bounded.
    for (auto& w : work_) w.reset();
    auto all_stopped = [this] {
      for (auto& ioc : iocs_)
        if (!ioc->stopped()) return false;
      return true;
    };
    auto until = SteadyClock::now() + std::chrono::seconds(2);
    while (!all_stopped() && SteadyClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto& ioc : iocs_) ioc->stop();
    for (auto& t : threads_)
      if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
      }
    threads_.clear();
  }

  void adopt(int fd, const http::Request& req, std::shared_ptr<WsUpgrade> up) override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
    tcp::socket s(asio::make_strand(*iocs_[next_.fetch_add(1, std::memory_order_relaxed) % iocs_.size()]));
    error_code ec;
    s.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    auto self = std::static_pointer_cast<TransportImpl>(shared_from_this());
    auto c = std::make_shared<Conn>(std::move(s), up->options, self);
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      conns_.emplace(c.get(), c);
    }
    c->accept(req, std::move(up));
  }

  size_t live_connections() const override {
    std::lock_guard lk(mu_);
    return conns_.size();
  }

  void forget(Conn* c) {
    std::lock_guard lk(mu_);
    conns_.erase(c);
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns_;
  bool stopped_ = false;
};

Conn::~Conn() { tr_->forget(this); }

void Conn::accept(const http::Request& r, std::shared_ptr<WsUpgrade> up) {
  auto req = std::make_shared<bhttp::request<bhttp::empty_body>>();
  req->method_string(r.method);
  req->target(r.target);
  req->version(11);
  for (const auto& [k, v] : r.headers.items()) req->insert(k, v);
  asio::dispatch(ws_.get_executor(), [self = shared_from_this(), req, up = std::move(up)]() mutable {
    self->ws_.read_message_max(self->opts_.read_limit);
    self->ws_.auto_fragment(false);
    self->ws_.control_callback([c = self.get()](bws::frame_type kind, beast::string_view) {
      if (kind != bws::frame_type::pong) return;
      c->read_deadline_.store(ticks(SteadyClock::now() + c->opts_.read_deadline));
      if (c->ev_.on_pong) c->ev_.on_pong();
    });
    self->ws_.set_option(bws::stream_base::decorator([](bws::response_type& res) {
      res.set(bhttp::field::server, "qirova");
    }));
    self->text_in_flight_ = true;  // the handshake answer is bounded like any write
    self->busy_since_ = SteadyClock::now();
    self->rearm();
    self->ws_.async_accept(*req, [self, req, up](error_code ec) {
      self->text_in_flight_ = false;
      if (ec) {
        self->hard_close();
        return;
      }
      if (self->dead_) return;
      if (up->on_open) up->on_open(self);
      else self->hard_close();
    });
  });
}

}  // namespace

std::shared_ptr<WsTransport> WsTransport::create(size_t io_threads) {
  return std::make_shared<TransportImpl>(io_threads);
}

}  // namespace qirova::net
