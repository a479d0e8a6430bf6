// HTTP/2 on a TLS connection that chose "h2" by ALPN: libnghttp2 does the framing, this file
// feeds it the socket's bytes and turns each stream into one request for the same handler as
// HTTP/1.1. The session lives on the connection's strand; handlers run on the worker pool.
#include "net/h2.h"

#include <cerrno>
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>

#include <climits>

#include <unordered_map>

#include "http/file_serve.h"
#include "net/body_pull.h"
#include "net/h2_body.h"
#include "net/http1_session.h"
#include "common/encoding.h"
#include "common/log.h"
#include "http/urlcodec.h"

namespace qirova::net {
namespace asio = boost::asio;
namespace json = boost::json;
using beast::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Per-connection bounds of the known HTTP/2 attacks.
constexpr uint32_t kMaxConcurrentStreams = 100;
constexpr int kMaxResetsPerSecond = 200;
constexpr int kMaxControlFramesPerSecond = 100;  // SETTINGS and PING
constexpr size_t kMaxHeaderList = 64 * 1024;     // decoded, as the HTTP/1.1 header limit
constexpr size_t kMaxHeaderBlock = kMaxHeaderList;  // encoded bytes of HEADERS + CONTINUATION
constexpr int kMaxContinuations = 32;
// A stream's window, and so what one streamed request body holds unread (plus two pieces):
// 4 MiB keeps a fast upload going while its handler is busy writing the last 256 KiB to
// disk (at 1 MiB the client waited on window, about 0.9x nginx's speed against about 1.04x);
// the connection window still bounds all streams of a connection together.
constexpr int32_t kStreamWindow = 4 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr size_t kReadSize = 16384;
// One TLS record of plaintext: a DATA frame fills one (its header included), and a write
// gathers frames up to about one, so a connection waiting on a slow reader holds one record
// of ours, and none while its streams wait for their windows.
constexpr size_t kTlsRecord = 16384;
constexpr size_t kFrameHead = 9;
// A frame at least this long is written from the library's buffer instead of gathered.
constexpr size_t kDirectFrame = 4096;
// A connection reads at most this much in one reactor turn.
constexpr size_t kReadTurn = 1 << 20;
// A connection yields to the others after this many bytes in one go.
constexpr uint64_t kWriteTurn = uint64_t(8) << 20;
constexpr uint64_t kMaxDiscard = 8 << 20;

bool connection_specific(std::string_view name) {
  return str::iequals(name, "connection") || str::iequals(name, "keep-alive") ||
         str::iequals(name, "transfer-encoding") || str::iequals(name, "upgrade") ||
         str::iequals(name, "proxy-connection");
}

// A response body as a list of pieces: texts and slices of one open file.
struct BodySource {
  struct Piece {
    std::string text;
    uint64_t offset = 0, length = 0;  // file slice when text is empty and length > 0
    bool file = false;
  };
  std::vector<Piece> pieces;
  size_t index = 0;
  uint64_t pos = 0;
  std::shared_ptr<const http::OpenFile> file;  // the slices' file
  uint64_t total() const {
    uint64_t n = 0;
    for (const auto& p : pieces) n += p.file ? p.length : p.text.size();
    return n;
  }
  // Up to `n` bytes into `out`; -1 on a read error.
  ssize_t read(uint8_t* out, size_t n, bool& eof) {
    size_t done = 0;
    while (done < n && index < pieces.size()) {
      auto& p = pieces[index];
      uint64_t len = p.file ? p.length : p.text.size();
      if (pos >= len) {
        ++index;
        pos = 0;
        continue;
      }
      size_t take = size_t(std::min<uint64_t>(n - done, len - pos));
      if (p.file) {
        ssize_t got = ::pread(file->fd, out + done, take, off_t(p.offset + pos));
        if (got <= 0) return -1;
        take = size_t(got);
      } else {
        std::memcpy(out + done, p.text.data() + pos, take);
      }
      pos += take;
      done += take;
    }
    eof = index >= pieces.size() || (index == pieces.size() - 1 && pos >= (pieces.back().file ? pieces.back().length : pieces.back().text.size()));
    return ssize_t(done);
  }
};

// The body of a whole (not streamed) answer: the file's slices or the text. A file that
// cannot be had turns the answer into its error (`status` follows).
std::unique_ptr<BodySource> answer_source(http::Ctx& ctx, int& status) {
  http::Response& res = ctx.res;
  auto src = std::make_unique<BodySource>();
  if (res.file_path.empty()) {
    src->pieces.push_back({std::move(res.body), 0, 0, false});
    return src;
  }
  src->file = http::answer_file(ctx);
  if (!src->file) {
    status = res.status;
    return std::make_unique<BodySource>();
  }
  if (!res.file_parts.empty()) {
    for (auto& p : res.file_parts) {
      src->pieces.push_back({std::move(p.prefix), 0, 0, false});
      src->pieces.push_back({"", p.offset, p.length, true});
    }
    src->pieces.push_back({std::move(res.body), 0, 0, false});
    return src;
  }
  const uint64_t size = src->file->size;
  uint64_t off = std::min(res.file_offset, size);
  uint64_t len = res.file_length ? std::min(*res.file_length, size - off) : size - off;
  src->pieces.push_back({"", off, len, true});
  return src;
}

}  // namespace

class H2Session;

