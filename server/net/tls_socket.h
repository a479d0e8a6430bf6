#pragma once
// Inside server/net only: the one way a TLS connection's bytes move once the handshake
// starts, for HTTP/1.1, HTTP/2 and the gateway's wss sessions alike (a plain socket goes
// through the same type). The SSL object reads and writes the socket itself (a socket BIO,
// the socket non-blocking); SSL_do_handshake/SSL_read/SSL_write are called when the caller
// reads or writes, and when the library wants the socket the operation waits for its
// readiness in the reactor and calls again. Nothing sits between the library and the
// socket: a record is one system call, and an idle connection holds no record buffer (the
// library gives its own back between records, SSL_MODE_RELEASE_BUFFERS, unless a bulk
// sender asks it to keep them for a while: keep_buffers).
//
// Like a socket, it takes one pending read and one pending write. Its waits time out like
// Beast's tcp_stream: expires_after/at set a deadline for the waits that follow, and a wait
// still pending at the deadline ends with beast::error::timeout.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "net/sigpipe.h"
#include "net/unsent_limit.h"

namespace qirova::net {

// The outcome of one SSL_read or SSL_write call on a non-blocking socket.
enum class TlsStep { Done, WantRead, WantWrite, Failed };

// What a call of the library that returned `r` (not 1) asks for, or its failure in `ec`
// (the peer's close alert or end: eof).
inline TlsStep tls_outcome(SSL* ssl, int r, boost::system::error_code& ec) {
  const int err = SSL_get_error(ssl, r);
  if (err == SSL_ERROR_WANT_READ) return TlsStep::WantRead;
  if (err == SSL_ERROR_WANT_WRITE) return TlsStep::WantWrite;
  if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
    ec = boost::asio::error::eof;
  } else if (err == SSL_ERROR_SYSCALL) {
    if (errno == EPIPE) take_sigpipe();
    ec = boost::system::error_code(errno, boost::system::system_category());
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

  // Plain.
  explicit TlsSocket(Socket s) : sock_(std::move(s)) {}
  // TLS, taken over past its handshake: `ssl` (one reference, taken over) already reads and
  // writes the socket; `pending` is plaintext it decrypted before, read first.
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
        out_(std::move(o.out_)),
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

  // The SSL object (one reference) goes to whoever carries the connection on; plaintext
  // decrypted and not read yet stays inside it.
  SSL* release() {
    if (expiry_) expiry_->timer.cancel();
    return std::exchange(ssl_, nullptr);
  }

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

  // --- the record buffers ---
  // A connection moving many records in a row keeps the library's buffers meanwhile; given
  // back (as far as the library holds nothing in them) once it stops.
  void keep_buffers(bool keep) {
    if (!ssl_) return;
    if (keep) {
      SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
      return;
    }
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    (void)SSL_free_buffers(ssl_);
  }

  // A TLS connection that ends after its last answer says so (the close_notify alert), so
  // the client knows at once the answer is whole: one try, nothing waits for the reply.
  void goodbye() {
    if (!ssl_ || !sock_.is_open() || !SSL_is_init_finished(ssl_)) return;
    ERR_clear_error();
    errno = 0;
    if (SSL_shutdown(ssl_) < 0 && errno == EPIPE) take_sigpipe();
    ERR_clear_error();
  }

  // --- one step, for a connection that runs its own loop (HTTP/2) ---
  // One non-blocking SSL_read: plaintext read earlier comes first.
  TlsStep try_read(void* p, size_t n, size_t& got, error_code& ec) {
    got = 0;
    if (!pending_.empty()) {
      got = std::min(n, pending_.size());
      std::memcpy(p, pending_.data(), got);
      pending_.erase(0, got);
      if (pending_.empty()) std::string().swap(pending_);
      return TlsStep::Done;
    }
    if (!sock_.is_open()) {
      ec = boost::asio::error::bad_descriptor;
      return TlsStep::Failed;
    }
    return tls_call(ssl_, true, p, n, got, ec);
  }
  // One non-blocking SSL_write. After WantWrite the same bytes are written again.
  TlsStep try_write(const void* p, size_t n, size_t& put, error_code& ec) {
    put = 0;
    if (!sock_.is_open()) {
      ec = boost::asio::error::bad_descriptor;
      return TlsStep::Failed;
    }
    return tls_call(ssl_, false, const_cast<void*>(p), n, put, ec);
  }
  // Waits for what a WantRead or WantWrite step wants of the socket: f(error_code), with
  // beast::error::timeout once the deadline has passed.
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

  // Reads into the first non-empty buffer of the sequence: what the library has now, up to
  // the buffer's size or kTurn; waits only when it has nothing.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto&& handler, const MutableBuffers& b) {
          if (!ssl_) return sock_.async_read_some(b, std::move(handler));
          read_tls(first(b), std::move(handler), false);
        },
        token, bufs);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto&& handler, const ConstBuffers& b) {
          if (!ssl_) return sock_.async_write_some(b, std::move(handler));
          write_tls(gather(b), 0, std::move(handler), false);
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
    out_ = std::make_unique_for_overwrite<char[]>(total);
    size_t n = 0;
    for (; it != end && n < total; ++it) {
      boost::asio::const_buffer b(*it);
      size_t k = std::min(b.size(), total - n);
      std::memcpy(out_.get() + n, b.data(), k);
      n += k;
    }
    return {out_.get(), n};
  }

  // Completes at once: through the executor, never inside the call that started it.
  template <class Handler, class... Args>
  void finish(Handler&& h, bool waited, Args... args) {
    if (waited) return std::move(h)(args...);
    boost::asio::post(sock_.get_executor(), boost::asio::append(std::move(h), args...));
  }

  template <class Handler>
  void handshake(Handler&& h, bool waited) {
    if (!ssl_ || !sock_.is_open()) return finish(std::move(h), waited, error_code(boost::asio::error::bad_descriptor));
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) return finish(std::move(h), waited, error_code());
    error_code ec;
    const TlsStep st = tls_outcome(ssl_, r, ec);
    if (st == TlsStep::Failed) return finish(std::move(h), waited, ec);
    wait(st, [this, h = std::move(h)](error_code e) mutable {
      if (e) return std::move(h)(e);
      handshake(std::move(h), true);
    });
  }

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
        if (total < room) continue;
        return finish(std::move(h), waited, error_code(), total);
      }
      // What was read goes up first; an end or a failure comes again with the next read.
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
        if (b.data() == out_.get()) out_.reset();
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
        if (b.data() == out_.get()) out_.reset();
        return finish(std::move(h), waited, ec, done);
      }
      return wait(st, [this, b, done, h = std::move(h)](error_code e) mutable {
        if (e) {
          if (b.data() == out_.get()) out_.reset();
          return std::move(h)(e, done);
        }
        write_tls(b, done, std::move(h), true);
      });
    }
  }

  template <class F>
  void wait(TlsStep st, F&& f) {
    if (expiry_ && expiry_->at != Clock::time_point::max()) {
      Expiry& e = *expiry_;
      if (e.fired || Clock::now() >= e.at) {
        e.fired = true;
        return boost::asio::post(sock_.get_executor(), boost::asio::append(std::move(f), error_code(boost::beast::error::timeout)));
      }
      if (!e.armed) arm();
    }
    const bool counted = expiry_ != nullptr;
    if (counted) ++expiry_->waits;
    const Clock::time_point started = Clock::now();
    sock_.async_wait(st == TlsStep::WantRead ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write,
                     [this, counted, st, started, f = std::move(f)](error_code e) mutable {
                       // How soon the peer took bytes sets what may wait unsent (unsent_limit.h).
                       if (st == TlsStep::WantWrite && !e) unsent_after_wait(sock_.native_handle(), Clock::now() - started);
                       if (counted) {
                         --expiry_->waits;
                         // The deadline cancelled the wait: a time-out, as the stream's owner expects.
                         if (e == boost::asio::error::operation_aborted && expiry_->fired) e = boost::beast::error::timeout;
                       }
                       std::move(f)(e);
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
  std::unique_ptr<char[]> out_;  // a write's gathered bytes, while it is in flight
  std::shared_ptr<Expiry> expiry_;
};

}  // namespace qirova::net
