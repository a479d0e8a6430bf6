// The HTTP server: listening, accepting, the connection registry and shutdown. The
// connections themselves are http1_session.h (HTTP/1.1, plain or TLS) and h2.cpp.
#include "net/server.h"

#include "common/error_codes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <boost/json/object.hpp>

#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/encoding.h"
#include "common/log.h"
#include "http/ipaddr.h"
#include "net/http1_session.h"
#include "net/server_internal.h"

namespace qirova::net {

namespace {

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

// Failures of one peer's connection only (it left before it was taken): accept the next at once.
bool is_transient(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec == asio::error::would_block ||
         ec.value() == EPROTO || ec.value() == EPERM;
}


}  // namespace

std::string client_key(std::string_view ip) {
  // One written form first: an IPv4-mapped IPv6 address counts as its IPv4 address.
  const auto c = http::canonical_address(ip);
  if (!c) return std::string(ip);
  return http::rate_limit_key(*c);  // an IPv6 address's /64, an IPv4 address itself
}

std::string address_group(std::string_view ip) {
  // One written form first: an IPv4-mapped IPv6 address counts as its IPv4 address.
  const auto c = http::canonical_address(ip);
  if (!c) return std::string(ip);
  if (c->find(':') != std::string::npos) return http::rate_limit_key(*c);  // its /64
  return c->substr(0, c->rfind('.')) + ".0/24";
}

void StreamedBody::start_fill(std::unique_lock<std::mutex>& lk) {
  if (back_.size() < kStreamReadSize) back_.resize(kStreamReadSize);
  filling_ = true;
  lk.unlock();
  session_->request_body_bytes(shared_from_this());
  lk.lock();
}


Result<size_t> StreamedBody::read(char* out, size_t n) {
  if (n == 0) return size_t{0};
  std::unique_lock lk(mu_);
  for (;;) {
    if (front_off_ < front_len_) {
      size_t take = std::min(n, front_len_ - front_off_);
      const char* from = front_.data() + front_off_;
      front_off_ += take;
      lk.unlock();  // front_ is this thread's alone
      std::memcpy(out, from, take);
      return take;
    }
    if (broken_) return fail(http::body_failure(err_.empty() ? "request body unreadable" : err_));
    if (back_ready_) {
      // The filled piece becomes ours; the connection fills the next one meanwhile.
      back_ready_ = false;
      std::swap(front_, back_);
      front_len_ = back_len_;
      front_off_ = 0;
      if (!back_err_.empty()) {
        broken_ = true;
        err_ = std::move(back_err_);
        front_len_ = 0;
        continue;
      }
      if (!end_) start_fill(lk);
      continue;
    }
    if (end_ && !filling_) {
      done_ = true;
      return size_t{0};
    }
    if (!filling_) {
      start_fill(lk);
      continue;
    }
    // A wait longer than a moment is the client's: this worker steps away from the pool for it.
    auto arrived = [&] { return back_ready_; };
    bool ok = cv_.wait_for(lk, std::chrono::milliseconds(20), arrived);
    if (!ok) {
      WorkerPool::Away away;
      ok = cv_.wait_for(lk, wait_limit_, arrived);
    }
    if (!ok) {
      broken_ = true;
      err_ = http::kBodyStalledText;
      return fail(http::body_failure(err_));
    }
  }
}

void run_io(asio::io_context& ioc, const char* what) {
  // sendfile(2) and OpenSSL's socket BIO write without MSG_NOSIGNAL: a peer gone mid-write
  // raises SIGPIPE on the writing thread, held here (blocked) and taken back by the writer
  // (take_sigpipe), whatever the process does with the signal.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log::error("I/O handler failed, its connection dropped",
                 {{"thread", boost::json::string(what)}, {"error", boost::json::string(e.what())}});
    } catch (...) {
      log::error("I/O handler failed, its connection dropped",
                 {{"thread", boost::json::string(what)}, {"error", "unknown exception"}});
    }
  }
}

void raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    log::warn("descriptor limit unknown", {{"error", boost::json::string(std::strerror(errno))}});
    return;
  }
  const rlim_t before = rl.rlim_cur;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) rl.rlim_cur = before;
  }
  auto num = [](rlim_t v) { return v == RLIM_INFINITY ? boost::json::value("unlimited") : boost::json::value(uint64_t(v)); };
  log::info("descriptor limit", {{"soft", num(rl.rlim_cur)}, {"hard", num(rl.rlim_max)}, {"soft_at_start", num(before)}});
}