class H2Session : public SessionBase, public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(TlsStream stream, std::shared_ptr<HttpServer::Impl> srv, std::shared_ptr<SslContext> ssl,
            std::string peer_ip, std::string peer_key, uint16_t peer_port, UnfinishedSlot unfinished,
            UnfinishedSlot tls_share)
      : unfinished_(std::move(unfinished)),
        tls_share_(std::move(tls_share)),
        ssl_(std::move(ssl)),
        stream_(std::move(stream)),
        srv_(std::move(srv)),
        timer_(stream_.get_executor()),
        peer_ip_(std::move(peer_ip)),
        peer_key_(std::move(peer_key)),
        peer_port_(peer_port) {}
  ~H2Session() override {
    if (session_) nghttp2_session_del(session_);
    std::lock_guard lk(srv_->mu);
    srv_->sessions.erase(this);
    srv_->cv.notify_all();
  }

  void start(beast::flat_buffer pending);
  void close_if_idle() override {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->go_away_gracefully(); });
  }
  void force_close() override {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  // From a handler's thread: `n` body bytes of stream `id` were read.
  void consumed(int32_t id, size_t n) {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), id, n] {
      self->guard([&] {
        self->unread_ -= std::min(self->unread_, n);
        if (self->closed_ || !self->session_) return;
        nghttp2_session_consume(self->session_, id, n);
        self->flush();
      });
    });
  }
  // Runs one completion handler's work: a throw is logged once with the connection, and
  // only this connection closes.
  template <class F>
  void guard(F&& f) noexcept {
    guarded(f, [this](const char* what) { fault(what); });
  }

 private:
  struct Stream {
    int32_t id = 0;
    std::shared_ptr<http::Ctx> ctx = std::make_shared<http::Ctx>();
    http::BodySpec spec;
    BodyHold hold;
    std::shared_ptr<H2Body> body;  // streamed
    bool running = false;    // the handler has the request
    bool body_in = false;    // the request body ended (END_STREAM came)
    bool refused = false;    // answered (or to be) before its body ended: the rest is dropped
    bool reset_after = false;  // reset once the answer is out, if the body has not ended
    bool closed = false;     // closed by either side
    bool answered = false;   // the answer's last frame is out
    bool reset_sent = false;
    int status = 0;          // the answer's status, once submitted
    uint64_t discarded = 0;  // body bytes dropped after an early answer
    std::unique_ptr<BodySource> out;
    std::shared_ptr<BodyPull> pull;  // a body made while it is sent
    size_t pull_off = 0;             // bytes of pull->piece handed to the library
    bool pulling = false;            // a piece is being made on the pool
    Clock::time_point zero_window_since{};
    UnfinishedSlot slot;     // counted against its address while its body arrives
    BodyPace pace;           // the request body's pace, while it arrives
    bool pacing = false;
    uint64_t body_got = 0;   // request body bytes received
  };

  // nghttp2 callbacks.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* u);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* u);
  bool count_header(int32_t id, size_t bytes);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* u);
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t code, void* u);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* f, void* u);
  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                           nghttp2_data_source* src, void* u);
  static ssize_t read_pulled(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                             nghttp2_data_source* src, void* u);

  void read();
  bool take_input(const uint8_t* p, size_t n);
  bool follow_frames(const uint8_t* p, size_t n);
  void rest_if_idle();
  enum class Wrote { Done, Full, Yield, Failed };
  void flush();
  int send_tls(const uint8_t* p, size_t n);
  Wrote write_out();
  void after_write(Wrote how);
  void close();
  void fault(const char* what) noexcept;
  void tick();
  void check_paces(Clock::time_point now);
  void go_away_gracefully();
  void calm_down(const char* what);
  bool headers_done(Stream& s, bool body_follows);
  bool count_stream(Stream& s);
  void body_complete(Stream& s);
  void answered_early(Stream& s);
  void reset_early(Stream& s);
  void drop_body(Stream& s, const char* why);
  void run(std::shared_ptr<Stream> s);
  void respond(Stream& s);
  void respond_streamed(Stream& s);
  void pull_next(Stream& s);
  void on_pulled(int32_t id, const std::shared_ptr<BodyPull>& b);
  void refuse(Stream& s, int status, std::string_view code_or_text, bool json_error, uint64_t max_bytes = 0,
              std::chrono::seconds retry_after = {});
  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void forget(int32_t id) {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second->closed && !it->second->running) streams_.erase(it);
  }
  // Open streams and closed ones whose handler still runs: forget() drops a stream as
  // soon as it is neither, so every entry counts (no walk per new stream).
  size_t busy_streams() const { return streams_.size(); }

  UnfinishedSlot unfinished_;  // given back once the first request head is in
  UnfinishedSlot tls_share_;   // the connection's place in its address's share, while it lives
  std::shared_ptr<SslContext> ssl_;
  TlsStream stream_;
  std::shared_ptr<HttpServer::Impl> srv_;
  asio::steady_timer timer_;
  std::string peer_ip_;
  std::string peer_key_;  // peer_ip_'s client key (client_key), worked out once per connection
  uint16_t peer_port_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  size_t unread_ = 0;  // body bytes queued in H2Body that no handler has read yet
  std::unique_ptr<uint8_t[]> in_;  // read(): what one SSL_read gives, while the connection is busy
  std::vector<uint8_t> out_;  // flush(): gathered frames, or the record the socket did not take
  size_t out_off_ = 0;        // bytes of out_ written
  TlsStep blocked_ = TlsStep::WantWrite;  // what a write that could not go on waits for
  bool buffers_kept_ = false;  // the TLS library keeps its record buffers (busy)
  std::string names_;             // respond(): lower-cased header names
  std::vector<nghttp2_nv> nva_;   // respond(): the fields being submitted
  bool writing_ = false;
  bool in_recv_ = false;  // inside nghttp2_session_mem_recv
  bool closed_ = false;
  bool going_away_ = false;
  bool fatal_ = false;  // a protocol error or an attack: close once the GOAWAY is out
  Clock::time_point last_active_ = Clock::now();
  // Attack counters (one-second windows).
  Clock::time_point window_start_ = Clock::now();
  int resets_ = 0, control_frames_ = 0;
  // Frame boundaries of the incoming bytes (follow_frames): the library reports no
  // CONTINUATION frame before its block ends, so a header block is measured here.
  size_t preface_left_ = 24;
  uint8_t frame_head_[9] = {};
  size_t frame_head_have_ = 0;
  uint64_t payload_left_ = 0;
  size_t header_block_ = 0;
  int continuations_ = 0;
  int32_t block_stream_ = 0;  // the stream of the header list being decoded
  size_t block_list_ = 0;     // its decoded bytes (32 per field more, as the protocol counts)
  Clock::time_point pace_checked_ = Clock::now();
};

