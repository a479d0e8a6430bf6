// Session members for a file answer: the whole file or one byte range of it.
//
// Plain TCP: the head goes out by hand (held back with MSG_MORE so it leaves with the
// first body bytes), then the body with sendfile(2), as much per call as the socket
// takes, waiting for writability only when it is full. TLS (and a file system that
// refuses sendfile): the body goes out of one piece of the server's PiecePool (two TLS
// records), refilled from the file each time the socket took it. A slow reader thus holds
// one piece, and all answers together no more than the pool's cap.
//
// Reads can block on a cold page cache, and they run on the I/O thread: each sendfile
// call is bounded to kSendfileCall and each read to kFilePiece, and the kernel's
// sequential read-ahead (asked for on large bodies) runs ahead of them, so a cold read
// holds the thread for one bounded disk read at most.
#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/file_serve.h"
#include "net/http1_send.ipp"
#include "net/sigpipe.h"

namespace qirova::net {

// Bytes per sendfile call.
inline constexpr uint64_t kSendfileCall = uint64_t(1) << 20;
// A file answer hands the I/O thread back to its other connections after this many bytes.
inline constexpr uint64_t kFileTurn = uint64_t(8) << 20;

// A file answer in flight: its head, then `left` bytes of the file from `off`. Nothing
// past the length the head announced is ever sent; a file that got shorter while being
// sent ends the connection.
struct FileOut {
  FileOut() = default;
  FileOut(const FileOut&) = delete;
  FileOut& operator=(const FileOut&) = delete;
  ~FileOut() { give_piece(); }
  int fd = -1;  // opened's
  std::shared_ptr<const http::OpenFile> opened;
  uint64_t off = 0;   // the next file byte to send (sendfile) or to read (buffered)
  uint64_t left = 0;  // body bytes not sent (sendfile) or not read yet (buffered)
  std::string head;
  size_t head_sent = 0;  // head bytes sent, or placed in a buffer to send
  bool use_sendfile = true;
  // Buffered: the piece (kFilePiece bytes from srv->pieces), its filled length and the bytes
  // of it written.
  std::shared_ptr<HttpServer::Impl> srv;
  char* piece = nullptr;
  size_t len = 0;
  size_t sent = 0;
  int read_err = 0;  // the file ended early (0 after a short read) or failed
  bool short_read = false;
  // The body_timeout watch: bytes last taken by the client.
  std::chrono::steady_clock::time_point progress;
  std::optional<asio::steady_timer> stall;
  bool watching = false;
  bool finished = false;
  std::shared_ptr<http::Ctx> ctx;
  bool keep = false;

  // Takes the answer's file and fixes the slice: nothing past the size it had when opened.
  // False when there is none: the response is then the failure's answer.
  bool open(http::Ctx& ctx) {
    opened = http::answer_file(ctx);
    if (!opened) return false;
    fd = opened->fd;
    const http::Response& src = ctx.res;
    off = std::min(src.file_offset, opened->size);
    left = src.file_length ? std::min(*src.file_length, opened->size - off) : opened->size - off;
    return true;
  }

  // The wait for a piece, while every piece is out.
  std::optional<asio::steady_timer> piece_wait;

  // The answer's place in its client address's share of the pool, held with the piece (or
  // while it waits for one), and whether the address held few pieces when it came.
  UnfinishedSlot share;
  std::string group;  // the client address's key (client_key), worked out at the first piece
  bool reserve = false;

  void give_piece() {
    if (piece) srv->pieces.give(std::exchange(piece, nullptr));
    share.release();
  }
  // Fills the piece with what is left of the head, then file bytes; len is its length.
  void fill() {
    size_t n = 0;
    if (head_sent < head.size()) {
      n = std::min(kFilePiece, head.size() - head_sent);
      std::memcpy(piece, head.data() + head_sent, n);
      head_sent += n;
    }
    while (n < kFilePiece && left > 0 && !short_read) {
      ssize_t got = ::pread(fd, piece + n, size_t(std::min<uint64_t>(kFilePiece - n, left)), off_t(off));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        short_read = true;
        read_err = got < 0 ? errno : 0;
        break;
      }
      n += size_t(got);
      off += uint64_t(got);
      left -= uint64_t(got);
    }
    len = n;
    sent = 0;
  }
};

// The head of a file answer: the bytes Beast's serializer writes for it.
void Session::file_head(const http::Response& src, bool keep, uint64_t size, std::string& out) {
  bhttp::response<bhttp::empty_body> hdr;
  fill(hdr, src, keep);
  hdr.set(bhttp::field::content_length, std::to_string(size));
  bhttp::serializer<false, bhttp::empty_body> sr(hdr);
  sr.split(true);
  out.clear();
  error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](error_code&, const auto& bufs) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(bufs)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
}

