// The WebSocket transport over Beast: its I/O threads, the hand-over of upgraded
// sockets, and each connection's entry points, timer and pings (ws_conn.h).
#include "net/ws.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/log.h"
#include "net/io_run.h"
#include "common/threads.h"
#include "net/server.h"
#include "net/unsent_limit.h"
#include "net/ws_conn.h"

namespace qirova::net {
namespace ws_detail {

class TransportImpl final : public WsTransport {
  struct Waking;
  struct Pacing;
  struct Pumping;

 public:
  // One io_context per I/O thread, connections dealt round-robin: the threads share
  // no scheduler (and its lock) between them.
  TransportImpl(size_t n, std::chrono::microseconds window, std::chrono::microseconds pace)
      : window_(window), pace_(pace) {
    if (n == 0) n = std::max<size_t>(1, usable_cpus() - 1);
    for (size_t i = 0; i < n; ++i) {
      auto& ioc = iocs_.emplace_back(std::make_unique<asio::io_context>(1));
      work_.emplace_back(ioc->get_executor());
      waking_.push_back(std::make_unique<Waking>(*ioc));
      pacing_.push_back(std::make_unique<Pacing>(*ioc));
      pumping_.push_back(std::make_unique<Pumping>());
    }
    threads_.start(n, [this](size_t i) { run_io(*iocs_[i], "websocket"); });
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
    threads_.join();
    // Writers still waiting for a window that will not end (they hold the transport).
    for (auto& w : waking_) w->due.clear();
    for (auto& w : pacing_) w->due.clear();
    for (auto& p : pumping_) p->due.clear();
  }

  // Runs on I/O thread i: its writers of one WakeWriters call. They write once the
  // window has passed or, without one, once this thread has run what it already had
  // queued (other fan-outs' hand-overs among it): under load a writer woken by several
  // fan-outs writes once with all their frames; when idle it writes at once.
  void wake_due(size_t i, std::vector<std::shared_ptr<Conn>> conns) {
    Waking& w = *waking_[i];
    if (w.due.empty()) w.due = std::move(conns);
    else w.due.insert(w.due.end(), std::make_move_iterator(conns.begin()), std::make_move_iterator(conns.end()));
    if (w.armed) return;
    w.armed = true;
    if (window_.count() <= 0) {
      asio::post(*iocs_[i], [this, i, &w] { flush(w, i); });
      return;
    }
    w.timer.expires_after(window_);
    w.timer.async_wait([this, i, &w](error_code) { flush(w, i); });
  }

  // On I/O thread i, after a write of c: false when writes are not paced (the caller
  // goes on at once). Under a steady stream of fan-outs a writer would otherwise write
  // again as soon as the last write ends, a few frames at a time: one system call per
  // few deliveries is most of what a busy gateway spends. Each writer waits its own
  // pace from the end of its own write, so one thread's writes stay spread over time
  // instead of all waiting for one timer and then keeping the CPU busy together.
  bool pace(size_t i, std::shared_ptr<Conn> c) {
    if (pace_.count() <= 0) return false;
    auto& p = *pacing_[i];
    p.due.emplace_back(SteadyClock::now() + pace_, std::move(c));
    if (!p.armed) arm(p, i);
    return true;
  }

  void arm(Pacing& p, size_t i) {
    p.armed = true;
    p.timer.expires_at(p.due.front().first);
    p.timer.async_wait([this, i, &p](error_code) { paced(p, i); });
  }

  void paced(Pacing& p, size_t i) {
    p.armed = false;
    // Those due within the next millisecond too: one timer run serves them.
    const auto until = SteadyClock::now() + std::chrono::milliseconds(1);
    Pumping& q = *pumping_[i];
    while (!p.due.empty() && p.due.front().first <= until) {
      q.due.push_back(std::move(p.due.front().second));
      p.due.pop_front();
    }
    if (!p.due.empty()) arm(p, i);
    pump_due(q, i);
  }

  void flush(Waking& w, size_t i) {
    w.armed = false;
    Pumping& q = *pumping_[i];
    for (auto& c : w.due) q.due.push_back(std::move(c));
    w.due.clear();
    pump_due(q, i);
  }

  // A fan-out can wake hundreds of writers on one thread, and each write is a system
  // call of tens of microseconds: they go in small slices, with what else the thread
  // has to run (a client's next message, an answer's write) between them instead of
  // behind them all. Eight writes keep that wait near a quarter of a millisecond. All
  // writers due on a thread (windows, paces) share one queue and one slice in flight,
  // so several bursts due together do not each add a slice to that wait.
  void pump_due(Pumping& p, size_t i) {
    if (p.posted || p.due.empty()) return;
    p.posted = true;
    asio::post(*iocs_[i], [this, i, &p] { slice(p, i); });
  }