void H2Session::start(beast::flat_buffer pending) {
  {
    std::lock_guard lk(srv_->mu);
    srv_->sessions.emplace(this, std::weak_ptr<SessionBase>(weak_from_this()));
  }
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, on_frame_send);
  nghttp2_session_callbacks_set_data_source_read_length_callback(
      cb, [](nghttp2_session*, uint8_t, int32_t, int32_t conn_window, int32_t stream_window, uint32_t max_frame,
             void*) -> ssize_t {
        return std::min<ssize_t>({conn_window, stream_window, ssize_t(max_frame), ssize_t(kTlsRecord - kFrameHead)});
      });
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_continuations(opt, kMaxContinuations * 2);  // ours trips first, with a log line
  nghttp2_option_set_stream_reset_rate_limit(opt, 4000, 1000);
  nghttp2_option_set_max_settings(opt, 64);
  nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)},
                                 {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(kMaxHeaderList)}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  // Bytes read together with the handshake belong to the session.
  if (pending.size() > 0) {
    auto d = pending.data();
    if (!follow_frames(static_cast<const uint8_t*>(d.data()), d.size())) {
      calm_down("[http2] header block too large (CONTINUATION flood), connection closed");
      return close();
    }
    in_recv_ = true;
    ssize_t r = nghttp2_session_mem_recv(session_, static_cast<const uint8_t*>(d.data()), d.size());
    in_recv_ = false;
    if (r < 0) return close();
  }
  stream_.expires_never();
  tick();
  read();
  flush();
}

// One turn takes what the socket has, record after record (SSL_read on the non-blocking
// socket), up to kReadTurn, and writes what they called for once at the end: a fast upload
// costs one reactor turn per kReadTurn, not per record. The read buffer is given back with
// the record buffers once the connection is idle (rest_if_idle).
void H2Session::read() {
  if (closed_) return;
  if (!in_) in_ = std::make_unique_for_overwrite<uint8_t[]>(kReadSize);
  size_t taken = 0;
  for (;;) {
    size_t n = 0;
    error_code ec;
    const TlsStep st = stream_.try_read(in_.get(), kReadSize, n, ec);
    if (st == TlsStep::Done) {
      last_active_ = Clock::now();
      if (!buffers_kept_) {
        // Busy: the record buffers stay between records rather than being taken again for each.
        stream_.keep_buffers(true);
        buffers_kept_ = true;
      }
      if (!take_input(in_.get(), n)) return;
      taken += n;
      if (taken < kReadTurn) continue;
      flush();
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->guard([&] { self->read(); }); });
      return;
    }
    flush();
    if (st == TlsStep::Failed) return close();  // closed, or broken
    if (closed_) return;
    rest_if_idle();
    // WantWrite: the library has a message of its own to send first and the socket is full.
    stream_.async_wait_for(st, [self = shared_from_this()](error_code e) {
      self->guard([&] {
        if (e || self->closed_) return self->close();
        self->read();
      });
    });
    return;
  }
}

// A connection with no stream and nothing to send gives its read buffer and the TLS
// library's record buffers back.
void H2Session::rest_if_idle() {
  if (!streams_.empty() || writing_ || out_off_ < out_.size()) return;
  in_.reset();
  if (!buffers_kept_) return;
  stream_.keep_buffers(false);
  buffers_kept_ = false;
}

// The library takes the `n` bytes at `p`: false once the connection is to end (what it has to
// send is flushed first).
bool H2Session::take_input(const uint8_t* p, size_t n) {
  if (!follow_frames(p, n)) {
    // Closed as soon as a block passes the cap, before the library buffers any more of it.
    calm_down("[http2] header block too large (CONTINUATION flood), connection closed");
    flush();
    return false;
  }
  in_recv_ = true;
  ssize_t r = nghttp2_session_mem_recv(session_, p, n);
  in_recv_ = false;
  if (r < 0) {
    if (r == NGHTTP2_ERR_FLOODED) srv_->cut_for_conduct(peer_ip_, "[http2] peer flooded the connection, closed");
    // The library has queued its GOAWAY where the protocol calls for one.
    going_away_ = true;
    fatal_ = true;
    flush();
    return false;
  }
  return !closed_;
}