log::RepeatLog::Write HttpServer::Impl::connection_refusals() {
  return log::RepeatLog::record({.msg = "[security] too many unfinished connections from one address, refused",
                                 .count = "refused",
                                 .key = "address",
                                 .keys = "addresses"},
                                [this](boost::json::object& o) {
                                  o["limit"] = opts.max_unfinished_per_client;
                                  counted_per(o);
                                });
}

// The pool spent, or the address holding its share: the answer got 503.
log::RepeatLog::Write HttpServer::Impl::file_refusals() {
  return log::RepeatLog::record({.msg = "[security] file answers refused for want of memory (503)",
                                 .count = "refused",
                                 .key = "address",
                                 .keys = "addresses"},
                                [this](boost::json::object& o) {
                                  o["pieces_in_use"] = pieces.in_use();
                                  o["share_per_address"] = opts.file_memory_per_client / kFilePiece;
                                  counted_per(o);
                                });
}

// Over the address's share of open TLS connections: 503 after the handshake ("503"), or closed
// at once when too many refused connections wait for their heads already ("closed").
log::RepeatLog::Write HttpServer::Impl::tls_share_refusals() {
  return log::RepeatLog::record({.msg = "[security] too many open TLS connections from one address, refused (503)",
                                 .count = "refused",
                                 .key = "address",
                                 .keys = "addresses",
                                 .kinds = "answer"},
                                [this](boost::json::object& o) {
                                  o["limit"] = opts.max_tls_per_client;
                                  counted_per(o);
                                });
}

// The addresses named are those of the handshakes that gave way (or, the server being behind
// with every place, of the newcomers refused: "refused").
log::RepeatLog::Write HttpServer::Impl::handshake_drops() {
  return log::RepeatLog::record(
      {.msg = "[security] too many TLS handshakes in progress, the longest silent dropped",
       .count = "dropped",
       .key = "address",
       .keys = "addresses",
       .kinds = "how"},
      [this](boost::json::object& o) {
        o["limit"] = opts.max_handshakes;
        counted_per(o);
      });
}

log::RepeatLog::Write HttpServer::Impl::first_byte_drops() {
  return log::RepeatLog::record(
      {.msg = "[security] too many TLS connections waiting for their first byte, the busiest network's closed",
       .count = "closed",
       .key = "address",
       .keys = "addresses"},
      [this](boost::json::object& o) {
        o["limit"] = opts.max_first_byte_waits;
        counted_per(o);
      });
}

void HttpServer::Impl::tls_share_refused(const std::string& addr, bool closed) {
  tls_share_log.add({.key = addr, .kind = closed ? "closed" : "503"});
}

// A TLS connection's place among the handshakes, at its first byte; false: it is refused. At the
// cap, the one it takes the place of is closed (or, not set up yet, is never set up).
bool HttpServer::Impl::begin_handshake(const std::string& addr, HandshakeSlot& slot) {
  if (!opts.max_handshakes) return true;
  std::optional<Handshakes::Dropped> dropped;
  const bool taken = slot.take(handshakes, addr, opts.max_handshakes, dropped);
  if (!dropped) return taken;
  if (auto s = dropped->conn.lock()) s->force_close();
  handshake_drop_log.add({.key = dropped->addr, .kind = taken ? "silent longest" : "refused"});
  return taken;
}

// A TLS connection that has sent nothing yet: its socket, a wait for its first byte, a deadline
// of its own and a place among those waiting (no handshake place, no SSL object). Its first byte
// queues it to be set up on its I/O thread (queue_tls), still in that place: the setup takes a
// handshake place for it. A close of the peer, its deadline, or a newcomer's need of its place
// (force_close), waiting or queued, just closes it.
class FirstByteWait : public SessionBase, public std::enable_shared_from_this<FirstByteWait> {
 public:
  FirstByteWait(tcp::socket s, std::shared_ptr<HttpServer::Impl> srv, size_t io, WaitSlot place, std::string addr)
      : s_(std::move(s)), timer_(s_.get_executor()), srv_(std::move(srv)), io_(io), place_(std::move(place)),
        addr_(std::move(addr)) {}
  ~FirstByteWait() override {
    std::lock_guard lk(srv_->mu);
    srv_->sessions.erase(this);
    srv_->cv.notify_all();
  }