  void slice(Pumping& p, size_t i) {
    p.posted = false;
    constexpr size_t kSlice = 8;
    for (size_t k = 0; k < kSlice && !p.due.empty(); ++k) {
      auto c = std::move(p.due.front());
      p.due.pop_front();
      c->pump_on_io_thread();
    }
    pump_due(p, i);
  }

  // Hands the writers of one I/O thread over to it in one post.
  void wake_on(size_t i, std::vector<std::shared_ptr<Conn>> conns) {
    asio::post(*iocs_[i], [this, i, conns = std::move(conns)]() mutable { wake_due(i, std::move(conns)); });
  }

  void adopt(int fd, const http::Request& req, std::shared_ptr<WsUpgrade> up, WsTls tls) override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
    const size_t io = next_.fetch_add(1, std::memory_order_relaxed) % iocs_.size();
    // No strand: the io_context runs on one thread only, which already orders every
    // handler of the connection.
    Socket s(iocs_[io]->get_executor());
    error_code ec;
    // The bytes the kernel holds for the peer that are not sent yet: without a bound a
    // loopback or fast connection's send buffer grows to megabytes, and toward a client that
    // reads slowly that buffer, not the session's queue, is where frames wait: the writer
    // then finds no room for seconds on end, answers queued behind broadcasts pile up, and a
    // ping waits behind it all. Bytes in flight are bounded by the peer's window, as ever.
    limit_unsent(fd, up->options.kernel_unsent_bytes);
    s.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    // The connection tries each read and write at once and waits only when the socket has
    // nothing (TLS: the library reads and writes it itself): never blocking this thread.
    if (!ec) s.non_blocking(true, ec);
    if (ec) {
      if (tls.ssl) SSL_free(tls.ssl);
      if (s.is_open()) s.close(ec);
      else ::close(fd);
      return;
    }
    auto self = std::static_pointer_cast<TransportImpl>(shared_from_this());
    auto c = std::make_shared<Conn>(std::move(s), std::move(tls), up->options, self, io);
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      conns_.emplace(c.get(), c);
    }
    c->accept(req, std::move(up));
  }

  size_t io_threads() const override { return iocs_.size(); }

  size_t live_connections() const override {
    std::lock_guard lk(mu_);
    return conns_.size();
  }

  void forget(Conn* c) {
    std::lock_guard lk(mu_);
    conns_.erase(c);
  }

 private:
  // Per I/O thread, touched only on it: writers waiting for the coalescing window.
  struct Waking {
    explicit Waking(asio::io_context& ioc) : timer(ioc) {}
    asio::steady_timer timer;
    std::vector<std::shared_ptr<Conn>> due;
    bool armed = false;
  };
  std::chrono::microseconds window_, pace_;
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::atomic<size_t> next_{0};
  ThreadGroup threads_;
  std::vector<std::unique_ptr<Waking>> waking_;  // destroyed before the io_contexts
  // Per I/O thread, likewise: writers between two writes, in the order their pace ends
  // (every pace is as long, so appending keeps the order).
  struct Pacing {
    explicit Pacing(asio::io_context& ioc) : timer(ioc) {}
    asio::steady_timer timer;
    std::deque<std::pair<SteadyClock::time_point, std::shared_ptr<Conn>>> due;
    bool armed = false;
  };
  std::vector<std::unique_ptr<Pacing>> pacing_;
  // Per I/O thread, likewise: writers due now, written a slice at a time.
  struct Pumping {
    std::deque<std::shared_ptr<Conn>> due;
    bool posted = false;
  };
  std::vector<std::unique_ptr<Pumping>> pumping_;
  mutable std::mutex mu_;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns_;
  bool stopped_ = false;
};

Conn::~Conn() {
  delete close_req_.load();
  tr_->forget(this);
}

bool Conn::pace_next_write() { return tr_->pace(io_index_, shared_from_this()); }

Conn::Conn(Socket s, WsTls tls, WsOptions o, std::shared_ptr<TransportImpl> t, size_t io_index)
    : tr_(std::move(t)),
      ws_(std::move(s), tls.ssl, std::move(tls.pending)),
      hold_(std::move(tls.hold)),
      timer_(ws_.get_executor()),
      opts_(o),
      io_index_(io_index) {
  if (opts_.kernel_unsent_bytes != 0) ws_.next_layer().fix_unsent_bound();
}