// Follows the frame headers in the incoming bytes and measures each header block as its
// frames arrive: false once a block passes the cap (in encoded bytes, which a decoded
// list of the same cap never needs more of) or its CONTINUATION count.
bool H2Session::follow_frames(const uint8_t* p, size_t n) {
  while (n > 0) {
    if (preface_left_ > 0) {
      size_t k = std::min(n, preface_left_);
      preface_left_ -= k;
      p += k;
      n -= k;
      continue;
    }
    if (payload_left_ > 0) {
      size_t k = size_t(std::min<uint64_t>(n, payload_left_));
      payload_left_ -= k;
      p += k;
      n -= k;
      continue;
    }
    size_t k = std::min(n, sizeof frame_head_ - frame_head_have_);
    std::memcpy(frame_head_ + frame_head_have_, p, k);
    frame_head_have_ += k;
    p += k;
    n -= k;
    if (frame_head_have_ < sizeof frame_head_) break;
    frame_head_have_ = 0;
    payload_left_ = (uint64_t(frame_head_[0]) << 16) | (uint64_t(frame_head_[1]) << 8) | frame_head_[2];
    const uint8_t type = frame_head_[3];
    if (type == NGHTTP2_HEADERS || type == NGHTTP2_PUSH_PROMISE) {
      header_block_ = size_t(payload_left_);
      continuations_ = 0;
    } else if (type == NGHTTP2_CONTINUATION) {
      header_block_ += size_t(payload_left_);
      ++continuations_;
    } else {
      continue;
    }
    if (header_block_ > kMaxHeaderBlock || continuations_ > kMaxContinuations) return false;
  }
  return true;
}

void H2Session::fault(const char* what) noexcept {
  try {
    log::error("connection handler failed, connection closed",
               {{"peer", json::string(peer_ip_)}, {"error", json::string(what)}, {"proto", "HTTP/2.0"}});
  } catch (...) {
  }
  close();
}

// What the library has to send goes out with SSL_write straight to the socket, one record
// per system call and no reactor turn between records: small frames are gathered up to one
// record, a DATA frame of a record's size is written from the library's own buffer. Only a
// full socket makes the connection wait (for writability), holding the one record's bytes
// it did not take and nothing else; every kWriteTurn bytes it yields to the other connections.
// One SSL_write: bytes written (> 0), 0 when the socket is full (blocked_ says for what), -1 on
// an error.
int H2Session::send_tls(const uint8_t* p, size_t n) {
  size_t put = 0;
  error_code ec;
  const TlsStep st = stream_.try_write(p, std::min<size_t>(n, INT_MAX), put, ec);
  if (st == TlsStep::Done) return int(put);
  if (st == TlsStep::Failed) return -1;
  blocked_ = st;
  return 0;
}

void H2Session::flush() {
  // Never from inside nghttp2's own callbacks: the reader flushes once the input is taken.
  if (closed_ || writing_ || !session_ || in_recv_) return;
  after_write(write_out());
}

// Writes held bytes, then what the library has, until nothing is left, the socket is full or
// this turn has written kWriteTurn bytes.
H2Session::Wrote H2Session::write_out() {
  uint64_t turn = 0;
  for (;;) {
    if (out_off_ < out_.size()) {  // held bytes first: a record not taken, or gathered frames
      int w = send_tls(out_.data() + out_off_, out_.size() - out_off_);
      if (w <= 0) return w == 0 ? Wrote::Full : Wrote::Failed;
      out_off_ += size_t(w);
      turn += uint64_t(w);
      continue;
    }
    out_.clear();
    out_off_ = 0;
    if (turn >= kWriteTurn) return Wrote::Yield;
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return Wrote::Failed;
    if (n == 0) return Wrote::Done;
    if (size_t(n) >= kDirectFrame) {
      // Valid until the next mem_send: what the socket does not take now is kept.
      size_t done = 0;
      while (done < size_t(n)) {
        int w = send_tls(data + done, size_t(n) - done);
        if (w <= 0) {
          if (w == 0) out_.assign(data + done, data + n);
          return w == 0 ? Wrote::Full : Wrote::Failed;
        }
        done += size_t(w);
        turn += uint64_t(w);
      }
      continue;
    }
    out_.assign(data, data + n);
    while (out_.size() < kTlsRecord) {
      n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out_.insert(out_.end(), data, data + n);
    }
    if (n < 0) return Wrote::Failed;
  }
}

// A full socket waits for writability, a yield for the next reactor turn; a connection with
// nothing left to send holds no buffer, and ends when neither side wants more.
void H2Session::after_write(Wrote how) {
  auto self = shared_from_this();
  switch (how) {
    case Wrote::Failed:
      return close();
    case Wrote::Full:
      writing_ = true;
      stream_.async_wait_for(blocked_, [self](error_code ec) {
        self->guard([&] {
          self->writing_ = false;
          if (ec) return self->close();
          self->flush();
        });
      });
      return;
    case Wrote::Yield:
      writing_ = true;
      asio::post(stream_.get_executor(), [self] {
        self->guard([&] {
          self->writing_ = false;
          self->flush();
        });
      });
      return;
    case Wrote::Done:
      break;
  }
  std::vector<uint8_t>().swap(out_);  // nothing waits to go out: hold no buffer meanwhile
  out_off_ = 0;
  rest_if_idle();
  if (fatal_ || (going_away_ && busy_streams() == 0) ||
      (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)))
    close();
}

void H2Session::close() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream_.close();
  for (auto& [_, s] : streams_) {
    if (s->body) s->body->abort("client went away");
    if (s->pull) std::exchange(s->pull, nullptr)->drop();
  }
}

