#pragma once
// Inside server/net only: the one connection type of the network layer, plain or TLS, for
// HTTP/1.1, HTTP/2 and the gateway's ws and wss sessions alike.
//
// Plain: reads and writes are the socket's own non-blocking recv/send. TLS: the SSL object
// reads and writes the socket itself (a socket BIO); SSL_do_handshake/SSL_read/SSL_write
// are called when the caller reads or writes. Either way an operation first tries at once
// and, when the socket (or the library) wants it, waits for the socket's readiness in the
// reactor and tries again. Nothing sits between the library and the socket: a record is one
// system call. The library's record buffers are given back between records
// (SSL_MODE_RELEASE_BUFFERS) unless the owner keeps them (keep_buffers) while it is busy.
//
// What a user of this type must know:
// - The BIO refers to the descriptor by its number. Once the socket is closed (or released)
//   the number may belong to another connection at once: never call the library for this
//   connection after that. Every member here checks that the socket is open before it calls
//   the library; code that takes native_handle() or the socket itself does the same.
// - Deadlines hold in both modes: expires_after/at set a deadline for the waits that follow,
//   and a wait still pending at the deadline ends its operation with beast::error::timeout
//   (as beast::tcp_stream's do). An operation that completes without waiting is not cut.
// - The socket is non-blocking. The plain and the accepting constructor make it so; the
//   adopting one (a socket and an SSL object past its handshake) requires it: on a blocking
//   socket the library would block the I/O thread.
// - One thread per connection: every call for one connection runs on its executor's one
//   thread (an io_context run by one thread); nothing here is synchronised.
// - The library's error queue belongs to the thread, and every connection of that thread
//   shares it: each call here starts from a cleared queue (and errno 0) and clears it once
//   it read the outcome, so no connection takes another's failure for its own. Code that
//   calls the library directly does the same.
// - Never wait without having just tried: the library may hold decrypted bytes, or a record
//   the socket did not take whole, that no readiness of the socket will announce. Wait
//   (async_wait_for) only for what a step returned just now (WantRead/WantWrite).
// - Like a socket, it takes one pending read and one pending write.
//
// How failures read (tls_outcome), with the system's OpenSSL 3:
// - the peer's close alert: asio::error::eof; a plain peer's end likewise;
// - a peer that closes its end without a close alert: the library reports a protocol error
//   (SSL_R_UNEXPECTED_EOF_WHILE_READING), not an end of file; it reads here as
//   asio::ssl::error::stream_truncated: the peer left (a truncated answer or body is seen by
//   its own framing);
// - a bad or forged record, a fatal alert: EPROTO;
// - a failed system call: its errno (EPIPE's SIGPIPE taken back, net/sigpipe.h);
// - a forged record behind good data: the read returns the good data; the library has failed
//   meanwhile, and its next call reports nothing (SSL_ERROR_SYSCALL with errno 0, which read
//   as an end of file, as if the peer had closed). So a failure is kept: every later step of
//   that side returns it again (an end, the close alert's or a plain peer's, ends the reading
//   side only; any other failure of the library both sides). A read that got bytes before the
//   failure returns the bytes, and the next read the failure.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "net/sigpipe.h"
#include "net/unsent_limit.h"

namespace qirova::net {

// The outcome of one step (a read, a write, the handshake) on a non-blocking socket.
enum class TlsStep { Done, WantRead, WantWrite, Failed };

// What a call of the library that returned `r` (not 1) asks for, or its failure in `ec`
// (the mapping in the header's comment).
inline TlsStep tls_outcome(SSL* ssl, int r, boost::system::error_code& ec) {
  const int err = SSL_get_error(ssl, r);
  if (err == SSL_ERROR_WANT_READ) return TlsStep::WantRead;
  if (err == SSL_ERROR_WANT_WRITE) return TlsStep::WantWrite;
  if (err == SSL_ERROR_ZERO_RETURN) {
    ec = boost::asio::error::eof;
  } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
    if (errno == EPIPE) take_sigpipe();
    ec = boost::system::error_code(errno, boost::system::system_category());
  } else if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ec = boost::asio::ssl::error::stream_truncated;
  } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    // An end of the socket the library reports as no error of its own (OpenSSL 1.1).
    ec = boost::asio::ssl::error::stream_truncated;
  } else {
    ec = boost::system::error_code(EPROTO, boost::system::system_category());  // a bad record or alert
  }
  ERR_clear_error();
  return TlsStep::Failed;
}