void Conn::start(Events ev) {
  asio::dispatch(ws_.get_executor(), [self = shared_from_this(), ev = std::move(ev)]() mutable {
    self->ev_ = std::move(ev);
    self->started_ = true;
    auto now = SteadyClock::now();
    self->read_deadline_.store(ticks(now + self->opts_.read_deadline));
    self->next_ping_ = now + self->opts_.ping_interval;
    // What the peer had taken by now (the handshake's answer): a look that finds more saw it read.
    self->acked_seen_ = tcp_bytes_acked(beast::get_lowest_layer(self->ws_).native_handle(), self->acked_);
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

// The owner held the message since on_read handed it over: meanwhile nothing was read, a
// pong either, so that time moves the read deadline.
void Conn::resume_read() {
  asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
    if (self->holding_) {
      self->holding_ = false;
      const auto held = SteadyClock::now() - self->held_at_;
      if (held > SteadyClock::duration::zero()) self->read_deadline_.fetch_add(held.count());
      self->rearm();
    }
    if (!self->read_ended_ && !self->dead_) self->do_read();
  });
}

void Conn::wake_writer() {
  asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
    if (self->writing_) self->woken_ = true;
    self->pump();
  });
}

void Conn::extend_read_deadline() {
  read_deadline_.store(ticks(SteadyClock::now() + opts_.read_deadline));
  awaiting_ping_.store(true);
}

void Conn::close_with(uint16_t code, std::string reason, WsFrame text_first) {
  // Recorded before anything is handed to the I/O thread: the caller closes its send
  // queue next, and a writer wake-up already waiting there must find this
  // close rather than end the connection with an empty one.
  auto* req = new CloseRequest{code, std::move(reason), std::move(text_first)};
  CloseRequest* none = nullptr;
  if (!close_req_.compare_exchange_strong(none, req)) delete req;
  asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->do_close_with(); });
}

void Conn::close() {
  asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
    // A close frame still on its way (or still to be written) finishes first,
    // bounded by the write deadline.
    if (self->close_in_flight_ || self->text_in_flight_ || (self->close_requested() && !self->closing_)) {
      self->want_close_ = true;
      return;
    }
    self->hard_close();
  });
}

void Conn::fault(const char* what) noexcept {
  try {
    error_code ec;
    auto ep = beast::get_lowest_layer(ws_).remote_endpoint(ec);
    log::error("websocket handler failed, connection closed",
               {{"peer", boost::json::string(ec ? std::string() : ep.address().to_string())},
                {"error", boost::json::string(what)}});
  } catch (...) {
  }
  hard_close();
}

void Conn::hard_close() {
  if (!dead_) {
    dead_ = true;
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(Socket::shutdown_both, ec);
    sock.close(ec);
    timer_.cancel();
  }
  // Each side reports its end once nothing of it is in flight any more.
  if (!reading_) finish_read({false, 0, {}, "connection closed"});
  if (!writing_ && !waiting_room_ && !ping_in_flight_ && !close_in_flight_ && !text_in_flight_) finish_write();
}

// Before start() there is no one to tell; start() reports a connection already gone.
void Conn::finish_read(const WsEnd& e) {
  if (read_ended_ || !started_) return;
  read_ended_ = true;
  if (started_ && ev_.on_read_end) ev_.on_read_end(e);
}

void Conn::finish_write() {
  if (write_ended_ || !started_) return;
  write_ended_ = true;
  if (started_ && ev_.on_write_end) ev_.on_write_end();
}

// Quarter deadlines between looks at a write's progress: a peer that stops reading is
// closed between one and one and a quarter deadlines after its last byte moved.
constexpr int kProgressLooks = 4;

void Conn::begin_busy(SteadyClock::time_point now) {
  progress_at_ = now;
  check_at_ = now + opts_.write_deadline / kProgressLooks;
  first_look_ = true;
}

// At a look while a write is in flight: false once no byte has moved for the deadline.
// The first look of a write has nothing to compare with and counts as progress, so a
// peer is never closed early, only up to a quarter deadline late.
bool Conn::made_progress(SteadyClock::time_point now) {
  uint64_t acked = 0;
  if (tcp_bytes_acked(beast::get_lowest_layer(ws_).native_handle(), acked)) {
    const bool moved = acked_seen_ && acked != acked_;
    if (moved || first_look_) progress_at_ = now;
    peer_read_ = peer_read_ || moved;
    acked_seen_ = true;
    acked_ = acked;
  }
  first_look_ = false;
  check_at_ = now + opts_.write_deadline / kProgressLooks;
  return now - progress_at_ < write_deadline_now();
}

