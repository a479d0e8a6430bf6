/*
 * Speaks the client side of WebSocket over a blocking socket, plain or TLS. ws_connect() sends the
 * upgrade request and hands out a WsClient only on status 101; bytes that came behind the response
 * head stay in its buffer. fill() and pull() append received bytes to that buffer, read() parses
 * frames from pos_ on, and read_frames() and wait_close() loop over read(). Sends all end in
 * write_all(). Once eof_ is set nothing more is received, but frames already buffered can still be
 * read.
 */
#include "testutil/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/crypto.h"
#include "common/encoding.h"

namespace qirova::testutil {

using SteadyClock = std::chrono::steady_clock;

namespace {

// Rounds down to whole milliseconds and gives 0 once the time has passed: poll() takes a negative
// timeout as "wait forever".
int remaining_ms(SteadyClock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string lower(std::string s) {
  // tolower() is undefined for negative char values, hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

SSL* ssl_of(void* p) { return static_cast<SSL*>(p); }

// One client context for every wss connection of the process.
SSL_CTX* client_ctx() {
  // Built once, on the first wss connection, even when several threads connect at the same moment.
  static SSL_CTX* ctx = [] {
    // The library writes alerts with write(2): a peer already gone must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // Idle connections give back their read and write buffers, which counts when one process holds
    // many clients.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    return c;
  }();
  return ctx;
}

}  // namespace

WsClient::~WsClient() { close_socket(); }

// SSL_set_fd leaves the descriptor to its caller, so SSL_free does not close it. Both fields are
// reset, so the destructor does nothing after an explicit call and later sends fail with "closed".
void WsClient::close_socket() {
  if (ssl_) SSL_free(ssl_of(ssl_));
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// send() may take only part of the bytes, hence the loop. With TLS the first loop leaves nothing
// over, so the second is skipped.
Status WsClient::write_all(std::string_view bytes) {
  while (ssl_ && !bytes.empty()) {
    int n = SSL_write(ssl_of(ssl_), bytes.data(), int(bytes.size()));
    if (n <= 0) return fail("TLS write failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status WsClient::send_frame(int opcode, std::string_view payload, bool fin) {
  if (fd_ < 0) return fail("closed");
  std::string f;
  // The longest header is 14 bytes: 2 fixed, 8 of extended length, 4 of mask key.
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  size_t n = payload.size();
  // The length takes its shortest form, high byte first: 125 fits the second byte, 300 becomes 126
  // then 0x01 0x2C, 70000 becomes 127 then eight bytes. The 0x80 announces the mask key.
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xff));
  }
  // A client must mask each frame with a fresh key: payload byte i is xored with key byte i mod 4.
  // Only the copy in f changes.
  std::string mask = crypto::random_bytes(4);
  f += mask;
  size_t off = f.size();
  f += payload;
  for (size_t i = 0; i < n; ++i) f[off + i] = static_cast<char>(f[off + i] ^ mask[i & 3]);
  return write_all(f);
}

Status WsClient::send_text(std::string_view text) { return send_frame(0x1, text); }
Status WsClient::send_binary(std::string_view data) { return send_frame(0x2, data); }
Status WsClient::send_ping(std::string_view data) { return send_frame(0x9, data); }
Status WsClient::send_close(int code, std::string_view reason) {
  std::string p;
  // The code leads the payload, high byte first: 1000 goes out as 0x03 0xE8.
  p.push_back(static_cast<char>((code >> 8) & 0xff));
  p.push_back(static_cast<char>(code & 0xff));
  p += reason;
  return send_frame(0x8, p);
}

// Reads more bytes into buf_; false on timeout.
Result<bool> WsClient::fill(SteadyClock::time_point until) {
  if (fd_ < 0 || eof_) return fail("eof");
  // With no time left, one non-blocking receive answers as a poll would, and saves
  // it when bytes are there (load tools read this way after their own epoll).
  const int wait_ms = remaining_ms(until);
  // Bytes OpenSSL has already decrypted no longer show on the socket, so poll() could wait for
  // data that is already here.
  const bool decrypted = ssl_ && SSL_pending(ssl_of(ssl_)) > 0;
  if (wait_ms > 0 && !decrypted) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r == 0) return false;
    if (r < 0) return errno == EINTR ? Result<bool>(false) : fail(std::string("poll: ") + std::strerror(errno));
  }
  // pos_ is an offset into buf_, so it must go back to 0 when the parsed part is cut off.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[65536];
  if (ssl_) {
    // SSL_read has no per-call flag like MSG_DONTWAIT, so a zero-wait poll first finds out whether
    // anything is there.
    if (wait_ms == 0 && !decrypted) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
    }
    int k = SSL_read(ssl_of(ssl_), tmp, sizeof tmp);
    if (k <= 0) {
      eof_ = true;
      return fail("eof");
    }
    buf_.append(tmp, static_cast<size_t>(k));
    return true;
  }
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, wait_ms > 0 ? 0 : MSG_DONTWAIT);
  // On a no-wait receive these errors mean nothing has come yet, so they must not set eof_. A
  // return of 0, the peer's orderly close, does.
  if (n < 0 && wait_ms == 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (n <= 0) {
    eof_ = true;
    return fail("eof");
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// One deadline covers all the fragments of a message. With a timeout of 0, a message already
// buffered is still returned.
Result<WsMessage> WsClient::read(std::chrono::milliseconds timeout) {
  auto until = SteadyClock::now() + timeout;
  std::string message;
  int message_op = -1;
  for (;;) {
    // Parse one frame from buf_ (from pos_ on) when complete. Consumed bytes are cut
    // off once per fill, not once per frame: a burst of small frames stays linear.
    const std::string_view in = std::string_view(buf_).substr(pos_);
    if (in.size() >= 2) {
      auto b0 = static_cast<uint8_t>(in[0]), b1 = static_cast<uint8_t>(in[1]);
      size_t hdr = 2;
      uint64_t len = b1 & 0x7f;
      bool masked = b1 & 0x80;
      // Says only whether the extended length bytes are there; the mask key and payload are
      // checked once hdr is final. A masked frame of 300 bytes has hdr 4 + 4 = 8 and needs 308
      // bytes.
      bool complete = true;
      if (len == 126) {
        if (in.size() < 4) complete = false;
        else len = (uint64_t(uint8_t(in[2])) << 8) | uint8_t(in[3]), hdr = 4;
      } else if (len == 127) {
        if (in.size() < 10) complete = false;
        else {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(in[2 + i]);
          hdr = 10;
        }
      }
      if (masked) hdr += 4;
      if (complete && in.size() >= hdr + len) {
        std::string payload(in.substr(hdr, len));
        if (masked)
          for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= in[hdr - 4 + (i & 3)];
        // The payload was copied, so the frame can be given up before any reply or return. buf_
        // itself is not touched, which keeps the view valid.
        pos_ += hdr + len;
        int op = b0 & 0x0f;
        bool fin = b0 & 0x80;
        // Control frames may come between the fragments of a message. With auto_pong on, pings and
        // pongs leave message and message_op alone, so the message goes on after them.
        if (op == 0x9) {
          if (opt_.auto_pong) {
            if (auto st = send_frame(0xA, payload); !st) return fail(st.error());
            continue;
          }
          return WsMessage{WsMessage::Ping, payload, 0, {}};
        }
        if (op == 0xA) {
          if (opt_.auto_pong) continue;
          return WsMessage{WsMessage::Pong, payload, 0, {}};
        }
        if (op == 0x8) {
          WsMessage m{WsMessage::Close, {}, 1005, {}};
          if (payload.size() >= 2) {
            m.close_code = (uint8_t(payload[0]) << 8) | uint8_t(payload[1]);
            m.close_reason = payload.substr(2);
          }
          return m;
        }
        // Opcode 0 continues a message, so the first frame's type is kept: 0x1 "he" without fin,
        // then 0x0 "llo" with fin, comes back as one Text "hello".
        if (op != 0) message_op = op;
        message += payload;
        if (fin) {
          WsMessage m{message_op == 2 ? WsMessage::Binary : WsMessage::Text, std::move(message), 0, {}};
          return m;
        }
        continue;
      }
    }
    // The frame is incomplete: fetch more, then parse it again from its first byte, as pos_ has
    // not moved.
    auto r = fill(until);
    if (!r) return fail(r.error());
    if (!*r) return fail("timeout");
  }
}

Result<std::vector<std::string>> WsClient::read_frames(std::chrono::milliseconds timeout) {
  auto until = SteadyClock::now() + timeout;
  for (;;) {
    // The time left may be negative here; fill() takes that as no wait, so messages already
    // buffered still count.
    auto m = read(std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()));
    if (!m) return fail(m.error());
    if (m->kind == WsMessage::Close) return fail("close " + std::to_string(m->close_code) + " " + m->close_reason);
    if (m->kind != WsMessage::Text) continue;
    std::vector<std::string> out;
    // "a\nb" gives "a" and "b"; a trailing newline adds an empty last frame.
    size_t start = 0;
    for (;;) {
      auto nl = m->data.find('\n', start);
      out.push_back(m->data.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }
}

Result<WsMessage> WsClient::wait_close(std::chrono::milliseconds timeout) {
  auto until = SteadyClock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    // Checked before each read, so a peer that keeps sending data cannot hold the caller past the
    // deadline.
    if (left.count() <= 0) return fail("timeout");
    auto m = read(left);
    if (!m) return m;
    if (m->kind == WsMessage::Close) return m;
  }
}

bool WsClient::open() {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  // Nothing to read means no close was seen. Otherwise MSG_PEEK tells data from end of stream and
  // leaves the byte for the next read.
  if (::poll(&p, 1, 0) <= 0) return true;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
  return n > 0;
}

Result<size_t> WsClient::pull(size_t max_bytes) {
  if (fd_ < 0 || eof_) return fail("eof");
  char tmp[65536];
  // Capped before the cast, so a large max_bytes fits an int: 200000 becomes 65536.
  const int want = static_cast<int>(std::min(max_bytes, sizeof tmp));
  if (want == 0) return size_t{0};
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (ssl_) {
    if (SSL_pending(ssl_of(ssl_)) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return size_t{0};
    }
    int k = SSL_read(ssl_of(ssl_), tmp, want);
    if (k <= 0) {
      eof_ = true;
      return fail("eof");
    }
    buf_.append(tmp, static_cast<size_t>(k));
    return static_cast<size_t>(k);
  }
  ssize_t n = ::recv(fd_, tmp, static_cast<size_t>(want), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return size_t{0};
  if (n <= 0) {
    eof_ = true;
    return fail("eof");
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

Result<WsConnectResult> ws_connect(int port, std::string_view path, const WsOptions& opt) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, opt.host.c_str(), &a.sin_addr);
  if (opt.mss > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &opt.mss, sizeof opt.mss);
  if (opt.rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &opt.rcvbuf, sizeof opt.rcvbuf);
  if (!opt.from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, opt.from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      // close() may change errno, so its text is taken first.
      std::string e = std::strerror(errno);
      ::close(fd);
      return fail("bind " + opt.from + ": " + e);
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return fail("connect: " + e);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The client owns fd from here, so each early return below closes it.
  std::unique_ptr<WsClient> c(new WsClient(fd, opt, {}));
  if (opt.tls) {
    SSL* ssl = SSL_new(client_ctx());
    // Stored before the handshake is tried, so the destructor frees it on failure too.
    c->ssl_ = ssl;
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1)
      return fail("TLS handshake failed");
  }
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + opt.host + ":" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                    enc::base64(crypto::random_bytes(16)) + "\r\nSec-WebSocket-Version: 13\r\n";
  if (opt.origin) req += "Origin: " + *opt.origin + "\r\n";
  for (auto& [k, v] : opt.headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (auto st = c->write_all(req); !st) return fail(st.error());
  auto until = SteadyClock::now() + opt.timeout;
  size_t end;
  while ((end = c->buf_.find("\r\n\r\n")) == std::string::npos) {
    auto r = c->fill(until);
    if (!r) return fail("handshake: " + r.error().message);
    if (!*r) return fail("handshake: timeout");
  }
  WsConnectResult out;
  std::string head = c->buf_.substr(0, end);
  // The server may send frames right behind the head; what follows the blank line stays for
  // read().
  c->buf_.erase(0, end + 4);
  auto sp = head.find(' ');
  if (sp == std::string::npos) return fail("handshake: bad status line");
  out.status = std::atoi(head.c_str() + sp + 1);
  size_t pos = head.find("\r\n");
  size_t content_length = 0;
  // pos stands on the CRLF before each header line. The last line has none after it, so it runs to
  // the end of head.
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon), v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      if (lower(k) == "content-length") content_length = std::strtoul(v.c_str(), nullptr, 10);
      out.headers.emplace_back(k, v);
    }
    pos = next;
  }
  // A refusal is a result, not an error. Its body is read up to Content-Length, or as far as it
  // comes before the deadline or the connection's end; without that header it is empty.
  if (out.status != 101) {
    while (c->buf_.size() < content_length) {
      auto r = c->fill(until);
      if (!r || !*r) break;
    }
    out.body = c->buf_.substr(0, content_length);
    return out;
  }
  out.client = std::move(c);
  return out;
}

std::unique_ptr<WsClient> ws_ready_session(int port, const std::string& token) {
  auto r = ws_connect(port, "/ws?token=" + token + "&p=B3");
  EXPECT_TRUE(r && r->status == 101) << (r ? r->body : r.error().message);
  if (!r || r->status != 101) return nullptr;
  bool ready = false;
  // READY may follow other frames or share a message with them, so every frame of up to 10 text
  // messages is searched.
  for (int i = 0; i < 10 && !ready; ++i) {
    auto frames = r->client->read_frames(kPatience);
    if (!frames) break;
    for (auto& f : *frames)
      if (f.find("\"op\":\"READY\"") != std::string::npos) ready = true;
  }
  EXPECT_TRUE(ready);
  return std::move(r->client);
}

}  // namespace qirova::testutil