// One call of SSL_read_ex (read) or SSL_write_ex into/from [p, p+n): `got` the bytes moved,
// `ec` set when Failed.
inline TlsStep tls_call(SSL* ssl, bool read, void* p, size_t n, size_t& got, boost::system::error_code& ec) {
  got = 0;
  ERR_clear_error();
  errno = 0;
  const int r = read ? SSL_read_ex(ssl, p, n, &got) : SSL_write_ex(ssl, p, n, &got);
  if (r == 1) return TlsStep::Done;
  return tls_outcome(ssl, r, ec);
}

template <class Socket>
class TlsSocket {
 public:
  using executor_type = typename Socket::executor_type;
  using next_layer_type = Socket;
  using error_code = boost::system::error_code;
  using Clock = std::chrono::steady_clock;
  // One TLS record's plaintext: a write gathers at most this much into one SSL_write.
  static constexpr size_t kRecord = 16384;
  // One operation moves at most this much before it completes: a fast peer yields to the
  // other connections of its thread.
  static constexpr size_t kTurn = 256 * 1024;

  // Plain: the socket is made non-blocking (closed when that fails, so the first operation
  // fails).
  explicit TlsSocket(Socket s) : sock_(std::move(s)) {
    error_code ec;
    if (sock_.is_open()) sock_.non_blocking(true, ec);
    if (ec) sock_.close(ec);
  }
  // Adopting: `ssl` (one reference, taken over) past its handshake already reads and writes
  // the socket, or null for a plain connection; `pending` is what was read before (TLS: the
  // plaintext decrypted), read first. The socket must be non-blocking already.
  TlsSocket(Socket s, SSL* ssl, std::string pending) : sock_(std::move(s)), ssl_(ssl), pending_(std::move(pending)) {}
  // TLS, a server's accepted connection: async_handshake comes next. When the library can't
  // make the connection's state the socket is closed, so the handshake fails.
  TlsSocket(Socket s, SSL_CTX* ctx) : sock_(std::move(s)) {
    error_code ec;
    sock_.non_blocking(true, ec);
    SSL* ssl = ec ? nullptr : SSL_new(ctx);
    BIO* bio = ssl ? BIO_new_socket(int(sock_.native_handle()), BIO_NOCLOSE) : nullptr;
    if (!bio) {
      if (ssl) SSL_free(ssl);
      sock_.close(ec);
      return;
    }
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // A record's header and body in one socket read, and what follows it too.
    SSL_set_read_ahead(ssl, 1);
    ssl_ = ssl;
  }
  // Only while nothing is pending on it (a connection moving to its HTTP/2 session).
  TlsSocket(TlsSocket&& o) noexcept
      : sock_(std::move(o.sock_)),
        ssl_(std::exchange(o.ssl_, nullptr)),
        pending_(std::move(o.pending_)),
        read_failed_(o.read_failed_),
        write_failed_(o.write_failed_),
        out_(std::move(o.out_)),
        out_size_(o.out_size_),
        keeping_(o.keeping_),
        unsent_fixed_(o.unsent_fixed_),
        drained_(o.drained_),
        expiry_(std::move(o.expiry_)) {
    if (expiry_) expiry_->sock = &sock_;
  }
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  TlsSocket& operator=(TlsSocket&&) = delete;
  ~TlsSocket() {
    if (expiry_) {
      expiry_->sock = nullptr;
      expiry_->timer.cancel();
    }
    if (ssl_) SSL_free(ssl_);
  }

  executor_type get_executor() { return sock_.get_executor(); }
  Socket& next_layer() { return sock_; }
  Socket& socket() { return sock_; }
  bool tls() const { return ssl_ != nullptr; }
  SSL* native_handle() { return ssl_; }

  void close() {
    error_code ec;
    sock_.close(ec);
  }