// A peer that has taken bytes since the start reads, if slowly: a link that opens its window
// a segment every several seconds moves nothing between two of them (longer still once the
// kernel's probes of its closed window back off), and a deadline barely longer than that gap
// would end it with no close frame, before the owner's own rules (a resync) could tell it
// why. Three deadlines for such a peer; one for a peer never seen taking a byte.
std::chrono::milliseconds Conn::write_deadline_now() const { return peer_read_ ? 3 * opts_.write_deadline : opts_.write_deadline; }

// A peer answers a ping only once it has it: the time the first ping after a sign of life
// waited here behind a write in flight (a slow reader's) does not count against its pong,
// so the read deadline waits while that ping does and then moves by the wait. Later pings
// without a pong move nothing: a peer that never answers still ends a read deadline after
// its last sign of life (and one wait). A peer that reads nothing at all ends by the write
// deadline meanwhile.
void Conn::ping_sent() {
  if (!std::exchange(first_ping_, false)) return;
  const auto waited = SteadyClock::now() - ping_started_;
  if (waited <= SteadyClock::duration::zero()) return;
  read_deadline_.fetch_add(waited.count());
  rearm();
}

// Sleeps until the earliest of: next ping, read deadline, the next look at a write's progress.
void Conn::rearm() {
  if (dead_) return;
  auto at = SteadyClock::time_point::max();
  if (started_) {
    at = next_ping_;
    if (!first_ping_waiting() && !holding_) at = std::min(at, from_ticks(read_deadline_.load()));
  }
  if (busy()) at = std::min(at, check_at_);
  if (at == SteadyClock::time_point::max()) return;
  if (timer_armed_ && timer_at_ <= at) return;
  timer_armed_ = true;
  timer_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), at](error_code ec) {
    if (ec || self->timer_at_ != at) return;  // superseded or cancelled
    self->timer_armed_ = false;
    self->guard([&] { self->on_timer(); });
  });
}

void Conn::on_timer() {
  if (dead_) return;
  auto now = SteadyClock::now();
  const bool busy = this->busy();
  if (busy && now >= check_at_ && !made_progress(now)) {
    cause_ = "write deadline";
    return hard_close();
  }
  if (started_ && now >= from_ticks(read_deadline_.load()) && !first_ping_waiting() && !holding_) {
    cause_ = "read deadline";
    return hard_close();
  }
  if (started_ && now >= next_ping_) {
    next_ping_ = now + opts_.ping_interval;
    if (!ping_in_flight_ && !closing_ && !write_ended_) {
      if (!busy) begin_busy(now);
      ping_in_flight_ = true;
      ping_started_ = now;
      // The sign of life is taken by this ping: one that comes while it is out counts for the next.
      first_ping_ = awaiting_ping_.exchange(false);
      ws_.async_ping({}, [self = shared_from_this()](error_code ec) {
        self->ping_in_flight_ = false;
        if (ec) {
          self->finish_write();
          self->hard_close();
        } else if (self->dead_) {
          self->hard_close();
        } else {
          self->guard([&] { self->ping_sent(); });
        }
      });
    }
  }
  rearm();
}

}  // namespace ws_detail

std::shared_ptr<WsTransport> WsTransport::create(size_t io_threads, std::chrono::microseconds coalesce_window,
                                                 std::chrono::microseconds write_pace) {
  return std::make_shared<ws_detail::TransportImpl>(io_threads, coalesce_window, write_pace);
}

void WakeWriters(const std::vector<std::shared_ptr<WsConn>>& conns) {
  using ws_detail::Conn;
  using ws_detail::TransportImpl;
  // Grouped by transport and I/O thread: a handful of groups, found by a linear walk.
  struct Group {
    TransportImpl* tr;
    size_t io;
    std::vector<std::shared_ptr<Conn>> conns;
  };
  std::vector<Group> groups;
  for (const auto& c : conns) {
    auto* k = dynamic_cast<Conn*>(c.get());
    if (!k) {
      c->wake_writer();
      continue;
    }
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group& x) { return x.tr == k->transport() && x.io == k->io_index(); });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{k->transport(), k->io_index(), {}});
    g->conns.push_back(std::static_pointer_cast<Conn>(c));
  }
  for (auto& g : groups) g.tr->wake_on(g.io, std::move(g.conns));
}

}  // namespace qirova::net
