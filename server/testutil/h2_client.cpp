/*
 * Sends HTTP/2 requests over TLS to loopback, with each body metered by its caller. TlsSocket
 * completes the handshake, and H2Connection joins that socket to an nghttp2 session. submit() and
 * allow() only change stream and session state; pump() moves the bytes. What it reads goes through
 * the session, whose callbacks fill the H2Stream records, and the frames the session produces
 * collect in out_ until the socket takes them.
 */
#include "testutil/h2_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qirova::testutil {

namespace {

using Clock = std::chrono::steady_clock;

SSL* ssl_of(void* p) { return static_cast<SSL*>(p); }
nghttp2_session* session_of(void* p) { return static_cast<nghttp2_session*>(p); }

H2Stream* stream_of(nghttp2_session* s, int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
}

}  // namespace

// These run inside nghttp2's receive and send calls, so only from pump() and take_frames().
struct H2Connection::Callbacks {
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto& st = *static_cast<H2Stream*>(source->ptr);
    // sent never passes allowed, so this cannot wrap. With a 1000-byte body and 300 allowed, the
    // first call hands over 300 and the next defers; after allow() adds 700, the rest goes out
    // with the EOF flag.
    size_t n = std::min(length, st.allowed - st.sent);
    // A deferred stream is not asked again until nghttp2_session_resume_data(). An empty body must
    // not defer: it falls through and ends the request with no bytes.
    if (n == 0 && st.sent < st.body.size()) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buf, st.body.data() + st.sent, n);
    st.sent += n;
    if (st.sent == st.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }
  static int on_header(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void*) {
    H2Stream* st = stream_of(s, f->hd.stream_id);
    if (!st) return 0;
    std::string k(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (k == ":status" && st->status == 0) {
      st->status = std::atoi(v.c_str());
      st->answered_at = Clock::now();
    }
    st->headers.emplace_back(std::move(k), std::move(v));
    return 0;
  }
  static int on_data(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
    if (H2Stream* st = stream_of(s, id)) st->answer.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session* s, int32_t id, uint32_t code, void*) {
    H2Stream* st = stream_of(s, id);
    if (!st) return 0;
    st->reset_code = code;
    // A reset after the status came keeps that status; reset_code alone shows it.
    if (st->status == 0) {
      st->status = -1;
      st->answered_at = Clock::now();
    }
    st->done = true;
    return 0;
  }
};

// Runs a handshake over memory buffers, which stalls because `in` is empty. SSL_set_bio() hands
// both BIOs to the SSL object, so SSL_free() frees them too, and the bytes must be copied out
// before that.
std::string client_hello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "localhost");
  // Each name follows its length: 2 for h2, 8 for http/1.1, 12 bytes in all once the closing zero
  // is taken off.
  static const unsigned char alpn[] = "\x02h2\x08http/1.1";
  SSL_set_alpn_protos(ssl, alpn, sizeof alpn - 1);
  (void)SSL_connect(ssl);  // waits for the server's answer: the ClientHello is in `out`
  char* p = nullptr;
  const long n = BIO_get_mem_data(out, &p);
  std::string hello(p, size_t(std::max(n, 0L)));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

TlsSocket::TlsSocket() {
  auto* ctx = SSL_CTX_new(TLS_client_method());
  // pump() erases sent bytes from out_ and appends to it, so the data can move between tries;
  // without the moving-buffer mode OpenSSL refuses such a retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ctx_ = ctx;
}

// SSL_set_fd() leaves the descriptor to the caller, so it is closed here separately. This also
// cleans up after an open() that failed halfway.
TlsSocket::~TlsSocket() {
  if (ssl_) SSL_free(ssl_of(ssl_));
  if (fd_ >= 0) ::close(fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

Status TlsSocket::open(int port, std::string_view alpn, int rcvbuf, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(std::string("tls: socket: ") + std::strerror(errno));
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1) return fail("tls: not an IPv4 address: " + from);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
      return fail(std::string("tls: bind ") + from + ": " + std::strerror(errno));
  }
  // TCP fixes its window scale in the connection handshake, so a buffer size set later would not
  // shape it.
  if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{30, 0};  // a handshake or read that hangs fails instead
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return fail(std::string("tls: connect: ") + std::strerror(errno));
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  ssl_ = ssl;
  // Length byte first: "h2" becomes 02 68 32, and the name can have at most 255 bytes.
  std::string wire(1, char(alpn.size()));
  wire += alpn;
  SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), unsigned(wire.size()));
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set_fd(ssl, fd_);
  if (SSL_connect(ssl) != 1) return fail("tls: handshake failed");
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  if (std::string_view(reinterpret_cast<const char*>(p), len) != alpn)
    return fail("tls: the server did not pick " + std::string(alpn));
  return {};
}

void TlsSocket::set_nonblocking() { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }

H2Connection::H2Connection() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Callbacks::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Callbacks::on_close);
  nghttp2_session* s = nullptr;
  nghttp2_session_client_new(&s, cb, this);
  nghttp2_session_callbacks_del(cb);
  session_ = s;
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

H2Connection::~H2Connection() { nghttp2_session_del(session_of(session_)); }

Status H2Connection::open(int port) {
  auto r = tls_.open(port, "h2");
  if (!r) {
    dead_ = true;
    return r;
  }
  tls_.set_nonblocking();
  return {};
}

size_t H2Connection::submit(const std::vector<std::pair<std::string, std::string>>& headers, std::string body,
                            size_t allowed) {
  // nghttp2 keeps a pointer to this element; a deque does not move its elements when it grows at
  // the end, as a vector could.
  auto& st = streams_.emplace_back();
  st.body = std::move(body);
  st.allowed = std::min(allowed, st.body.size());
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : headers)
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider data{};
  data.source.ptr = &st;
  data.read_callback = Callbacks::read_body;
  // nghttp2 copies names, values and the provider, so the caller's headers need not outlive this
  // call. Nothing is sent before pump() or take_frames().
  st.id = nghttp2_submit_request(session_of(session_), nullptr, nva.data(), nva.size(), &data, &st);
  if (st.id <= 0) {
    st.status = -1;
    st.done = true;
  }
  return streams_.size() - 1;
}

void H2Connection::allow(size_t index, size_t bytes) {
  auto& st = streams_.at(index);
  if (st.done) return;
  st.allowed = std::min(st.body.size(), st.allowed + bytes);
  nghttp2_session_resume_data(session_of(session_), st.id);
}

// Reads before it writes, so window updates that just arrived already count for the frames
// collected next. Needs the non-blocking socket: the read loop ends only when SSL_read() has
// nothing more to give.
void H2Connection::pump() {
  if (dead_ || !tls_.ssl()) {
    dead_ = true;
    return fail_open_streams();
  }
  SSL* ssl = ssl_of(tls_.ssl());
  nghttp2_session* s = session_of(session_);
  char buf[16384];
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      if (nghttp2_session_mem_recv(s, reinterpret_cast<uint8_t*>(buf), size_t(n)) < 0) dead_ = true;
      continue;
    }
    int e = SSL_get_error(ssl, n);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) dead_ = true;
    break;
  }
  for (;;) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(s, &p);
    if (n <= 0) break;
    out_.append(reinterpret_cast<const char*>(p), size_t(n));
  }
  while (!out_.empty() && !dead_) {
    // The cap of 1 MiB keeps the size within int. What the socket refuses stays at the front of
    // out_, and wants_write() reports it.
    int n = SSL_write(ssl, out_.data(), int(std::min<size_t>(out_.size(), 1 << 20)));
    if (n > 0) {
      out_.erase(0, size_t(n));
      continue;
    }
    int e = SSL_get_error(ssl, n);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) dead_ = true;
    break;
  }
  if (dead_) fail_open_streams();
}

// Begins with what pump() left unwritten in out_. The session counts these bytes as sent, so the
// caller must send them all, in order.
std::string H2Connection::take_frames() {
  for (;;) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_of(session_), &p);
    if (n <= 0) break;
    out_.append(reinterpret_cast<const char*>(p), size_t(n));
  }
  return std::exchange(out_, {});
}

// With a connection window of 65535 and an initial stream window of 1048576, the answer is 65535.
// Body bytes sent on other streams lower the first figure, so the answer holds for the moment
// only.
int32_t H2Connection::send_room() const {
  nghttp2_session* s = session_of(session_);
  return std::min<int32_t>(nghttp2_session_get_remote_window_size(s),
                           int32_t(nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE)));
}

// A status already received is kept; only streams without one get -1. Marking them done lets
// all_done() come true on a dead connection.
void H2Connection::fail_open_streams() {
  for (auto& st : streams_) {
    if (st.done) continue;
    if (st.status == 0) {
      st.status = -1;
      st.answered_at = Clock::now();
    }
    st.done = true;
  }
}

bool H2Connection::all_done() const {
  return std::all_of(streams_.begin(), streams_.end(), [](const H2Stream& s) { return s.done; });
}

bool pump_until(const std::vector<H2Connection*>& conns, const std::function<bool()>& done,
                std::chrono::steady_clock::time_point deadline) {
  // One round comes before the deadline check, so even a deadline in the past moves what is ready.
  for (auto* c : conns) c->pump();
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::vector<pollfd> ps;
    // poll() skips a negative descriptor, so a dead connection cannot wake the loop over and over.
    for (auto* c : conns) ps.push_back({c->dead() ? -1 : c->fd(), short(POLLIN | (c->wants_write() ? POLLOUT : 0)), 0});
    ::poll(ps.data(), ps.size(), 100);
    for (auto* c : conns) c->pump();
  }
  return true;
}

}  // namespace qirova::testutil