void Session::write_file(std::shared_ptr<http::Ctx> ctx, bool keep) {
  auto f = std::make_shared<FileOut>();
  if (!f->open(*ctx)) return write(std::move(ctx));
  file_head(ctx->res, keep, f->left, f->head);
  if (head_) f->left = 0;
  f->ctx = std::move(ctx);
  f->srv = srv_;
  f->keep = keep;
  f->progress = std::chrono::steady_clock::now();
  // Large bodies: let the kernel read ahead further than it would on its own.
  if (f->left > kSendfileCall) ::posix_fadvise(f->fd, off_t(f->off), off_t(f->left), POSIX_FADV_SEQUENTIAL);
  if (!tls_) {
    auto& sock = tcp_().socket();
    error_code ec;
    if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
    if (ec) return file_end(f, ec);
    return file_pump(f);
  }
  file_piece(std::move(f));
}

// Buffered bodies: a piece from the server's pool, or, with every piece open to the answer
// out, the first one given back within file_memory_wait (the answer holds nothing
// meanwhile). An address holding few pieces may take from the pool's reserve. None came, or
// the client's address holds its share of the pool already: 503 with Retry-After while
// nothing is sent yet, else the connection ends.
void Session::file_piece(std::shared_ptr<FileOut> f) {
  const std::string& client = f->ctx->client_ip.empty() ? peer_ip_ : f->ctx->client_ip;
  if (!f->share.held()) {
    const size_t share = srv_->opts.file_memory_per_client / kFilePiece;
    size_t held = 0;
    if (f->group.empty()) f->group = client == peer_ip_ ? peer_key_ : client_key(client);
    if (!f->share.take(srv_->pieces_by_client, f->group, share ? share : SIZE_MAX, &held)) {
      srv_->file_refused(client);
      return file_busy(f, srv_->opts.refused_retry_after);
    }
    f->reserve = held < kFewPieces;
  }
  if ((f->piece = srv_->pieces.try_take(f->reserve))) return file_body(std::move(f));
  auto w = std::make_shared<PieceWaiter>();
  w->reserve = f->reserve;
  // Set before the waiter is queued: another thread may give a piece back at once.
  w->grant = [self = shared_from_this(), f](char* p) {
    f->piece = p;  // from here on the answer gives it back, whatever happens
    asio::post(self->stream_.get_executor(), [self, f] {
      self->guard([&] {
        if (f->piece_wait) f->piece_wait->cancel();
        if (!self->closed_) self->file_body(f);
      });
    });
  };
  if ((f->piece = srv_->pieces.take_or_wait(w))) {
    w->grant = nullptr;  // never queued
    return file_body(std::move(f));
  }
  f->piece_wait.emplace(stream_.get_executor());
  f->piece_wait->expires_after(srv_->opts.file_memory_wait);
  f->piece_wait->async_wait([self = shared_from_this(), f, w, client](error_code) {
    self->guard([&] {
      if (w->settled.exchange(true)) return;  // a piece came: its handler goes on
      w->grant = nullptr;
      self->srv_->file_refused(client);
      self->file_busy(f, std::chrono::seconds(1));
    });
  });
}

// No memory for the answer: 503 with Retry-After while nothing of it is sent, else the
// connection ends.
void Session::file_busy(const std::shared_ptr<FileOut>& f, std::chrono::seconds retry_after) {
  if (closed_) return;
  if (f->head_sent > 0) return close();
  f->finished = true;
  f->give_piece();
  auto& res = f->ctx->res;
  http::file_answer_failed(res, 0);
  res.status = 503;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("Retry-After", std::to_string(retry_after.count()));
  res.body = "Service Unavailable";
  write(std::move(f->ctx));
}

// The piece is in hand: written piece by piece (over TLS the library keeps its record
// buffers meanwhile, as for any request: keep_buffers).
void Session::file_body(std::shared_ptr<FileOut> f) {
  keep_buffers(true);
  file_buffered(std::move(f));
}