  // On its I/O thread.
  void start() {
    {
      std::lock_guard lk(srv_->mu);
      srv_->sessions.emplace(this, std::weak_ptr<SessionBase>(weak_from_this()));
    }
    // Dropped for a newer one while it was being queued.
    if (!place_.attach(weak_from_this())) return close();
    timer_.expires_after(srv_->opts.first_byte_timeout);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->close();
    });
    look();
  }
  void close_if_idle() override { force_close(); }
  void force_close() override {
    asio::dispatch(s_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void close() {
    place_.release();
    timer_.cancel();
    error_code ec;
    s_.close(ec);
  }
  // Looks before it waits: the readiness of a byte that came before the wait was registered
  // may have been reported (and gone) already.
  void look() {
    if (!s_.is_open() || srv_->stopping) return close();
    char c;
    const ssize_t n = ::recv(s_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return arrived();
    // A peer that left before its first byte (a bare connect's FIN) costs no SSL object.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return close();
    s_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      try {
        if (ec) return self->close();
        self->look();
      } catch (const std::exception& e) {  // this connection goes; the thread goes on
        log::error("connection handler failed, connection closed",
                   {{"peer", boost::json::string(self->addr_)}, {"error", boost::json::string(e.what())}});
        self->close();
      }
    });
  }
  void arrived() {
    timer_.cancel();
    // Evicted at the cap while its first byte came in: the close is on its way.
    if (place_.dropped()) return close();
    srv_->queue_tls(srv_, shared_from_this(), io_);
  }

 public:
  // Queued to be set up: false once it was closed or evicted meanwhile.
  bool set_up_next() { return s_.is_open() && !place_.dropped(); }
  const std::string& addr() const { return addr_; }
  // Its setup: the socket goes on, the place among those without an SSL object is given back.
  tcp::socket hand_over() {
    place_.release();
    return std::move(s_);
  }

 private:

  tcp::socket s_;
  asio::steady_timer timer_;
  std::shared_ptr<HttpServer::Impl> srv_;
  size_t io_;
  WaitSlot place_;  // among the connections with no SSL object yet, until its setup
  std::string addr_;
};

// The acceptor only accepts and counts: the wait for the connection's first byte, its SSL
// object, its key exchange and the rest are its I/O thread's work, so a crowd of connections
// can't hold the listener back (its backlog full, newcomers waiting behind the crowd). A
// connection holds a handshake place only from its first byte: bare connects (or a crowd of
// them) never push out a handshake begun, and are the first to go (a client whose first byte is
// still on its way waits among them: ServerOptions::max_first_byte_waits).
void HttpServer::Impl::start_tls(const std::shared_ptr<Impl>& self, tcp::socket s, size_t io) {
  auto a = accepted_peer.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string addr = a.to_string();
  WaitSlot wait;
  if (opts.max_first_byte_waits) {
    std::optional<FirstByteWaits::Dropped> dropped;
    const bool taken = wait.take(first_byte_waits, address_group(addr), addr, opts.max_first_byte_waits, dropped);
    if (dropped) {
      if (auto c = dropped->conn.lock()) c->force_close();
      first_byte_drop_log.add(dropped->addr);
    }
    if (!taken) return;  // closed as it goes
  }
  asio::post(*iocs[io], [self, io, s = std::move(s), wait = std::move(wait), addr = std::move(addr)]() mutable {
    if (self->stopping) return;
    try {
      std::make_shared<FirstByteWait>(std::move(s), self, io, std::move(wait), std::move(addr))->start();
    } catch (const std::exception& e) {  // this connection goes (its socket with it); the thread goes on
      log::error("connection handler failed, connection closed", {{"error", boost::json::string(e.what())}});
    }
  });
}

void HttpServer::Impl::queue_tls(const std::shared_ptr<Impl>& self, std::shared_ptr<FirstByteWait> w, size_t io) {
  TlsStarts& t = *tls_starts[io];
  t.waiting.push_back(std::move(w));
  if (!std::exchange(t.turn_posted, true)) next_tls(self, io);
}