// Once a second: idle time-out, zero-window stalls, the attack windows.
void H2Session::tick() {
  if (closed_) return;
  auto now = Clock::now();
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    resets_ = 0;
    control_frames_ = 0;
  }
  if (streams_.empty() && now - last_active_ >= srv_->opts.idle_timeout) {
    go_away_gracefully();
  }
  for (auto& [id, s] : streams_) {
    if (s->body && s->running) s->body->nudge();  // a reader waiting on less than a piece
    if ((!s->out && !s->pull) || s->closed) continue;
    bool blocked = nghttp2_session_get_stream_remote_window_size(session_, id) <= 0 ||
                   nghttp2_session_get_remote_window_size(session_) <= 0;
    if (!blocked) {
      s->zero_window_since = {};
    } else if (s->zero_window_since == Clock::time_point{}) {
      s->zero_window_since = now;
    } else if (now - s->zero_window_since >= srv_->opts.h2_stall_limit) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      s->zero_window_since = {};
      // Counted with the other cuts of the server, one per stream: the first when it
      // happens, then counts.
      srv_->cut_for_conduct(peer_ip_, "[http2] streams stalled on a closed window, reset",
                            [id] { return boost::json::object{{"stream", id}}; });
    }
  }
  check_paces(now);
  flush();
  timer_.expires_after(std::chrono::seconds(1));
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->guard([&] { self->tick(); });
  });
}

void H2Session::go_away_gracefully() {
  if (closed_ || going_away_) return;
  going_away_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  flush();
}

void H2Session::calm_down(const char* what) {
  srv_->cut_for_conduct(peer_ip_, what);
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  going_away_ = true;
  fatal_ = true;
}