// Plain TCP: the rest of the head, then sendfile until the body is out, the socket is
// full (wait for it) or this turn's bytes are used up (yield to the other connections).
void Session::file_pump(const std::shared_ptr<FileOut>& f) {
  if (!tls_) {
    if (closed_) return;
    const int sock = tcp_().socket().native_handle();
    auto failed = [&](int err) { file_end(f, error_code(err, boost::system::system_category())); };
    while (f->head_sent < f->head.size()) {
      int more = f->left ? MSG_MORE : 0;
      ssize_t n = ::send(sock, f->head.data() + f->head_sent, f->head.size() - f->head_sent, MSG_NOSIGNAL | more);
      if (n >= 0) {
        f->head_sent += size_t(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return file_wait(f);
      return failed(errno);
    }
    uint64_t turn = 0;
    while (f->left > 0) {
      if (!f->use_sendfile) return file_piece(f);
      if (turn >= kFileTurn) {
        asio::post(stream_.get_executor(), [self = shared_from_this(), f] { self->guard([&] { self->file_pump(f); }); });
        return;
      }
      off_t at = off_t(f->off);
      ssize_t n = ::sendfile(sock, f->fd, &at, size_t(std::min(f->left, kSendfileCall)));
      if (n > 0) {
        f->off += uint64_t(n);
        f->left -= uint64_t(n);
        turn += uint64_t(n);
        continue;
      }
      if (n == 0) return file_short(f, 0);
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EPIPE) take_sigpipe();
      if (err == EAGAIN || err == EWOULDBLOCK) return file_wait(f);
      // A file system that cannot sendfile: the same body in buffered writes.
      if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
        f->use_sendfile = false;
        continue;
      }
      return failed(err);
    }
    file_end(f, {});
  }
}

// Plain TCP: the socket is full; go on once the client took some of it.
void Session::file_wait(std::shared_ptr<FileOut> f) {
  f->progress = std::chrono::steady_clock::now();  // the socket took bytes up to now
  file_watch(f);
  tcp_().socket().async_wait(tcp::socket::wait_write, [self = shared_from_this(), f](error_code ec) {
    self->guard([&] {
      if (self->closed_) return;
      if (ec) return self->file_end(f, ec);
      // How soon the peer took bytes sets what may wait unsent (unsent_limit.h).
      unsent_after_wait(self->tcp_().socket().native_handle(), std::chrono::steady_clock::now() - f->progress);
      f->progress = std::chrono::steady_clock::now();
      self->file_pump(f);
    });
  });
}

// Buffered: writes the piece, then refills it from the file. The client takes each piece
// within body_timeout: with no read in flight the socket's own deadline says so, whose timer
// runs only while a write waits (an answer the socket takes at once costs no timer); beside a
// read (a body still coming, with its own deadline) the watch does.
void Session::file_buffered(std::shared_ptr<FileOut> f) {
  f->fill();
  if (f->len == 0) return f->short_read ? file_short(f, f->read_err) : file_end(f, {});
  const bool by_deadline = !body_wait_;
  if (by_deadline) tcp_().expires_after(srv_->opts.body_timeout);
  else file_watch(f);
  asio::async_write(io_, asio::buffer(f->piece, f->len), [self = shared_from_this(), f, by_deadline](error_code ec, size_t) {
    self->guard([&] {
      if (by_deadline) self->tcp_().expires_never();
      if (self->closed_) return;
      if (ec) return self->file_end(f, ec);
      f->progress = std::chrono::steady_clock::now();
      self->file_buffered(f);
    });
  });
}

// While the answer waits on the client: one that takes nothing for body_timeout is dropped.
// The timer is armed once and moves on by itself from the last progress.
void Session::file_watch(const std::shared_ptr<FileOut>& f) {
  if (f->watching) return;
  f->watching = true;
  if (!f->stall) f->stall.emplace(stream_.get_executor());
  f->stall->expires_at(f->progress + srv_->opts.body_timeout);
  f->stall->async_wait([w = this->weak_from_this(), wf = std::weak_ptr<FileOut>(f)](error_code ec) {
    auto self = w.lock();
    auto f = wf.lock();
    if (!self || !f) return;
    self->guard([&] {
      f->watching = false;
      if (ec || self->closed_ || f->finished) return;
      if (std::chrono::steady_clock::now() >= f->progress + self->srv_->opts.body_timeout) return self->close();
      self->file_watch(f);
    });
  });
}

// The file ended before the length the head announced (it was truncated meanwhile), or
// reading it failed: the body cannot be completed, so the connection ends.
void Session::file_short(const std::shared_ptr<FileOut>& f, int err) {
  f->finished = true;
  f->give_piece();
  if (f->stall) f->stall->cancel();
  log::warn("file answer cut short, connection closed",
            {{"error", boost::json::string(err ? std::strerror(err) : "the file got shorter while being sent")},
             {"req_id", boost::json::string(f->ctx->request_id)}});
  close();
}

void Session::file_end(const std::shared_ptr<FileOut>& f, const error_code& ec) {
  f->finished = true;
  f->give_piece();
  if (f->stall) f->stall->cancel();
  after_write(ec, f->keep, *f->ctx);
}

}  // namespace qirova::net
