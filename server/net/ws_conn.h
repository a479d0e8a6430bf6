#pragma once
// Inside server/net only: one WebSocket connection of the transport. Each connection
// lives on one I/O thread (its own io_context); one steady timer per connection serves the ping interval,
// the read deadline and the write deadline's looks (it sleeps until the earliest of them), so
// an idle connection costs one pending read and one pending timer.
//
// The members are compiled in separate files so that no file instantiates every Beast
// WebSocket operation:
//   ws.cpp            the transport (threads, adopt, stop), the Conn entry points, timer, pings
//   ws_handshake.cpp  the upgrade answer (accept)
//   ws_read.cpp       the read loop
//   ws_write.cpp      the writer (queued frames, close frames)
//   tcp_acked.cpp     the peer's progress, for the write deadline
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/io_run.h"
#include "net/tls_socket.h"
#include "net/ws.h"

namespace qirova::net::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;
using SteadyClock = std::chrono::steady_clock;
// The socket and timer name their io_context's own executor rather than the
// type-erased one: every operation pending on them (an idle connection always has a
// read and a timer wait) then carries a pointer instead of a polymorphic executor.
using IoExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, IoExecutor>;
using Timer = asio::basic_waitable_timer<SteadyClock, asio::wait_traits<SteadyClock>, IoExecutor>;
// A connection's stream: the socket, or a TLS connection over it (TlsSocket).
using WsSocket = TlsSocket<Socket>;

// The end of a connection that Beast fails (a message over the limit, a bad frame) after
// its close frame. Beast 1.81's own ends after the first read whatever it returned (it
// tests the coroutine's byte count, not the read's), so a peer still sending - the rest of
// the message over the limit - gets a reset, which can reach it before the close frame
// and cost it that frame and its own write. This one shuts the sending side, discards what
// still comes until the peer's end, and closes then, or once the limits below are reached.
struct TeardownLimits {
  size_t bytes = 4u << 20;
  std::chrono::milliseconds time{2000};
};
struct LingeringTeardown {
  struct State {
    explicit State(const IoExecutor& ex) : timer(ex) {}
    asio::basic_waitable_timer<SteadyClock, asio::wait_traits<SteadyClock>, IoExecutor> timer;
    char buf[4096];
    size_t drained = 0;
    bool done = false;
  };
  Socket& s;
  beast::role_type role;
  std::shared_ptr<State> st{};

  template <class Self>
  void operator()(Self& self, error_code ec = {}, size_t n = 0) {
    constexpr TeardownLimits kLimits;
    if (!st) {
      st = std::make_shared<State>(s.get_executor());
      error_code ignored;
      if (role == beast::role_type::server) s.shutdown(asio::socket_base::shutdown_send, ignored);
      // A peer that neither ends nor stops sending is cut at the time limit.
      st->timer.expires_after(kLimits.time);
      st->timer.async_wait([st = st, &sock = s](error_code e) {
        if (e || st->done) return;
        error_code ignored;
        sock.cancel(ignored);
      });
      // Always through a read: the handler never runs inside the call that started this.
      return s.async_read_some(asio::buffer(st->buf), std::move(self));
    }
    st->drained += n;
    if (!ec && st->drained < kLimits.bytes) return s.async_read_some(asio::buffer(st->buf), std::move(self));
    if (ec == asio::error::eof || ec == asio::error::operation_aborted) ec = {};
    st->done = true;
    st->timer.cancel();
    error_code ignored;
    s.close(ignored);
    self.complete(ec);
  }
};

// Bytes of this TCP socket the peer has acknowledged so far (false when the system does
// not tell): moves only while the peer reads, whatever sits in the kernel's buffers.
bool tcp_bytes_acked(int fd, uint64_t& out);
// Bytes written to this TCP socket that the kernel holds not sent yet (false when it does
// not tell).
bool tcp_unsent_bytes(int fd, size_t& out);

inline int64_t ticks(SteadyClock::time_point t) { return t.time_since_epoch().count(); }
inline SteadyClock::time_point from_ticks(int64_t n) { return SteadyClock::time_point(SteadyClock::duration(n)); }

class TransportImpl;