// On I/O thread io: sets up the first TLS connection waiting there (one closed or dropped
// meanwhile is passed over), which takes its handshake place now, then lets everything else
// queued on the thread run before the next.
void HttpServer::Impl::next_tls(const std::shared_ptr<Impl>& self, size_t io) {
  asio::post(*iocs[io], [self, io] {
    TlsStarts& t = *self->tls_starts[io];
    if (self->stopping) t.waiting.clear();
    while (!t.waiting.empty()) {
      auto w = std::move(t.waiting.front());
      t.waiting.pop_front();
      if (!w->set_up_next()) continue;
      const std::string addr = w->addr();
      tcp::socket s = w->hand_over();
      HandshakeSlot slot;
      if (!self->begin_handshake(addr, slot)) continue;  // refused: its socket closes here
      try {
        start_http1_session(std::move(s), self, self->opts.tls->impl->get(), std::move(slot));
      } catch (const std::exception& e) {  // that connection goes; the others wait on
        log::error("connection handler failed, connection closed", {{"error", boost::json::string(e.what())}});
      }
      break;
    }
    if (t.waiting.empty()) {
      t.turn_posted = false;
      return;
    }
    try {
      self->next_tls(self, io);
    } catch (const std::exception& e) {  // no next turn now: the next arrival posts one
      t.turn_posted = false;
      log::error("connection handler failed, connection closed", {{"error", boost::json::string(e.what())}});
    }
  });
}

uint64_t FirstByteWaits::enter(const std::string& group, const std::string& addr, size_t cap,
                           std::optional<Dropped>& dropped) {
  std::lock_guard lk(mu_);
  if (count_ >= cap && !ranks_.empty()) {
    // The busiest group; of two as busy, the one whose oldest came first.
    const auto victim = ranks_.begin()->group;
    // The busiest group's own newcomer goes at once: it would only take the place of its own.
    if (victim->first == group) {
      dropped = Dropped{{}, addr};
      return 0;
    }
    unrank(victim);
    auto oldest = victim->second.begin();
    dropped = Dropped{std::move(oldest->second.conn), std::move(oldest->second.addr)};
    victim->second.erase(oldest);
    rank(victim);
    --count_;
  }
  const uint64_t id = ++next_;
  auto g = by_group_.try_emplace(group).first;
  if (!g->second.empty()) unrank(g);
  g->second.emplace(id, Place{{}, addr});
  rank(g);
  ++count_;
  return id;
}

bool FirstByteWaits::attach(const std::string& group, uint64_t id, std::weak_ptr<SessionBase> conn) {
  std::lock_guard lk(mu_);
  auto it = by_group_.find(group);
  if (it == by_group_.end()) return false;
  auto e = it->second.find(id);
  if (e == it->second.end()) return false;
  e->second.conn = std::move(conn);
  return true;
}

bool FirstByteWaits::holds(const std::string& group, uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = by_group_.find(group);
  return it != by_group_.end() && it->second.contains(id);
}

void FirstByteWaits::leave(const std::string& group, uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = by_group_.find(group);
  if (it == by_group_.end() || !it->second.contains(id)) return;  // dropped already
  unrank(it);
  it->second.erase(id);
  rank(it);
  --count_;
}

uint64_t Handshakes::enter(const std::string& addr, size_t cap, std::optional<Dropped>& dropped) {
  std::lock_guard lk(mu_);
  if (places_.size() >= cap) {
    // Every place the server's turn: it is behind, the newcomer waits its turn elsewhere.
    if (silent_.empty()) {
      dropped = Dropped{{}, addr};
      return 0;
    }
    const uint64_t victim = silent_.begin()->second;
    silent_.erase(silent_.begin());
    auto v = places_.find(victim);
    dropped = Dropped{std::move(v->second.conn), std::move(v->second.addr)};
    places_.erase(v);
  }
  const uint64_t id = ++next_;
  places_.emplace(id, Place{{}, addr});
  return id;
}

bool Handshakes::attach(uint64_t id, std::weak_ptr<SessionBase> conn) {
  std::lock_guard lk(mu_);
  auto it = places_.find(id);
  if (it == places_.end()) return false;
  it->second.conn = std::move(conn);
  return true;
}

bool Handshakes::holds(uint64_t id) {
  std::lock_guard lk(mu_);
  return places_.contains(id);
}

void Handshakes::leave(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = places_.find(id);
  if (it == places_.end()) return;  // dropped already
  if (it->second.waiting) silent_.erase({it->second.since, id});
  places_.erase(it);
}

void Handshakes::turn(uint64_t id, bool client, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = places_.find(id);
  if (it == places_.end()) return;
  Place& p = it->second;
  if (p.waiting) silent_.erase({p.since, id});
  p.waiting = client;
  if (!client) return;
  p.since = now;
  silent_.emplace(now, id);
}

