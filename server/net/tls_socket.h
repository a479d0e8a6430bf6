#pragma once
// Inside server/net only: a byte stream over a socket that is either plain or a TLS
// connection past its handshake; the gateway's wss sessions use it (HTTP/1.1 and HTTP/2
// over TLS still go through their own TLS stream). The SSL object reads and writes
// the socket itself (a socket BIO, the socket non-blocking), SSL_read/SSL_write are called
// when the caller reads or writes, and when the library wants the socket the operation
// waits for its readiness in the reactor and calls again. Nothing sits between the
// library and the socket, so a write is one record and one system call, and an idle
// connection holds no record buffer (the library gives its own back between records,
// SSL_MODE_RELEASE_BUFFERS; a write's gathered bytes are taken for the write only).
//
// Like a socket, it takes one pending read and one pending write.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "net/sigpipe.h"

namespace qirova::net {

// The outcome of one SSL_read or SSL_write call on a non-blocking socket.
enum class TlsStep { Done, WantRead, WantWrite, Failed };

// One call of SSL_read_ex (read) or SSL_write_ex into/from [p, p+n): `got` the bytes moved,
// `ec` set when Failed (the peer's close alert or end: eof).
inline TlsStep tls_call(SSL* ssl, bool read, void* p, size_t n, size_t& got, boost::system::error_code& ec) {
  got = 0;
  ERR_clear_error();
  errno = 0;
  const int r = read ? SSL_read_ex(ssl, p, n, &got) : SSL_write_ex(ssl, p, n, &got);
  if (r == 1) return TlsStep::Done;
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

template <class Socket>
class TlsSocket {
 public:
  using executor_type = typename Socket::executor_type;
  using next_layer_type = Socket;
  using error_code = boost::system::error_code;
  // One TLS record's plaintext: a write gathers at most this much into one SSL_write.
  static constexpr size_t kRecord = 16384;

  // Plain.
  explicit TlsSocket(Socket s) : sock_(std::move(s)) {}
  // TLS: `ssl` (one reference, taken over) already reads and writes the socket;
  // `pending` is plaintext it decrypted before, read first.
  TlsSocket(Socket s, SSL* ssl, std::string pending) : sock_(std::move(s)), ssl_(ssl), pending_(std::move(pending)) {}
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  ~TlsSocket() {
    if (ssl_) SSL_free(ssl_);
  }

  executor_type get_executor() { return sock_.get_executor(); }
  Socket& next_layer() { return sock_; }
  bool tls() const { return ssl_ != nullptr; }

  // Reads into the first non-empty buffer of the sequence.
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
          write_tls(gather(b), std::move(handler), false);
        },
        token, bufs);
  }

 private:
  template <class Buffers>
  static auto first(const Buffers& bufs) {
    for (auto it = boost::asio::buffer_sequence_begin(bufs), end = boost::asio::buffer_sequence_end(bufs); it != end; ++it)
      if (boost::asio::buffer_size(*it) > 0) return boost::asio::mutable_buffer(*it);
    return boost::asio::mutable_buffer();
  }

  // One buffer is written from where it is; several are copied into one record's worth
  // first, so a frame and its header leave as one record.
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
    if (!out_) out_ = std::make_unique_for_overwrite<char[]>(kRecord);
    size_t n = 0;
    for (; it != end && n < kRecord; ++it) {
      boost::asio::const_buffer b(*it);
      size_t k = std::min(b.size(), kRecord - n);
      std::memcpy(out_.get() + n, b.data(), k);
      n += k;
    }
    return {out_.get(), n};
  }

  // Completes at once: through the executor, never inside the call that started it.
  template <class Handler>
  void complete_later(Handler&& h, error_code ec, size_t n) {
    boost::asio::post(sock_.get_executor(), boost::asio::append(std::move(h), ec, n));
  }

  template <class Handler>
  void finish(Handler&& h, error_code ec, size_t n, bool waited) {
    if (waited) return std::move(h)(ec, n);
    complete_later(std::move(h), ec, n);
  }

  // The library's socket BIO holds the descriptor's number: once the socket is closed (the
  // number may be another connection's by now) it is never called again.
  template <class Handler>
  bool refuse_closed(Handler& h, bool waited) {
    if (sock_.is_open()) return false;
    finish(std::move(h), boost::asio::error::bad_descriptor, 0, waited);
    return true;
  }

  template <class Handler>
  void read_tls(boost::asio::mutable_buffer b, Handler&& h, bool waited) {
    if (b.size() == 0) return finish(std::move(h), {}, 0, waited);
    if (!pending_.empty()) {
      size_t n = std::min(b.size(), pending_.size());
      std::memcpy(b.data(), pending_.data(), n);
      pending_.erase(0, n);
      if (pending_.empty()) std::string().swap(pending_);
      return finish(std::move(h), {}, n, waited);
    }
    if (refuse_closed(h, waited)) return;
    size_t got = 0;
    error_code ec;
    const TlsStep st = tls_call(ssl_, true, b.data(), b.size(), got, ec);
    if (st == TlsStep::Done || st == TlsStep::Failed) return finish(std::move(h), ec, got, waited);
    wait(st, [this, b, h = std::move(h)](error_code e) mutable {
      if (e) return std::move(h)(e, size_t(0));
      read_tls(b, std::move(h), true);
    });
  }

  template <class Handler>
  void write_tls(boost::asio::const_buffer b, Handler&& h, bool waited) {
    if (b.size() == 0) return finish(std::move(h), {}, 0, waited);
    if (refuse_closed(h, waited)) {
      if (b.data() == out_.get()) out_.reset();
      return;
    }
    size_t put = 0;
    error_code ec;
    // SSL_write is called again with the same bytes after a wait (the record it made is
    // still in the library).
    const TlsStep st = tls_call(ssl_, false, const_cast<void*>(b.data()), b.size(), put, ec);
    if (st == TlsStep::Done || st == TlsStep::Failed) {
      if (b.data() == out_.get()) out_.reset();
      return finish(std::move(h), ec, put, waited);
    }
    wait(st, [this, b, h = std::move(h)](error_code e) mutable {
      if (e) {
        if (b.data() == out_.get()) out_.reset();
        return std::move(h)(e, size_t(0));
      }
      write_tls(b, std::move(h), true);
    });
  }

  template <class F>
  void wait(TlsStep st, F&& f) {
    sock_.async_wait(st == TlsStep::WantRead ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write,
                     std::move(f));
  }

  Socket sock_;
  SSL* ssl_ = nullptr;
  std::string pending_;
  std::unique_ptr<char[]> out_;  // a write's gathered bytes, while it is in flight
};

}  // namespace qirova::net