class Conn final : public WsConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Socket s, WsTls tls, WsOptions o, std::shared_ptr<TransportImpl> t, size_t io_index);
  ~Conn() override;

  // ws_handshake.cpp
  void accept(const http::Request& r, std::shared_ptr<WsUpgrade> up);

  // ws.cpp
  void start(Events ev) override;
  void resume_read() override;
  void wake_writer() override;
  void extend_read_deadline() override;
  void close_with(uint16_t code, std::string reason, WsFrame text_first) override;
  void close() override;
  const char* end_cause() const override { return cause_.load(); }
  // For WakeWriters: the transport and the I/O thread this connection lives on.
  TransportImpl* transport() const { return tr_.get(); }
  size_t io_index() const { return io_index_; }
  // Runs the writer; only on this connection's I/O thread (so no other handler of the
  // connection can be running meanwhile).
  void pump_on_io_thread() { pump(); }
  // After a write: the next one waits for the transport's pace (false: none is set).
  bool pace_next_write();
  std::atomic<const char*> cause_{nullptr};  // why the transport itself closed, if it did
  void hard_close();
  // Runs one completion handler's work: a throw from the code under it (the owner's
  // events included) is logged once, and only this connection closes.
  template <class F>
  void guard(F&& f) noexcept {
    guarded(f, [this](const char* what) { fault(what); });
  }
  void fault(const char* what) noexcept;

 private:
  // ws_read.cpp
  void do_read();
  void on_first(error_code ec, size_t n);
  void on_read(error_code ec);

  // ws.cpp
  void finish_read(const WsEnd& e);
  void finish_write();
  void rearm();
  void on_timer();
  void ping_sent();

  // ws_write.cpp
  void pump();
  void do_close_with();

  // First member, destroyed last: the socket and the timer need its io_context.
  std::shared_ptr<TransportImpl> tr_;
  bws::stream<WsSocket, false> ws_;  // no permessage-deflate: it is never offered
  std::shared_ptr<void> hold_;       // what the connection keeps while it lives (WsTls::hold)
  Timer timer_;
  WsOptions opts_;
  size_t io_index_ = 0;
  Events ev_;
  // The message being read: its first byte parks the idle read, the rest goes into
  // reading_msg_ (made for a message longer than a byte, dropped once it is handed on).
  char first_ = 0;
  struct Reading {
    explicit Reading(std::string first) : msg(std::move(first)) {}
    std::string msg;  // before buf, which appends to what it holds
    asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>> buf{msg};
  };
  std::unique_ptr<Reading> reading_msg_;
  std::vector<WsFrame> out_;
  size_t next_out_ = 0;  // without coalescing: the next of out_ to write
  size_t write_frames_ = 0;  // frames in the write in flight
  bool woken_ = false;       // wake_writer came while a write was in flight: no pace after it
  std::vector<asio::const_buffer> bufs_;
  std::atomic<int64_t> read_deadline_{0};
  // The next ping is the first since the last sign of life (start, pong, extend): its wait
  // behind a write in flight moves the read deadline (ping_sent).
  std::atomic<bool> awaiting_ping_{true};
  SteadyClock::time_point ping_started_{};
  bool first_ping_ = false;  // the ping in flight is that first one
  bool first_ping_waiting() const { return ping_in_flight_ && first_ping_; }
  struct CloseRequest {
    uint16_t code = 1005;
    std::string reason;
    WsFrame text_first;
  };
  // The first close_with wins; made only then (most connections never get one) and
  // kept until the connection goes.
  std::atomic<CloseRequest*> close_req_{nullptr};
  bool close_requested() const { return close_req_.load() != nullptr; }
  SteadyClock::time_point next_ping_{}, timer_at_{};
  // A message handed to the owner, not resumed yet: its read deadline waits (resume_read).
  bool holding_ = false;
  SteadyClock::time_point held_at_{};
  // The write deadline measures progress, not whole writes: a write in flight (data, ping
  // or close) ends the connection only once no byte has moved for the deadline. While one
  // is in flight the timer looks every quarter deadline at the bytes the peer has
  // acknowledged (tcp_bytes_acked); a change counts as progress at that look.
  SteadyClock::time_point progress_at_{}, check_at_{};
  uint64_t acked_ = 0;     // at the last look (of any write)
  bool acked_seen_ = false;
  bool first_look_ = false;  // the next look is the write's first
  // A look found the peer had taken bytes since the start: a reader, however slow, whose
  // writes have the longer deadline (write_deadline_now).
  bool peer_read_ = false;
  std::chrono::milliseconds write_deadline_now() const;
  void begin_busy(SteadyClock::time_point now);
  // The writer follows the peer's pace. A data write that the peer kept waiting (a second
  // or more) makes the writer careful: the kernel then keeps a smaller bound of unsent
  // bytes, each pull takes no more than it has room for under that bound (one frame at
  // least), and with no room the writer waits for some instead of pulling. What waits
  // outside the owner's queue - ahead of a ping, or of the close that resyncs a session far
  // behind - is then that bound and a frame, not a whole write's worth. A peer that takes a
  // write's worth a second over a span (check_pace) ends it.
  SteadyClock::time_point write_started_{}, pace_from_{};
  uint64_t pace_acked_ = 0;
  bool careful_ = false, waiting_room_ = false;
  size_t careful_bound() const;
  void note_write_pace(SteadyClock::duration took);
  void check_pace();
  size_t pull_bound();
  void wait_room();
  bool busy() const { return writing_ || waiting_room_ || ping_in_flight_ || close_in_flight_ || text_in_flight_; }
  bool made_progress(SteadyClock::time_point now);
  bool more_ = false;  // the last pull left frames for the next one: no pace before it
  bool timer_armed_ = false;
  bool started_ = false, reading_ = false, writing_ = false, ping_in_flight_ = false;
  bool close_in_flight_ = false, text_in_flight_ = false, closing_ = false, want_close_ = false;
  bool read_ended_ = false, write_ended_ = false, dead_ = false;
};

}  // namespace qirova::net::ws_detail

namespace qirova::net {
// Found by argument-dependent lookup (TlsSocket's namespace) from Beast's teardown call. A
// TLS connection ends like a plain one (its close frames were exchanged): no close alert,
// the same lingering.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, ws_detail::WsSocket& s, TeardownHandler&& handler) {
  boost::asio::async_compose<TeardownHandler, void(boost::beast::error_code)>(ws_detail::LingeringTeardown{s.next_layer(), role},
                                                               handler, s.next_layer());
}
inline void teardown(boost::beast::role_type, ws_detail::WsSocket& s, boost::beast::error_code& ec) {
  s.next_layer().shutdown(boost::asio::socket_base::shutdown_both, ec);
  s.next_layer().close(ec);
}
}  // namespace qirova::net