  // The SSL object (one reference) goes to whoever carries the connection on, with the
  // descriptor; plaintext decrypted and not read yet stays inside it.
  SSL* release() {
    if (expiry_) expiry_->timer.cancel();
    return std::exchange(ssl_, nullptr);
  }

  // The handshake's turns: f(true) as it begins to wait for the peer (its bytes, or its taking
  // ours), f(false) once that wait ended. Dropped when the handshake ends.
  void on_handshake_turns(std::function<void(bool client)> f) { turns_ = std::move(f); }

  // --- deadlines (as beast::tcp_stream's) ---
  void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }
  void expires_never() { expires_at(Clock::time_point::max()); }
  void expires_at(Clock::time_point at) {
    if (!expiry_) {
      if (at == Clock::time_point::max()) return;
      expiry_ = std::make_shared<Expiry>(sock_.get_executor(), &sock_);
    }
    Expiry& e = *expiry_;
    e.at = at;
    e.fired = false;
    if (e.armed) {
      ++e.gen;
      e.armed = false;
      e.timer.cancel();
    }
    // A wait already pending runs to the new deadline.
    if (e.waits > 0 && at != Clock::time_point::max()) arm();
  }

  // A connection whose owner set a bound of its own on what the kernel holds unsent (the
  // gateway's) keeps it: its write waits do not move the bound (unsent_limit.h).
  void fix_unsent_bound() { unsent_fixed_ = true; }

  // --- the record buffers ---
  // A connection moving many records in a row keeps the library's buffers (and its own for
  // gathered writes) meanwhile; given back (as far as the library holds nothing in them)
  // once it stops.
  void keep_buffers(bool keep) {
    if (!ssl_) return;
    keeping_ = keep;
    if (keep) {
      SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
      return;
    }
    out_.reset();
    out_size_ = 0;
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    if (sock_.is_open()) (void)SSL_free_buffers(ssl_);
  }

  // A TLS connection that ends after its last answer says so (the close_notify alert), so
  // the client knows at once the answer is whole: one try, nothing waits for the reply.
  void goodbye() {
    if (!ssl_ || write_failed_ || (read_failed_ && read_failed_ != boost::asio::error::eof) || !sock_.is_open() || !SSL_is_init_finished(ssl_)) return;
    ERR_clear_error();
    errno = 0;
    if (SSL_shutdown(ssl_) < 0 && errno == EPIPE) take_sigpipe();
    ERR_clear_error();
  }

  // --- one step, for a connection that runs its own loop (HTTP/2) ---
  // One non-blocking read: what was read before this type took the connection comes first.
  TlsStep try_read(void* p, size_t n, size_t& got, error_code& ec) {
    got = 0;
    if (!pending_.empty()) {
      got = std::min(n, pending_.size());
      std::memcpy(p, pending_.data(), got);
      pending_.erase(0, got);
      if (pending_.empty()) std::string().swap(pending_);
      return TlsStep::Done;
    }
    if (TlsStep st = usable(true, ec); st != TlsStep::Done) return st;
    if (!ssl_) return kept(true, plain_step(sock_.read_some(boost::asio::buffer(p, n), ec), got, ec, TlsStep::WantRead), ec);
    const TlsStep st = kept(true, tls_call(ssl_, true, p, n, got, ec), ec);
    // With read-ahead the library asks the socket for a whole buffer (more than one record's
    // plaintext): a step that gave less than a full record and left nothing inside came from
    // a socket read that returned short, so the socket had no more then.
    drained_ = st == TlsStep::WantRead || (st == TlsStep::Done && got < kRecord && !SSL_has_pending(ssl_));
    return st;
  }
  // One non-blocking write. After WantWrite the same bytes are written again (TLS).
  TlsStep try_write(const void* p, size_t n, size_t& put, error_code& ec) {
    put = 0;
    if (TlsStep st = usable(false, ec); st != TlsStep::Done) return st;
    if (!ssl_) return kept(false, plain_step(sock_.write_some(boost::asio::buffer(p, n), ec), put, ec, TlsStep::WantWrite), ec);
    return kept(false, tls_call(ssl_, false, const_cast<void*>(p), n, put, ec), ec);
  }
  // Waits for what a WantRead or WantWrite step (just now) wants of the socket:
  // f(error_code), with beast::error::timeout once the deadline has passed.
  template <class F>
  void async_wait_for(TlsStep st, F&& f) {
    wait(st, std::forward<F>(f));
  }

  // --- the stream's operations ---
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [this](auto&& handler) { handshake(std::move(handler), false); }, token);
  }

  // Plain: one receive into the sequence. TLS: into the first non-empty buffer of the
  // sequence, what the library has now, up to the buffer's size or kTurn. Waits only when
  // there is nothing.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto&& handler, const MutableBuffers& b) {
          if (ssl_) return read_tls(first(b), std::move(handler), false);
          read_plain(b, std::move(handler));
        },
        token, bufs);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto&& handler, const ConstBuffers& b) {
          if (ssl_) return write_tls(gather(b), 0, std::move(handler), false);
          write_plain(b, std::move(handler));
        },
        token, bufs);
  }

 private:
  using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, executor_type>;
  // The deadline's timer, apart from the socket object so that a timer's late completion
  // never reaches a socket that is gone or moved.
  struct Expiry {
    Expiry(executor_type ex, Socket* s) : timer(ex), sock(s) {}
    Timer timer;
    Socket* sock;
    Clock::time_point at = Clock::time_point::max();
    uint64_t gen = 0;
    int waits = 0;  // pending on the socket
    bool armed = false;
    bool fired = false;  // the deadline passed: waits end with a time-out
  };

  // Done when a step (a read, or a write) may call the socket or the library: not after a
  // failure, never on a closed descriptor (its number may be another connection's already).
  TlsStep usable(bool read, error_code& ec) const {
    if (const error_code& f = read ? read_failed_ : write_failed_) {
      ec = f;
      return TlsStep::Failed;
    }
    if (!sock_.is_open()) {
      ec = boost::asio::error::bad_descriptor;
      return TlsStep::Failed;
    }
    return TlsStep::Done;
  }
  // The first failure stays: every later step of its side returns it. An end (a plain
  // peer's, or the close alert) ends the reading side only; any other failure of the
  // library leaves it unusable both ways.
  TlsStep kept(bool read, TlsStep st, const error_code& ec) {
    if (st != TlsStep::Failed) return st;
    (read ? read_failed_ : write_failed_) = ec;
    if (ssl_ && ec != boost::asio::error::eof) read_failed_ = write_failed_ = ec;
    return st;
  }
  // A plain receive's or send's outcome: `n` bytes moved, or what it waits for.
  static TlsStep plain_step(size_t n, size_t& moved, error_code& ec, TlsStep want) {
    moved = n;
    if (!ec) return TlsStep::Done;
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      ec = {};
      return want;
    }
    if (ec == boost::asio::error::interrupted) {
      ec = {};
      return TlsStep::Done;
    }
    return TlsStep::Failed;
  }

  template <class Buffers>
  static auto first(const Buffers& bufs) {
    for (auto it = boost::asio::buffer_sequence_begin(bufs), end = boost::asio::buffer_sequence_end(bufs); it != end; ++it)
      if (boost::asio::buffer_size(*it) > 0) return boost::asio::mutable_buffer(*it);
    return boost::asio::mutable_buffer();
  }

  // One buffer is written from where it is; several are copied into one record's worth
  // first, so a frame or an answer's head and its body leave as one record.
  template <class Buffers>
  boost::asio::const_buffer gather(const Buffers& bufs) {
    auto it = boost::asio::buffer_sequence_begin(bufs), end = boost::asio::buffer_sequence_end(bufs);
    while (it != end && boost::asio::buffer_size(*it) == 0) ++it;
    if (it == end) return {};
    boost::asio::const_buffer one(*it);
    auto next = it;
    ++next;
    while (next != end && boost::asio::buffer_size(*next) == 0) ++next;
    if (next == end || one.size() >= kRecord) return one;
    // As large as the record it makes: most are a frame of a few hundred bytes.
    size_t total = 0;
    for (auto b = it; b != end && total < kRecord; ++b) total += boost::asio::buffer_size(*b);
    total = std::min(total, kRecord);
    // A connection that keeps its record buffers keeps this one too.
    if (!out_ || out_size_ < total) {
      out_ = std::make_unique_for_overwrite<char[]>(total);
      out_size_ = total;
    }
    size_t n = 0;
    for (; it != end && n < total; ++it) {
      boost::asio::const_buffer b(*it);
      size_t k = std::min(b.size(), total - n);
      std::memcpy(out_.get() + n, b.data(), k);
      n += k;
    }
    return {out_.get(), n};
  }

  // A write of gathered bytes ended: their buffer goes, unless the connection keeps its
  // buffers for now.
  void written() {
    if (keeping_) return;
    out_.reset();
    out_size_ = 0;
  }

  // Completes at once: through the executor, never inside the call that started it.
  template <class Handler, class... Args>
  void finish(Handler&& h, bool waited, Args... args) {
    if (waited) return std::move(h)(args...);
    boost::asio::post(sock_.get_executor(), boost::asio::append(std::move(h), args...));
  }

  template <class Handler>
  void handshake(Handler&& h, bool waited) {
    error_code ec;
    if (!ssl_) ec = boost::asio::error::bad_descriptor;
    if (ec || usable(true, ec) != TlsStep::Done) return handshake_end(std::move(h), waited, ec);
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) return handshake_end(std::move(h), waited, error_code());
    const TlsStep st = kept(true, tls_outcome(ssl_, r, ec), ec);
    if (st == TlsStep::Failed) return handshake_end(std::move(h), waited, ec);
    if (turns_) turns_(true);
    wait(st, [this, h = std::move(h)](error_code e) mutable {
      if (turns_) turns_(false);
      if (e) return handshake_end(std::move(h), true, e);
      handshake(std::move(h), true);
    });
  }
  template <class Handler>
  void handshake_end(Handler&& h, bool waited, error_code ec) {
    turns_ = nullptr;
    finish(std::move(h), waited, ec);
  }

  // Plain: the socket's own receive (which tries at once and waits in the reactor only when
  // there is nothing), under the deadline; what was read before comes first.
  template <class Buffers, class Handler>
  void read_plain(const Buffers& b, Handler&& h) {
    if (!pending_.empty()) {
      size_t got = 0;
      error_code ec;
      const boost::asio::mutable_buffer to = first(b);
      (void)try_read(to.data(), to.size(), got, ec);
      return finish(std::move(h), false, error_code(), got);
    }
    if (!deadline_open()) return finish(std::move(h), false, error_code(boost::beast::error::timeout), size_t(0));
    const bool counted = count_wait();
    sock_.async_read_some(b, [this, counted, h = std::move(h)](error_code e, size_t n) mutable {
      std::move(h)(waited(e, counted), n);
    });
  }

  // Plain: the socket's own gathered send, likewise.
  template <class Buffers, class Handler>
  void write_plain(const Buffers& b, Handler&& h) {
    if (!deadline_open()) return finish(std::move(h), false, error_code(boost::beast::error::timeout), size_t(0));
    const bool counted = count_wait();
    sock_.async_write_some(b, [this, counted, h = std::move(h)](error_code e, size_t n) mutable {
      std::move(h)(waited(e, counted), n);
    });
  }

  // The loop stops at a short read (drained_) rather than try the socket once more for
  // nothing. A new operation does try first: under load the peer's next request is often
  // there already, and a wait for readiness costs a system call of its own (epoll_ctl).
  template <class Handler>
  void read_tls(boost::asio::mutable_buffer b, Handler&& h, bool waited) {
    if (b.size() == 0) return finish(std::move(h), waited, error_code(), size_t(0));
    char* p = static_cast<char*>(b.data());
    const size_t room = std::min(b.size(), kTurn);
    size_t total = 0;
    for (;;) {
      size_t got = 0;
      error_code ec;
      const TlsStep st = try_read(p + total, room - total, got, ec);
      total += got;
      if (st == TlsStep::Done) {
        if (total < room && !drained_) continue;
        return finish(std::move(h), waited, error_code(), total);
      }
      // What was read goes up first; the failure (kept) comes with the next read.
      if (total > 0) return finish(std::move(h), waited, error_code(), total);
      if (st == TlsStep::Failed) return finish(std::move(h), waited, ec, size_t(0));
      return wait(st, [this, b, h = std::move(h)](error_code e) mutable {
        if (e) return std::move(h)(e, size_t(0));
        read_tls(b, std::move(h), true);
      });
    }
  }

  // Writes [b.data() + done, end) record by record. A record the socket did not take whole
  // stays in the library: the write waits and calls again with the same bytes, so an
  // operation completes only with no record of its bytes left inside.
  template <class Handler>
  void write_tls(boost::asio::const_buffer b, size_t done, Handler&& h, bool waited) {
    const char* p = static_cast<const char*>(b.data());
    size_t turn = 0;
    for (;;) {
      if (done == b.size() || turn >= kTurn) {
        if (b.data() == out_.get()) written();
        return finish(std::move(h), waited, error_code(), done);
      }
      size_t put = 0;
      error_code ec;
      const TlsStep st = try_write(p + done, b.size() - done, put, ec);
      if (st == TlsStep::Done) {
        done += put;
        turn += put;
        continue;
      }
      if (st == TlsStep::Failed) {
        if (b.data() == out_.get()) written();
        return finish(std::move(h), waited, ec, done);
      }
      return wait(st, [this, b, done, h = std::move(h)](error_code e) mutable {
        if (e) {
          if (b.data() == out_.get()) written();
          return std::move(h)(e, done);
        }
        write_tls(b, done, std::move(h), true);
      });
    }
  }

  // Before an operation that may wait: false when the deadline has passed (the operation
  // ends with a time-out at once); otherwise the deadline's timer runs for it.
  bool deadline_open() {
    if (!expiry_ || expiry_->at == Clock::time_point::max()) return true;
    Expiry& e = *expiry_;
    if (e.fired || Clock::now() >= e.at) {
      e.fired = true;
      return false;
    }
    if (!e.armed) arm();
    return true;
  }
  // A wait (or a plain operation) starts: counted while a deadline may come.
  bool count_wait() {
    if (!expiry_) return false;
    ++expiry_->waits;
    return true;
  }
  // Its end: a cancellation by the deadline reads as a time-out, as the stream's owner expects.
  error_code waited(error_code e, bool counted) {
    if (!counted) return e;
    --expiry_->waits;
    if (e == boost::asio::error::operation_aborted && expiry_->fired) e = boost::beast::error::timeout;
    return e;
  }

  // TLS: the socket's readiness, for what a step wanted just now.
  template <class F>
  void wait(TlsStep st, F&& f) {
    if (!deadline_open())
      return boost::asio::post(sock_.get_executor(), boost::asio::append(std::move(f), error_code(boost::beast::error::timeout)));
    const bool counted = count_wait();
    const Clock::time_point started = Clock::now();
    sock_.async_wait(st == TlsStep::WantRead ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write,
                     [this, counted, st, started, f = std::move(f)](error_code e) mutable {
                       // How soon the peer took bytes sets what may wait unsent (unsent_limit.h).
                       if (st == TlsStep::WantWrite && !e && !unsent_fixed_) unsent_after_wait(sock_.native_handle(), Clock::now() - started);
                       std::move(f)(waited(e, counted));
                     });
  }

  void arm() {
    Expiry& e = *expiry_;
    e.armed = true;
    e.timer.expires_at(e.at);
    e.timer.async_wait([ex = expiry_, gen = e.gen](error_code ec) {
      if (ec || !ex->sock || gen != ex->gen) return;
      ex->armed = false;
      ex->fired = true;
      error_code ignored;
      ex->sock->cancel(ignored);
    });
  }

  Socket sock_;
  SSL* ssl_ = nullptr;
  std::string pending_;
  error_code read_failed_, write_failed_;  // a side's first failure: its later steps return it
  std::unique_ptr<char[]> out_;  // TLS: a write's gathered bytes, while it is in flight
  size_t out_size_ = 0;
  bool keeping_ = false;  // keep_buffers(true)
  bool unsent_fixed_ = false;  // fix_unsent_bound()
  bool drained_ = false;  // TLS: the last read step found the socket empty (try_read)
  std::shared_ptr<Expiry> expiry_;
  std::function<void(bool client)> turns_;  // on_handshake_turns, for the handshake in progress
};

}  // namespace qirova::net