int H2Session::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* u) {
  auto& self = *static_cast<H2Session*>(u);
  if ((hd->type == NGHTTP2_SETTINGS || hd->type == NGHTTP2_PING) && !(hd->flags & NGHTTP2_FLAG_ACK)) {
    if (++self.control_frames_ > kMaxControlFramesPerSecond) {
      self.calm_down("[http2] SETTINGS/PING flood, connection closed");
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  return 0;
}

int H2Session::on_begin_headers(nghttp2_session* sess, const nghttp2_frame* f, void* u) {
  auto& self = *static_cast<H2Session*>(u);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>();
  s->id = f->hd.stream_id;
  // Streams whose handlers still run count until they end, reset or not.
  if (self.busy_streams() >= kMaxConcurrentStreams || self.going_away_) {
    s->refused = true;
    s->closed = false;
    nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
  }
  self.streams_[s->id] = std::move(s);
  return 0;
}

int H2Session::on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* u) {
  auto& self = *static_cast<H2Session*>(u);
  if (!self.count_header(f->hd.stream_id, namelen + valuelen)) return NGHTTP2_ERR_CALLBACK_FAILURE;
  Stream* s = self.find(f->hd.stream_id);
  if (!s || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are ignored
  if (s->refused) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
  auto& r = s->ctx->req;
  try {  // nothing may be thrown through the library's frames
    if (n == ":method") r.method = v;
    else if (n == ":path") r.target = v;
    else if (n == ":authority") r.host = v;
    else if (!n.starts_with(":")) {
      r.headers.add(n, v);
      if (n == "host" && r.host.empty()) r.host = v;
    }
  } catch (const std::exception&) {
    self.calm_down("[http2] request header not stored, connection closed");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// The decoded header list of the block in progress, trailers included.
bool H2Session::count_header(int32_t id, size_t bytes) {
  if (id != block_stream_) {
    block_stream_ = id;
    block_list_ = 0;
  }
  block_list_ += bytes + 32;
  if (block_list_ <= kMaxHeaderList) return true;
  calm_down("[http2] decoded header list too large, connection closed");
  return false;
}

int H2Session::on_frame_recv(nghttp2_session* sess, const nghttp2_frame* f, void* u) {
  auto& self = *static_cast<H2Session*>(u);
  if (f->hd.type == NGHTTP2_RST_STREAM && ++self.resets_ > kMaxResetsPerSecond) {
    self.calm_down("[http2] rapid reset: too many streams cancelled, connection closed");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  Stream* s = self.find(f->hd.stream_id);
  if (!s) return 0;
  if (s->refused) {
    // The body of an answered stream ended after all: no reset needed once the answer is out.
    if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      s->body_in = true;
    return 0;
  }
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) s->body_in = true;  // an answer made at once is not early
    if (!self.headers_done(*s, !(f->hd.flags & NGHTTP2_FLAG_END_STREAM))) return 0;
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) self.body_complete(*s);
  } else if (f->hd.type == NGHTTP2_DATA && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    self.body_complete(*s);
  } else if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    self.body_complete(*s);  // the end of a body that came with trailers
  }
  (void)sess;
  return 0;
}

// The header block is in: decide how the body is taken. False when the stream was answered.
bool H2Session::headers_done(Stream& s, bool body_follows) {
  auto& r = s.ctx->req;
  split_target(r.target, r.raw_path, r.raw_query);
  auto decoded = http::path_unescape(r.raw_path);
  if (!decoded || r.method.empty()) {
    refuse(s, 400, "Bad Request", false);
    return false;
  }
  r.path = std::move(*decoded);
  r.peer_ip = peer_ip_;
  r.peer_port = peer_port_;
  r.tls = true;
  r.proto = "HTTP/2.0";
  unfinished_.release();  // a request head is in: the connection itself no longer counts
  if (body_follows && !count_stream(s)) {
    refuse(s, 503, "Service Unavailable", false, 0, srv_->opts.refused_retry_after);
    return false;
  }
  s.spec = http::BodySpec{.limit = srv_->opts.body_limit};
  if (srv_->opts.body_spec_for) s.spec = srv_->opts.body_spec_for(r.method, r.path);
  else if (srv_->opts.body_limit_for) s.spec.limit = srv_->opts.body_limit_for(r.method, r.path);
  std::optional<uint64_t> declared;
  if (auto cl = r.headers.get("content-length")) {
    auto v = str::to_int(*cl);
    if (!v || *v < 0) {
      refuse(s, 400, "Bad Request", false);
      return false;
    }
    declared = uint64_t(*v);
  }
  if (s.spec.mode == http::BodySpec::Mode::Streamed) {
    s.body = std::make_shared<H2Body>(
        [w = weak_from_this(), id = s.id](size_t n) {
          if (auto self = w.lock()) self->consumed(id, n);
        },
        declared, srv_->opts.body_stall_timeout);
    r.body_stream = s.body;
    s.pacing = true;
    s.pace.start(Clock::time_point::max());
    run(streams_[s.id]);
    return true;
  }
  if (declared && *declared > s.spec.limit) {
    if (s.spec.mode == http::BodySpec::Mode::OverflowToHandler) {
      r.body_overflow = true;
      s.refused = true;  // the body is not wanted
      s.reset_after = true;
      run(streams_[s.id]);
      return false;
    }
    refuse(s, 413, "", true, s.spec.limit);
    return false;
  }
  if (declared && !s.hold.take(srv_->budget, *declared)) {
    srv_->server_busy(peer_ip_, "body budget");
    refuse(s, 503, "Service Unavailable", false);
    return false;
  }
  s.pacing = true;
  s.pace.start(s.spec.limit <= http::kDefaultBodyLimit ? Clock::now() + srv_->opts.body_total_timeout
                                                       : Clock::time_point::max());
  return true;
}

// A stream whose body is still to come counts against its client's address like an
// HTTP/1.1 connection reading a body: false (one summarised log line) over the cap.
bool H2Session::count_stream(Stream& s) {
  const auto& o = srv_->opts;
  if (!o.max_unfinished_per_client) return true;
  std::string addr = peer_ip_;
  if (o.is_trusted_proxy && o.client_address && o.is_trusted_proxy(peer_ip_)) addr = o.client_address(s.ctx->req);
  const std::string group = addr == peer_ip_ ? peer_key_ : client_key(addr);
  if (s.slot.take(srv_->unfinished, group, o.max_unfinished_per_client)) return true;
  srv_->refused_connection(addr);
  return false;
}

// Once a second (tick): each body still arriving keeps to its pace (BodyPace), checked every
// third of the rate window; a stream that fails it gets 408 (or, once its handler reads it,
// a failed read) and is reset.
void H2Session::check_paces(Clock::time_point now) {
  const auto step = srv_->opts.body_rate_window / BodyPace::kSteps;
  if (now - pace_checked_ < step) return;
  pace_checked_ = now;
  std::vector<int32_t> cut;
  for (auto& [id, s] : streams_) {
    if (!s->pacing || s->closed || s->refused) continue;
    // A streamed body whose handler has bytes it has not read: the client is held back.
    bool waiting = !s->body || !s->running || s->body->waiting() || s->body->queued() == 0;
    if (s->pace.check(now, waiting, srv_->opts.body_min_bytes) != BodyPace::Verdict::Ok) cut.push_back(id);
  }
  for (int32_t id : cut) {
    Stream* s = find(id);
    if (!s) continue;
    srv_->cut_for_conduct(peer_ip_, "request body too slow, stream reset",
                          [] { return boost::json::object{{"proto", "HTTP/2.0"}}; });
    s->pacing = false;
    if (s->running) {
      if (s->body) s->body->end(std::string(http::kBodyTooSlowText));
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      continue;
    }
    if (s->body) s->body->end(std::string(http::kBodyTooSlowText));
    refuse(*s, 408, "Request Timeout", false);
  }
}

void H2Session::body_complete(Stream& s) {
  s.body_in = true;
  s.pacing = false;
  s.slot.release();
  if (s.body) return s.body->end();
  if (s.running || s.refused) return;
  run(streams_[s.id]);
}

int H2Session::on_data_chunk(nghttp2_session* sess, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
  auto& self = *static_cast<H2Session*>(u);
  Stream* s = self.find(id);
  // Buffered, or dropped after an early answer: the window goes back at once.
  if (!s || s->refused || !s->body) nghttp2_session_consume(sess, id, len);
  if (s && s->refused) {
    s->discarded += len;
    if (s->answered && s->discarded > kMaxDiscard) self.reset_early(*s);
    return 0;
  }
  if (!s) return 0;
  s->pace.add(len);
  if (s->body) {
    try {
      // With half the connection's window spent on unread bytes, every reader takes what
      // it has: readers each waiting for a whole piece must not hold the others' window.
      const bool nudge = self.unread_ + len >= size_t(kConnectionWindow) / 2;
      if (s->body->push(data, len, nudge)) self.unread_ += len;
      else nghttp2_session_consume(sess, id, len);  // a body already ended or aborted
    } catch (const std::exception&) {
      self.calm_down("[http2] request body not stored, connection closed");
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }
  auto& body = s->ctx->req.body;
  if (body.size() + len > s->spec.limit) {
    if (s->spec.mode == http::BodySpec::Mode::OverflowToHandler) {
      body.clear();
      s->ctx->req.body_overflow = true;
      s->refused = true;
      s->reset_after = true;
      self.run(self.streams_[id]);
      return 0;
    }
    self.refuse(*s, 413, "", true, s->spec.limit);
    return 0;
  }
  // A body without a declared length takes budget as it grows.
  if (body.size() + len > s->hold.held() && !s->hold.take(self.srv_->budget, body.size() + len - s->hold.held())) {
    self.srv_->server_busy(self.peer_ip_, "body budget");
    self.refuse(*s, 503, "Service Unavailable", false);
    return 0;
  }
  try {
    body.append(reinterpret_cast<const char*>(data), len);
  } catch (const std::exception&) {
    self.calm_down("[http2] request body not stored, connection closed");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Session::on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* u) {
  auto& self = *static_cast<H2Session*>(u);
  Stream* s = self.find(id);
  if (!s) return 0;
  s->closed = true;
  s->slot.release();
  s->out.reset();
  if (s->pull) std::exchange(s->pull, nullptr)->drop();
  self.drop_body(*s, "client went away");
  self.forget(id);
  return 0;
}

// Answered before the request body ended: the stream leaves its address's count at once,
// and the rest of its body is dropped as it comes, its window given straight back. A 503
// (the server is busy: uploads beyond a share, a full pool) is reset with NO_ERROR as soon
// as the answer is out, so the client stops sending a body nobody takes. Any other early
// answer (413, 400) lets up to kMaxDiscard more come first: curl, for one, reports a reset
// that comes while it still sends as a failure instead of the answer. The connection stays.
int H2Session::on_frame_send(nghttp2_session* sess, const nghttp2_frame* f, void* u) {
  auto& self = *static_cast<H2Session*>(u);
  if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  if (f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* s = self.find(f->hd.stream_id);
  if (!s) return 0;
  s->answered = true;
  if (s->status == 503 || s->discarded > kMaxDiscard) self.reset_early(*s);
  (void)sess;
  return 0;
}

void H2Session::reset_early(Stream& s) {
  if (!s.reset_after || s.body_in || s.reset_sent || s.closed) return;
  s.reset_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
}

// The answer goes out while the body is still to come: the rest of it is not wanted.
void H2Session::answered_early(Stream& s) {
  if (s.body_in) return;
  s.refused = true;
  s.reset_after = true;
  s.slot.release();
}

// A streamed body no handler will read any more: its queued bytes are dropped and their
// window given back to the connection.
void H2Session::drop_body(Stream& s, const char* why) {
  if (!s.body) return;
  size_t n = s.body->abort(why);
  if (n == 0) return;
  unread_ -= std::min(unread_, n);
  if (session_ && !closed_) nghttp2_session_consume(session_, s.id, n);
}

// An answer given by the frame itself; a body still arriving is discarded.
void H2Session::refuse(Stream& s, int status, std::string_view text, bool json_error, uint64_t max_bytes,
                       std::chrono::seconds retry_after) {
  s.refused = true;
  s.hold.release();
  s.slot.release();
  s.ctx->req.body.clear();
  auto& ctx = *s.ctx;
  ctx.res = http::Response{};
  if (json_error) ctx.error(status, "PAYLOAD_TOO_LARGE", "Request body too large", {{"max_bytes", max_bytes}});
  else if (retry_after.count() > 0) busy_answer(ctx, retry_after);
  else ctx.text(status, "text/plain; charset=utf-8", std::string(text));
  s.reset_after = true;
  respond(s);
}

void H2Session::run(std::shared_ptr<Stream> s) {
  s->running = true;
  auto self = shared_from_this();
  auto call = [](HttpServer::Impl& srv, http::Ctx& c) {
    c.broken_log = &srv.broken_log;
    try {
      srv.handler(c);
    } catch (const std::exception& e) {
      log::error("request handler failed", {{"error", json::string(e.what())}});
      if (!c.res.written()) c.status_only(500);
    } catch (...) {
      if (!c.res.written()) c.status_only(500);
    }
  };
  auto finish = [self, s] {
    s->running = false;
    s->hold.release();
    if (s->closed) {
      self->forget(s->id);
      return self->flush();
    }
    self->respond(*s);
  };
  if (!s->body && srv_->opts.run_inline && srv_->opts.run_inline(*s->ctx)) {
    s->ctx->on_io_thread = true;
    call(*srv_, *s->ctx);
    return finish();
  }
  bool posted = srv_->pool.try_post([self, s, call, finish] {
    call(*self->srv_, *s->ctx);
    asio::dispatch(self->stream_.get_executor(), [self, finish] { self->guard(finish); });
  });
  if (!posted) {
    srv_->server_busy(peer_ip_, "workers");
    s->running = false;
    s->ctx->res = http::Response{};
    s->ctx->text(503, "text/plain; charset=utf-8", "Service Unavailable");
    respond(*s);
  }
}

void H2Session::respond(Stream& s) {
  unfinished_.release();  // an answer: no longer a half-open connection (a refused first head)
  s.pacing = false;
  answered_early(s);
  if (!s.running) drop_body(s, "answered");
  auto& res = s.ctx->res;
  if (closed_ || s.closed) return release_source(srv_->pool, std::move(res.source));
  const bool head = s.ctx->req.method == "HEAD";
  int status = res.status ? res.status : 200;
  // A handler asking to take the connection over (WebSocket) cannot on HTTP/2.
  if (res.upgrade) {
    res = http::Response{};
    status = 400;
    res.status = 400;
    res.body = "WebSocket needs HTTP/1.1";
  }
  s.status = status;
  const bool no_body = status < 200 || status == 204 || status == 304;
  // HEAD of a streamed answer: the source goes unread; only a length known up front is told.
  const bool streamed = res.source != nullptr;
  const std::optional<uint64_t> streamed_length = res.source_length;
  if (streamed) {
    if (!no_body && !head) return respond_streamed(s);
    release_source(srv_->pool, std::move(res.source));
  }
  auto src = no_body ? std::make_unique<BodySource>() : answer_source(*s.ctx, status);
  const uint64_t length = src->total();
  // Names lower-cased into one reused buffer; nghttp2 copies the fields when they are submitted.
  const auto& items = res.headers.items();
  names_.clear();
  for (const auto& [k, v] : items) names_ += k;
  for (auto& c : names_)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  const std::string status_text = std::to_string(status),
                    length_text = std::to_string(streamed ? streamed_length.value_or(0) : length);
  nva_.clear();
  auto field = [&](std::string_view k, std::string_view v, uint8_t flags) {
    nva_.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), flags});
  };
  field(":status", status_text, NGHTTP2_NV_FLAG_NONE);
  size_t at = 0;
  for (const auto& [k, v] : items) {
    std::string_view name(names_.data() + at, k.size());
    at += k.size();
    if (connection_specific(name) || name == "content-length") continue;
    // A value new in every answer only churns the HPACK table: each addition evicts an entry
    // and lengthens the encoder's search over same-named entries.
    field(name, v, name == "x-request-id" ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE);
  }
  if (!no_body && (!streamed || streamed_length)) field("content-length", length_text, NGHTTP2_NV_FLAG_NONE);
  nghttp2_data_provider prd{};
  prd.read_callback = read_body;
  const bool with_data = !head && !no_body && length > 0;
  if (with_data) {
    s.out = std::move(src);
    prd.source.ptr = &s;
  }
  nghttp2_submit_response(session_, s.id, nva_.data(), nva_.size(), with_data ? &prd : nullptr);
  flush();
}

ssize_t H2Session::read_body(nghttp2_session* sess, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                             nghttp2_data_source* src, void* u) {
  auto& self = *static_cast<H2Session*>(u);
  auto* s = static_cast<Stream*>(src->ptr);
  if (!s->out) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  bool eof = false;
  ssize_t n = s->out->read(buf, len, eof);
  if (n < 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    s->out.reset();
  }
  (void)self;
  return n;
}

// A body made while it is sent. The first piece is pulled before the header goes out, so
// a source that fails at once still gets a plain 500; a later failure resets the stream.
// The library asks for data as the windows allow; when the piece in hand is used up the
// next is pulled on the pool and the stream is deferred until it arrives.
void H2Session::respond_streamed(Stream& s) {
  auto& res = s.ctx->res;
  if (!s.pull) {
    s.pull = std::make_shared<BodyPull>(std::move(res.source), srv_->pool, res.source_length);
    return pull_next(s);
  }
  s.pull->header_sent = true;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(res.status ? res.status : 200));
  for (const auto& [k, v] : res.headers.items()) {
    if (connection_specific(k) || str::iequals(k, "content-length")) continue;
    fields.emplace_back(str::lower(k), v);
  }
  if (s.pull->length) fields.emplace_back("content-length", std::to_string(*s.pull->length));
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider prd{};
  prd.read_callback = read_pulled;
  prd.source.ptr = &s;
  nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &prd);
  flush();
}

