#pragma once
// Inside server/net only: what the HTTP/1.1 and HTTP/2 connections of one server share (the
// server's registry and options, the body budget, the request-target split).
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/repeat_log.h"
#include "common/threads.h"
#include "http/middleware.h"
#include "net/any_stream.h"
#include "net/io_run.h"
#include "net/pieces.h"
#include "net/server.h"
#include "net/tls_context.h"
#include "net/tls_socket.h"

namespace qirova::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using beast::error_code;

// The request target as path and query, both as sent; an absolute form keeps its path.
inline void split_target(std::string_view t, std::string& raw_path, std::string& raw_query) {
  auto q = t.find('?');
  raw_path.assign(t.substr(0, q));
  raw_query.clear();
  if (q != std::string_view::npos) raw_query.assign(t.substr(q + 1));
  if (raw_path.starts_with("http://") || raw_path.starts_with("https://")) {
    auto p = raw_path.find('/', raw_path.find("//") + 2);
    raw_path = p == std::string::npos ? std::string() : raw_path.substr(p);
  }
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
  void give(uint64_t n) {
    used_.fetch_sub(n, std::memory_order_relaxed);
    given_.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  // Bytes given back since the start: the memory trimmer's sign of large bodies gone.
  uint64_t given() const { return given_.load(std::memory_order_relaxed); }

 private:
  uint64_t cap_;
  std::atomic<uint64_t> used_{0};
  std::atomic<uint64_t> given_{0};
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

// What a per-address cap or share counts a client as: an IPv4 address itself, an IPv6 address
// by its /64 (one subscriber's network, as the sign-in limits count it; a host may hold a whole
// /64), as "192.0.2.7" or "2001:db8:1:2::/64"; any other text stays as it is. Never a wider
// prefix: the users of one office or one campus /24 are distinct clients, each with its share.
std::string client_key(std::string_view ip);

// The network a bare connect is grouped in while it waits for its first byte (FirstByteWaits):
// an IPv4 address's /24, an IPv6 address's /64, as "192.0.2.0/24" or "2001:db8:1:2::/64".
std::string address_group(std::string_view ip);

// What every record of a per-address cap, share or drop says it counts (the keys it names).
inline constexpr const char* kCountedPer = "address (an IPv6 client by its /64), not a wider prefix";
inline void counted_per(boost::json::object& o) { o["counted_per"] = kCountedPer; }

class Unfinished {
 public:
  // before: the address's count before this one.
  bool enter(const std::string& addr, size_t cap, size_t* before = nullptr) {
    std::lock_guard lk(mu_);
    auto& n = count_[addr];
    if (before) *before = n;
    if (n >= cap) return false;
    ++n;
    return true;
  }
  void leave(const std::string& addr) {
    std::lock_guard lk(mu_);
    auto it = count_.find(addr);
    if (it != count_.end() && --it->second == 0) count_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, uint32_t> count_;
};

// A connection's (or an HTTP/2 stream's) place in Unfinished, given back once its request
// has been read.
class UnfinishedSlot {
 public:
  UnfinishedSlot() = default;
  UnfinishedSlot(UnfinishedSlot&& o) noexcept : reg_(std::exchange(o.reg_, nullptr)), addr_(std::move(o.addr_)) {}
  UnfinishedSlot& operator=(UnfinishedSlot&& o) noexcept {
    if (this != &o) {
      release();
      reg_ = std::exchange(o.reg_, nullptr);
      addr_ = std::move(o.addr_);
    }
    return *this;
  }
  ~UnfinishedSlot() { release(); }
  // key: the client address's (client_key), worked out once per connection by the caller.
  bool take(Unfinished& reg, const std::string& key, size_t cap, size_t* before = nullptr) {
    release();
    if (!reg.enter(key, cap, before)) return false;
    reg_ = &reg;
    addr_ = key;
    return true;
  }
  void release() {
    if (reg_) std::exchange(reg_, nullptr)->leave(addr_);
  }
  bool held() const { return reg_ != nullptr; }

 private:
  Unfinished* reg_ = nullptr;
  std::string addr_;  // the client key
};

// Connections over the per-address cap whose request head is still being read so that it
// can be answered 503: at most kMaxRefusing at once across a server (beyond them, closed at
// once), each for refused_head_wait at most.
inline constexpr size_t kMaxRefusing = 256;

// Connections taken from the listener's backlog at one turn of the acceptor's thread, besides
// the one its asynchronous accept brought.
inline constexpr int kAcceptBurst = 64;
class RefusalHold {
 public:
  RefusalHold() = default;
  RefusalHold(const RefusalHold&) = delete;
  RefusalHold& operator=(const RefusalHold&) = delete;
  ~RefusalHold() { release(); }
  bool take(std::atomic<size_t>& n) {
    if (count_) return true;
    size_t cur = n.load(std::memory_order_relaxed);
    do {
      if (cur >= kMaxRefusing) return false;
    } while (!n.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed));
    count_ = &n;
    return true;
  }
  bool held() const { return count_ != nullptr; }
  void release() {
    if (count_) std::exchange(count_, nullptr)->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<size_t>* count_ = nullptr;
};

// The answer to a request over the per-address cap.
inline void busy_answer(http::Ctx& ctx, std::chrono::seconds retry_after) {
  ctx.res = http::Response{};
  ctx.text(503, "text/plain; charset=utf-8", "Service Unavailable");
  ctx.res.headers.set("Retry-After", std::to_string(retry_after.count()));
}

// The pace rule of a request body, checked every third of the rate window while the body
// is being read. A check made while the server was not waiting for the client (a handler
// not reading its streamed body) starts the window over: the client was held back.
class BodyPace {
 public:
  enum class Verdict { Ok, TooSlow, TooLate };
  void start(std::chrono::steady_clock::time_point deadline) {
    deadline_ = deadline;
    got_ = 0;
    steps_ = 0;
    for (auto& s : slots_) s = 0;
  }
  void add(uint64_t n) { got_ += n; }
  Verdict check(std::chrono::steady_clock::time_point now, bool waiting, uint64_t min_bytes) {
    if (now >= deadline_) return Verdict::TooLate;
    if (!waiting) {
      steps_ = 0;
      got_ = 0;
      return Verdict::Ok;
    }
    slots_[steps_ % kSteps] = got_;
    got_ = 0;
    if (++steps_ < kSteps) return Verdict::Ok;
    uint64_t sum = 0;
    for (auto s : slots_) sum += s;
    return sum < min_bytes ? Verdict::TooSlow : Verdict::Ok;
  }
  static constexpr int kSteps = 3;

 private:
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  uint64_t got_ = 0;
  uint64_t slots_[kSteps] = {};
  unsigned steps_ = 0;
};

class StreamedBody;
class FirstByteWait;  // server.cpp

// What the server's registry and a streamed body need of a connection of either kind.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void close_if_idle() = 0;
  virtual void force_close() = 0;
  // From a worker thread: parse the next body bytes into the body's buffer.
  virtual void request_body_bytes(std::shared_ptr<StreamedBody>) {}
};

// The TLS connections that have no SSL object yet (ServerOptions::max_first_byte_waits): those
// that sent nothing, and those whose first byte came, queued to be set up on their I/O thread;
// under a total cap, by network (address_group). They hold no handshake place, only a socket. At the cap the busiest network gives way: the one with the most waiting (of two as
// busy, the one whose oldest came first). A newcomer of another network (one as busy included)
// takes the place of its oldest, which is closed; one of that network itself is closed at once.
// So a crowd of bare connects fills the cap and no more, and a client of any other network whose
// first byte is on its way (a slow link) still waits its turn. Kept by network in arrival order,
// the networks ranked by (places, oldest) besides, so the busiest is found at the cap without a
// walk of every network under the lock the I/O threads take.
class FirstByteWaits {
 public:
  struct Dropped {
    std::weak_ptr<SessionBase> conn;  // none when it was dropped before its connection was set up
    std::string addr;                 // the address (not the network) of the one dropped
  };
  // Registers a connection of addr in group: its number, or 0 when it is itself refused.
  // `dropped`: the one dropped for it (or the newcomer refused), if any.
  uint64_t enter(const std::string& group, const std::string& addr, size_t cap, std::optional<Dropped>& dropped);
  // The connection set up for the number, to be closed if it is dropped; false when it was already.
  bool attach(const std::string& group, uint64_t id, std::weak_ptr<SessionBase> conn);
  void leave(const std::string& group, uint64_t id);
  // False once the connection was dropped to make room.
  bool holds(const std::string& group, uint64_t id);

 private:
  struct Place {
    std::weak_ptr<SessionBase> conn;
    std::string addr;
  };
  using Group = std::map<uint64_t, Place>;  // by number: arrival order
  // Ordered: its iterators stay valid as groups come and go (an unordered map's rehash would
  // invalidate the ranks' iterators).
  using Groups = std::map<std::string, Group>;
  // A group's rank: the busiest first; of two as busy, the one whose oldest came first. The
  // oldest's number is unique, so the two numbers alone name a group.
  struct Rank {
    size_t places;
    uint64_t oldest;
    Groups::iterator group;
  };
  struct Busier {
    bool operator()(const Rank& a, const Rank& b) const {
      return a.places != b.places ? a.places > b.places : a.oldest < b.oldest;
    }
  };
  // Every change of a group's places goes through these two, between an unrank and a rank.
  void unrank(Groups::iterator g) { ranks_.erase(Rank{g->second.size(), g->second.begin()->first, g}); }
  void rank(Groups::iterator g) {
    if (g->second.empty()) by_group_.erase(g);
    else ranks_.insert(Rank{g->second.size(), g->second.begin()->first, g});
  }
  std::mutex mu_;
  uint64_t next_ = 0;
  size_t count_ = 0;
  Groups by_group_;
  std::set<Rank, Busier> ranks_;  // one per group of by_group_
};

// A connection's place in FirstByteWaits while it holds one.
class WaitSlot {
 public:
  WaitSlot() = default;
  WaitSlot(WaitSlot&& o) noexcept : reg_(std::exchange(o.reg_, nullptr)), group_(std::move(o.group_)), id_(o.id_) {}
  WaitSlot& operator=(WaitSlot&& o) noexcept {
    if (this != &o) {
      release();
      reg_ = std::exchange(o.reg_, nullptr);
      group_ = std::move(o.group_);
      id_ = o.id_;
    }
    return *this;
  }
  ~WaitSlot() { release(); }
  // False: refused, no slot taken. group: addr's (address_group), worked out once per connection.
  bool take(FirstByteWaits& reg, const std::string& group, const std::string& addr, size_t cap,
            std::optional<FirstByteWaits::Dropped>& dropped) {
    release();
    id_ = reg.enter(group, addr, cap, dropped);
    if (id_ == 0) return false;
    reg_ = &reg;
    group_ = group;
    return true;
  }
  // True unless it was dropped meanwhile (no slot taken: true).
  bool attach(std::weak_ptr<SessionBase> conn) { return !reg_ || reg_->attach(group_, id_, std::move(conn)); }
  void release() {
    if (reg_) std::exchange(reg_, nullptr)->leave(group_, id_);
  }
  // Taken, then dropped to make room for a newer one.
  bool dropped() { return reg_ && !reg_->holds(group_, id_); }

 private:
  FirstByteWaits* reg_ = nullptr;
  std::string group_;
  uint64_t id_ = 0;
};

// The TLS connections in their handshake, from their setup (their first byte in, an SSL object
// made) on, under a total cap (ServerOptions::max_handshakes). A place is the server's turn
// (working on what its client sent) or its client's: the server waits for the client's next bytes (or
// for it to take the server's), since the moment it began to. At the cap the place whose client
// has kept it waiting the longest gives way, whoever it belongs to: a handshake that progresses
// (on a fast link, a slow one, or behind a NAT) is never the victim of one that stalls, and a
// crowd that stalls fills the cap and turns over within it (its newcomers cost an accept, an SSL
// object and a close; no key exchange when it sent no more than a byte). With every place the
// server's turn (it is behind, not its clients) the newcomer is refused instead.
class Handshakes {
 public:
  using Clock = std::chrono::steady_clock;
  struct Dropped {
    std::weak_ptr<SessionBase> conn;  // none when it was dropped before its connection was set up
    std::string addr;                 // its client's address
  };
  // Registers a connection of addr, the server's turn: its number, or 0 when it is itself refused.
  // `dropped`: the one dropped for it (or the newcomer refused), if any.
  uint64_t enter(const std::string& addr, size_t cap, std::optional<Dropped>& dropped);
  // The connection set up for the number, to be closed if it is dropped; false when it was already.
  bool attach(uint64_t id, std::weak_ptr<SessionBase> conn);
  void leave(uint64_t id);
  // False once the connection was dropped to make room.
  bool holds(uint64_t id);
  // The server begins to wait for the client (client), or has its bytes and works (!client).
  void turn(uint64_t id, bool client, Clock::time_point now);
  size_t size();

 private:
  struct Place {
    std::weak_ptr<SessionBase> conn;
    std::string addr;
    Clock::time_point since{};  // the client's turn since (waiting)
    bool waiting = false;
  };
  std::mutex mu_;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, Place> places_;
  // The places that wait for their clients, the longest waiting first.
  std::set<std::pair<Clock::time_point, uint64_t>> silent_;
};

// A connection's place in Handshakes while it holds one.
class HandshakeSlot {
 public:
  HandshakeSlot() = default;
  HandshakeSlot(HandshakeSlot&& o) noexcept : reg_(std::exchange(o.reg_, nullptr)), id_(o.id_) {}
  HandshakeSlot& operator=(HandshakeSlot&& o) noexcept {
    if (this != &o) {
      release();
      reg_ = std::exchange(o.reg_, nullptr);
      id_ = o.id_;
    }
    return *this;
  }
  ~HandshakeSlot() { release(); }
  // False: refused, no slot taken.
  bool take(Handshakes& reg, const std::string& addr, size_t cap, std::optional<Handshakes::Dropped>& dropped) {
    release();
    id_ = reg.enter(addr, cap, dropped);
    if (id_ == 0) return false;
    reg_ = &reg;
    return true;
  }
  // True unless it was dropped meanwhile (no slot taken: true).
  bool attach(std::weak_ptr<SessionBase> conn) { return !reg_ || reg_->attach(id_, std::move(conn)); }
  void release() {
    if (reg_) std::exchange(reg_, nullptr)->leave(id_);
  }
  // Taken, then dropped to make room for a newer one.
  bool dropped() { return reg_ && !reg_->holds(id_); }
  // The handshake waits for its client from now (client), or works on what came (!client).
  void turn(bool client) {
    if (reg_) reg_->turn(id_, client, Handshakes::Clock::now());
  }

 private:
  Handshakes* reg_ = nullptr;
  uint64_t id_ = 0;
};

// A TLS connection: the one transport every protocol over TLS drives (net/tls_socket.h).
using TlsStream = TlsSocket<tcp::socket>;

// The connections' reads and writes go through this (compiled in any_stream.cpp).
extern template class AnyStreamOf<TlsStream>;

struct HttpServer::Impl {
  ServerOptions opts;
  Handler handler;
  WorkerPool& pool;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  ThreadGroup threads;
  // Hands the memory of large bodies back to the system once they stopped coming.
  std::thread trimmer;
  std::condition_variable trim_cv;
  bool trim_stop = false;  // under mu
  void trim_memory();
  std::string bound;
  BodyBudget budget;
  // The buffers of file answers, under the file_memory cap.
  PiecePool pieces;
  // Trims done (trim_memory), for tests of what makes one.
  std::atomic<uint64_t> trims{0};
  // accept() back-off after descriptor or memory exhaustion.
  std::chrono::milliseconds accept_delay{0};
  uint64_t accept_failures = 0;  // since the last summary
  std::chrono::steady_clock::time_point accept_logged{};
  // Connections closed at once for the per-address cap, summarised in one line per interval.
  Unfinished unfinished;
  // The per-address shares (max_tls_per_client, file_memory_per_client in pieces).
  Unfinished tls_by_client, pieces_by_client;
  std::atomic<size_t> refusing{0};  // RefusalHold
  // Each refusal below is an event a client repeats at will: counted, one record per interval.
  log::RepeatLog refused_log;
  void refused_connection(const std::string& addr);
  log::RepeatLog::Write connection_refusals();
  // File answers refused for want of pieces (the pool spent, or the address's share held).
  log::RepeatLog file_refused_log;
  void file_refused(const std::string& addr);
  log::RepeatLog::Write file_refusals();
  // TLS connections over their address's share (max_tls_per_client): answered 503 after their
  // handshake, or closed when too many wait for that already (`closed`).
  log::RepeatLog tls_share_log;
  void tls_share_refused(const std::string& addr, bool closed);
  log::RepeatLog::Write tls_share_refusals();
  // Requests answered 503 for a limit of the whole server (the body budget, every worker busy):
  // `what` names it.
  log::RepeatLog busy_log;
  void server_busy(std::string_view addr, std::string_view what) { busy_log.add({.key = addr, .kind = what}); }
  // TLS connections in their handshake (max_handshakes); those dropped for the cap, summarised.
  Handshakes handshakes;
  log::RepeatLog handshake_drop_log;
  bool begin_handshake(const std::string& addr, HandshakeSlot& slot);
  // TLS connections that have sent nothing yet (max_first_byte_waits): no handshake place, no
  // SSL object, only the socket and a deadline of their own (first_byte_timeout). Those closed
  // at the cap, summarised.
  FirstByteWaits first_byte_waits;
  log::RepeatLog first_byte_drop_log;
  log::RepeatLog::Write first_byte_drops();
  void start_tls(const std::shared_ptr<Impl>& self, tcp::socket s, size_t io);
  // On I/O thread io: the connection, its first byte in, queued to be set up there (next_tls),
  // still among the first-byte waits (no SSL object yet); its handshake place comes at its setup.
  void queue_tls(const std::shared_ptr<Impl>& self, std::shared_ptr<FirstByteWait> w, size_t io);
  void next_tls(const std::shared_ptr<Impl>& self, size_t io);
  tcp::endpoint accepted_peer;  // of the accept in flight
  log::RepeatLog::Write handshake_drops();
  // Requests whose client left before the request or its answer was through ("request
  // connection broke"): anyone can leave mid-request at network speed. The first of a spell
  // names its request; the later ones are counted by address and by how the request broke,
  // a handler's failed write (RecoveryMiddleware, through Ctx::broken_log) among them.
  log::RepeatLog broken_log;
  // detail: a callable giving the record's fields, called only for the first of a spell.
  template <class Detail>
  void connection_broke(std::string_view peer, std::string_view how, const Detail& detail) {
    broken_log.add({.key = peer, .kind = how, .detail = [&detail] { return boost::json::object(detail()); }});
  }
  // Connections and streams cut for their peer's conduct (a body too slow, an HTTP/2 flood, a
  // stalled window): `what` names it; counted by peer and by what.
  log::RepeatLog conduct_log;
  // detail: as connection_broke's; "what" and "peer" are added to it.
  template <class Detail>
  void cut_for_conduct(std::string_view peer, std::string_view what, const Detail& detail) {
    auto fields = [&] {
      boost::json::object o(detail());
      o["what"] = what;
      o["peer"] = peer;
      return o;
    };
    conduct_log.add({.key = peer, .kind = what, .detail = [&fields] { return fields(); }});
  }
  void cut_for_conduct(std::string_view peer, std::string_view what) {
    cut_for_conduct(peer, what, [] { return boost::json::object(); });
  }
  // Last members: destroyed first, while the registry above still exists.
  // One io_context per I/O thread, each run by that thread alone: a connection stays on
  // the context it was accepted onto, so its handlers are serialised without a strand.
  // iocs[0] also runs the acceptor, which takes every connection waiting at each of its turns
  // (accept_more): one per turn let a burst of connections fill the listener's backlog, and
  // newcomers' SYNs were dropped (a second or three each).
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<size_t> next_ioc{0};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_timer;
  // TLS connections of an I/O thread whose first byte came, waiting to be set up there, one per turn
  // of the thread's work (next_tls): the connections it serves go first, and a crowd of new
  // handshakes (a key exchange each) waits behind them. One per I/O thread, its own; after
  // iocs, so their sockets go first.
  struct TlsStarts {
    std::deque<std::shared_ptr<FirstByteWait>> waiting;
    bool turn_posted = false;
  };
  std::vector<std::unique_ptr<TlsStarts>> tls_starts;

  Impl(ServerOptions o, Handler h, WorkerPool& p)
      : opts(std::move(o)), handler(std::move(h)), pool(p), budget(opts.body_budget), pieces(opts.file_memory, opts.file_memory_reserve),
        refused_log(connection_refusals()), file_refused_log(file_refusals()), tls_share_log(tls_share_refusals()),
        busy_log(log::RepeatLog::Shape{.msg = "[security] request refused, the server busy (503)",
                                       .later_msg = "[security] requests refused, the server busy (503)",
                                       .count = "refused",
                                       .key = "address",
                                       .keys = "addresses",
                                       .kinds = "what"},
                 {}, counted_per),
        handshake_drop_log(handshake_drops()), first_byte_drop_log(first_byte_drops()),
        broken_log(http::broken_request_shape(), {}, counted_per),
        conduct_log(log::RepeatLog::Shape{.msg = "connection cut for its peer's conduct",
                                          .later_msg = "connections cut for their peers' conduct",
                                          .count = "cut",
                                          .key = "peer",
                                          .keys = "peers",
                                          .kinds = "what"},
                    {}, counted_per) {
    size_t n = opts.io_threads ? opts.io_threads : usable_cpus();
    for (size_t i = 0; i < n; ++i) {
      iocs.push_back(std::make_unique<asio::io_context>(1));
      tls_starts.push_back(std::make_unique<TlsStarts>());
    }
  }
  asio::io_context& ioc() { return *iocs[0]; }
  // The I/O thread of the next accepted connection (round robin).
  size_t pick() { return next_ioc.fetch_add(1, std::memory_order_relaxed) % iocs.size(); }
  void accept(const std::shared_ptr<Impl>& self);
  void accept_more(const std::shared_ptr<Impl>& self);
  void take(const std::shared_ptr<Impl>& self, tcp::socket s, size_t io);
  void accept_failed(const std::shared_ptr<Impl>& self, const error_code& ec, std::string_view why = {});
  void close_idle();
  void join();
};

// A new HTTP/1.1 connection (http1_read.cpp), plain or (ssl set) TLS: registers itself with
// the server, then reads its first request (after the handshake, for TLS). A TLS connection
// comes with its place among the handshakes, taken at its first byte (start_tls).
void start_http1_session(tcp::socket s, std::shared_ptr<HttpServer::Impl> srv, std::shared_ptr<SslContext> ssl,
                         HandshakeSlot handshake = {});

}  // namespace qirova::net