size_t Handshakes::size() {
  std::lock_guard lk(mu_);
  return places_.size();
}

void HttpServer::Impl::refused_connection(const std::string& addr) {
  refused_log.add(addr);
}

void HttpServer::Impl::file_refused(const std::string& addr) {
  file_refused_log.add(addr);
}

void HttpServer::Impl::accept(const std::shared_ptr<Impl>& self) {
  try {
    const size_t io = pick();
    acceptor->async_accept(*iocs[io], accepted_peer, [self, io](error_code ec, tcp::socket s) {
      if (self->stopping || !self->acceptor->is_open()) return;
      if (ec) return self->accept_failed(self, ec);
      self->accept_delay = std::chrono::milliseconds(0);
      try {
        self->take(self, std::move(s), io);
        self->accept_more(self);
      } catch (const std::exception& e) {
        // The new connection goes (its socket with it); the listener goes on.
        return self->accept_failed(self, error_code(ENOMEM, boost::system::system_category()), e.what());
      }
      self->accept(self);
    });
  } catch (const std::exception& e) {
    accept_failed(self, error_code(ENOMEM, boost::system::system_category()), e.what());
  }
}

// The connections that wait in the backlog besides, up to a bound, without a turn each. A
// failure is left to the next asynchronous accept, which meets it again.
void HttpServer::Impl::accept_more(const std::shared_ptr<Impl>& self) {
  for (int i = 0; i < kAcceptBurst; ++i) {
    const size_t io = pick();
    tcp::socket s(*iocs[io]);
    error_code ec;
    acceptor->accept(s, accepted_peer, ec);  // the acceptor is non-blocking: would_block ends it
    if (ec) return;
    take(self, std::move(s), io);
  }
}

void HttpServer::Impl::take(const std::shared_ptr<Impl>& self, tcp::socket s, size_t io) {
  error_code ig;
  s.set_option(tcp::no_delay(true), ig);
  limit_unsent(s.native_handle(), opts.unsent_limit);
  if (opts.tls) start_tls(self, std::move(s), io);
  else start_http1_session(std::move(s), self, nullptr);
}

// Out of descriptors or memory, accept fails at once for every waiting peer: back off
// (doubling) so the thread does not spin, and summarise the failures once per interval.
// Any other failure but a peer's own also backs off: the listener never stops for good.
void HttpServer::Impl::accept_failed(const std::shared_ptr<Impl>& self, const error_code& ec, std::string_view why) {
  ++accept_failures;
  auto now = std::chrono::steady_clock::now();
  auto interval = std::max(opts.accept_backoff_max, std::chrono::milliseconds(1000));
  if (now - accept_logged >= interval) {
    log::warn("accept failed", {{"error", boost::json::string(why.empty() ? ec.message() : std::string(why))},
                                {"failures", accept_failures}});
    accept_failures = 0;
    accept_logged = now;
  }
  if (is_transient(ec)) return accept(self);
  accept_delay = accept_delay.count() == 0 ? opts.accept_backoff_min
                                           : std::min(accept_delay * 2, opts.accept_backoff_max);
  if (!accept_timer) accept_timer.emplace(ioc());
  accept_timer->expires_after(accept_delay);
  accept_timer->async_wait([self](error_code e) {
    if (e == asio::error::operation_aborted || self->stopping || !self->acceptor->is_open()) return;
    self->accept(self);
  });
}

// Bytes the heaps hold free, every arena's (each thread allocates from its own): what a
// trim could give back, and more (free bytes amid pages in use stay). Takes each arena's lock
// for a walk of its free lists.
static uint64_t heap_free_bytes() {
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.fordblks;
}