void H2Session::pull_next(Stream& s) {
  s.pulling = true;
  s.pull_off = 0;
  auto self = shared_from_this();
  auto b = s.pull;
  const int32_t id = s.id;
  pull_with_retry(
      b, stream_.get_executor(),
      [self, id, b] {
        asio::dispatch(self->stream_.get_executor(), [self, id, b] { self->guard([&] { self->on_pulled(id, b); }); });
      },
      [self, id, b] {
        b->error = "the worker pool stayed full";
        b->more = false;
        asio::post(self->stream_.get_executor(), [self, id, b] { self->guard([&] { self->on_pulled(id, b); }); });
      },
      Clock::now() + srv_->opts.body_timeout);
}

void H2Session::on_pulled(int32_t id, const std::shared_ptr<BodyPull>& b) {
  Stream* s = find(id);
  if (closed_ || !s || s->closed || s->pull != b) return b->drop();
  s->pulling = false;
  if (!b->error.empty()) {
    s->pull.reset();
    b->drop();
    if (!b->header_sent) {
      log::error("streamed answer failed before its first byte",
                 {{"error", json::string(b->error)}, {"req_id", json::string(s->ctx->request_id)}});
      s->ctx->res = http::Response{};
      s->ctx->status_only(500);
      return respond(*s);
    }
    log::warn("streamed answer failed, stream reset",
              {{"error", json::string(b->error)}, {"req_id", json::string(s->ctx->request_id)}});
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    return flush();
  }
  if (!b->header_sent) return respond_streamed(*s);
  nghttp2_session_resume_data(session_, id);
  flush();
}

ssize_t H2Session::read_pulled(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                               nghttp2_data_source* src, void* u) {
  auto& self = *static_cast<H2Session*>(u);
  auto* s = static_cast<Stream*>(src->ptr);
  if (!s->pull) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (s->pulling) return NGHTTP2_ERR_DEFERRED;
  auto& b = *s->pull;
  size_t n = std::min(len, b.piece.size() - s->pull_off);
  std::memcpy(buf, b.piece.data() + s->pull_off, n);
  s->pull_off += n;
  if (s->pull_off < b.piece.size()) return ssize_t(n);
  if (!b.more) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    std::exchange(s->pull, nullptr)->drop();
    return ssize_t(n);
  }
  if (n > 0) return ssize_t(n);  // asked again once this is framed
  self.pull_next(*s);
  return NGHTTP2_ERR_DEFERRED;
}

void start_h2(TlsStream stream, std::shared_ptr<HttpServer::Impl> srv, std::shared_ptr<SslContext> ssl,
              std::string peer_ip, std::string peer_key, uint16_t peer_port, beast::flat_buffer pending,
              UnfinishedSlot unfinished, UnfinishedSlot tls_share) {
  auto s = std::make_shared<H2Session>(std::move(stream), std::move(srv), std::move(ssl), std::move(peer_ip),
                                       std::move(peer_key), peer_port, std::move(unfinished), std::move(tls_share));
  s->start(std::move(pending));
}

}  // namespace qirova::net