// Runs on its own thread: a few seconds after a burst, the pieces kept for reuse are freed and
// malloc_trim returns the free pages of every heap. A burst is file pieces and request bodies
// given back, or free memory in the heaps grown by trim_min_bytes over the least seen since
// the last trim, whatever freed it: a storm of connections or gateway sessions, a backup, an
// archive, on any thread. Clients that keep taking and giving back as much (keep-alive
// pollers and their TLS buffers) leave it where it was and make no burst. The trim takes each
// heap's lock in turn, so it waits for a moment in which nothing was given back (trim_after),
// but no longer than trim_latest: a trickle of ordinary requests (a health check a second)
// must not keep a burst's memory. Each trim returns what one burst left, the same work
// whether it runs in a quiet moment or beside other requests.
void HttpServer::Impl::trim_memory() {
  auto given_back = [this] { return budget.given() + pieces.given(); };
  uint64_t trimmed_at = given_back(), last = trimmed_at;
  // The least free memory seen since the last trim: what the heaps had in use at most then.
  uint64_t low = heap_free_bytes(), last_free = low;
  // max(): no burst in view; otherwise the burst in view is trimmed by then.
  constexpr auto kNoBurst = std::chrono::steady_clock::time_point::max();
  auto due = kNoBurst;
  std::unique_lock lk(mu);
  while (!trim_stop) {
    trim_cv.wait_for(lk, opts.trim_after, [&] { return trim_stop; });
    if (trim_stop) break;
    const uint64_t given = given_back();
    lk.unlock();
    const uint64_t free = heap_free_bytes();
    lk.lock();
    low = std::min(low, free);
    const auto now = std::chrono::steady_clock::now();
    if (given - trimmed_at < opts.trim_min_bytes && free - low < opts.trim_min_bytes) due = kNoBurst;
    else if (due == kNoBurst) due = now + opts.trim_latest;
    const uint64_t moved = free > last_free ? free - last_free : last_free - free;
    const bool quiet = given == last && moved < opts.trim_min_bytes / 8 && budget.used() < opts.trim_min_bytes;
    if (due != kNoBurst && (quiet || now >= due)) {
      lk.unlock();
      pieces.release_idle();
      ::malloc_trim(0);
      // Trimmed chunks stay free (their pages given back): the next burst counts from here.
      low = heap_free_bytes();
      lk.lock();
      trims.fetch_add(1, std::memory_order_relaxed);
      trimmed_at = given;
      due = kNoBurst;
    }
    last = given;
    last_free = free;
  }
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
  // Whatever is still connected is closed on its own thread; the I/O threads then
  // finish the cancelled operations, so no socket outlives the server.
  stopping = true;
  asio::post(ioc(), [this] {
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
    for (auto& c : iocs) {
      c->restart();
      for (int i = 0; i < 1000 && c->poll() > 0; ++i) {
      }
    }
  } else {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(2), [&] { return sessions.empty(); });
  }
  {
    std::lock_guard lk(mu);
    trim_stop = true;
  }
  trim_cv.notify_all();
  if (trimmer.joinable()) trimmer.join();
  work.clear();
  for (auto& c : iocs) c->stop();
  threads.join();
  pieces.drop_waiters();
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
  auto& a = impl_->acceptor.emplace(impl_->ioc());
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
    if (!ec) a.non_blocking(true, ec);  // accept_more
    return !ec;
  };
  bool ok = attempt(*ep);
  if (!ok && any && ec != asio::error::address_in_use)
    ok = attempt(tcp::endpoint(asio::ip::address_v4::any(), ep->port()));
  if (!ok) {
    std::string what = ec.message();
    for (auto& c : what) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string text = "listen tcp " + impl_->opts.address + ": bind: " + what;
    // The code lets the caller name the setting that chose the port.
    if (ec == asio::error::address_in_use) return fail(std::string(kErrAddressInUse), std::move(text));
    if (ec == asio::error::access_denied) return fail(std::string(kErrBindNotPermitted), std::move(text));
    return fail(std::move(text));
  }
  impl_->bound = endpoint_text(a.local_endpoint(ec));
  return {};
}

std::string HttpServer::bound_address() const { return impl_->bound; }

uint64_t HttpServer::memory_trims() const { return impl_->trims.load(std::memory_order_relaxed); }

void HttpServer::start() {
  start_threads();
  // On the acceptor's own thread, which may be running already.
  asio::post(impl_->ioc(), [impl = impl_] { impl->accept(impl); });
  if (impl_->opts.trim_after.count() > 0) impl_->trimmer = std::thread([impl = impl_.get()] { impl->trim_memory(); });
}

void HttpServer::start_threads() {
  if (!impl_->work.empty()) return;
  for (auto& c : impl_->iocs) impl_->work.emplace_back(c->get_executor());
  impl_->threads.start(impl_->iocs.size(), [impl = impl_.get()](size_t i) { run_io(*impl->iocs[i], "http"); });
}

Status HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& im = *impl_;
  im.stopping = true;
  asio::post(im.ioc(), [impl = impl_] {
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
