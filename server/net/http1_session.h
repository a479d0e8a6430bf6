#pragma once
// Inside server/net only: one HTTP/1.1 connection, plain or TLS, on the one connection type
// (net/tls_socket.h; plain connections on its plain mode).
//
// The member functions live in separate files, so that no single file instantiates every
// Beast operation:
//   http1_read.cpp     where a connection starts, request header and body reading, handing to the handler
//   http1_write.cpp    the answer (string body, or the hand-over of an upgrade), keep-alive or close
//   http1_write_file.cpp   a file answer (whole, or one byte range): sendfile, or pooled pieces on TLS
//   http1_write_parts.cpp  several byte ranges of a file (multipart)
//   http1_write_stream.cpp a body made while it is sent
//   http1_send.ipp     sending one answer message of any body type (member templates)
//   http1_tls.cpp      TLS only: handshake, ALPN, hand-over to HTTP/2 or the WebSocket transport
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_failure.h"
#include "http/context.h"
#include "net/body_pull.h"
#include "net/server_internal.h"
#include "net/ws.h"

namespace qirova::net {

namespace bhttp = boost::beast::http;

inline bool broken_connection(const error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
}

inline constexpr std::string_view k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr std::string_view k408 =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Content-Length: 15\r\n\r\nRequest Timeout";
// One socket read of a streamed body.
inline constexpr size_t kStreamReadSize = 256 * 1024;

// A streamed request body, read from a worker thread. The connection's thread parses the
// next piece (up to kStreamReadSize) into one buffer while the worker takes the piece before
// it from the other, so receiving and what the worker does with the bytes (a file write)
// overlap; a body holds two pieces at most. The worker waits only when no piece is ready,
// away from the pool when that takes more than a moment (the buffers outlive a wait that
// gives up).
class StreamedBody : public http::BodyStream, public std::enable_shared_from_this<StreamedBody> {
 public:
  StreamedBody(std::shared_ptr<SessionBase> s, std::optional<uint64_t> len, std::chrono::milliseconds wait_limit)
      : session_(std::move(s)), len_(len), wait_limit_(wait_limit) {}
  Result<size_t> read(char* out, size_t n) override;
  std::optional<uint64_t> content_length() const override { return len_; }
  bool finished() const override { return done_.load(); }

  // On the connection's thread, while it fills: where the piece goes.
  char* fill_data() { return back_.data(); }
  size_t fill_size() const { return back_.size(); }
  // On the connection's thread: the fill ended with `got` bytes (or an error text).
  void complete(size_t got, bool done, std::string err) {
    std::lock_guard lk(mu_);
    back_len_ = got;
    back_ready_ = true;
    filling_ = false;
    if (done) end_ = true;
    back_err_ = std::move(err);
    cv_.notify_all();
  }

 private:
  void start_fill(std::unique_lock<std::mutex>& lk);
  std::shared_ptr<SessionBase> session_;
  std::optional<uint64_t> len_;
  std::chrono::milliseconds wait_limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  // front_ is the worker's alone; back_ is the connection's while filling_, then waits
  // (back_ready_) until the worker swaps it in.
  std::vector<char> front_, back_;
  size_t front_len_ = 0, front_off_ = 0, back_len_ = 0;
  bool filling_ = false;
  bool back_ready_ = false;
  bool end_ = false;  // the connection has parsed the body's last byte
  bool broken_ = false;
  std::string err_, back_err_;
  std::atomic<bool> done_{false};
};

struct FileOut;  // a file answer in flight (http1_write_file.cpp)

// One connection: plain, or TLS (ssl set) from its handshake on.
class Session : public SessionBase, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, std::shared_ptr<HttpServer::Impl> srv, std::shared_ptr<SslContext> ssl,
          HandshakeSlot handshake = {});
  ~Session() override;

  void start();
  // Shutdown: a connection between requests is closed; a busy one finishes first.
  void close_if_idle() override;
  void force_close() override;
  // From a worker thread: parse the next body bytes into b->buf (StreamedBody::read).
  void request_body_bytes(std::shared_ptr<StreamedBody> b) override;

 private:
  // The stream's own socket, deadlines and close.
  TlsStream& tcp_() { return stream_; }

  // http1_read.cpp
  // Runs one completion handler's work: whatever it throws is logged once with the
  // connection, and only this connection closes.
  template <class F>
  void guard(F&& f) noexcept {
    guarded(f, [this](const char* what) { fault(what); });
  }
  void fault(const char* what) noexcept;
  bool count_unfinished(const std::string& addr, const std::string& group);
  bool begin_refusal();
  bool take_tls_share();
  std::chrono::milliseconds head_wait() const;
  void reply_busy();
  void close();
  void linger_close();
  void drain(uint64_t total);
  void wait_request(bool first);
  void arm_idle_timer();
  void keep_buffers(bool keep);
  void client_left(const error_code& ec, std::string_view method, std::string_view target);
  void read_header(bool first);
  void parse_header();
  void on_header(error_code ec);
  bool count_forwarded();
  std::string forwarded_client();
  void reserve_body(uint64_t n);
  void continue_body();
  void read_body();
  void body_failed(error_code ec);
  void body_too_large();
  void start_stream();
  void pace_begin();
  void pace_wait(uint64_t gen);
  void pace_cut(BodyPace::Verdict v);
  void reply_too_large();
  void reply_error(int status, std::string_view text);
  void refuse(std::shared_ptr<http::Ctx> ctx);
  template <class Body>
  bool fill_request(const bhttp::request<Body>& m, http::Request& r);
  void dispatch_request();
  void run_request(std::shared_ptr<http::Ctx> ctx);
  void stream_read(std::shared_ptr<StreamedBody> b);
  void await_body_bytes(std::shared_ptr<StreamedBody> b);

  // http1_write.cpp
  void write(std::shared_ptr<http::Ctx> ctx);
  static bool plain_fields(const http::Response& r);
  void send_plain(std::shared_ptr<http::Ctx> ctx, bool keep, bool no_body);
  // http1_write_file.cpp
  void write_file(std::shared_ptr<http::Ctx> ctx, bool keep);
  void file_head(const http::Response& src, bool keep, uint64_t size, std::string& out);
  void file_pump(const std::shared_ptr<FileOut>& f);
  void file_wait(std::shared_ptr<FileOut> f);
  void file_piece(std::shared_ptr<FileOut> f);
  void file_busy(const std::shared_ptr<FileOut>& f, std::chrono::seconds retry_after);
  void file_body(std::shared_ptr<FileOut> f);
  void file_buffered(std::shared_ptr<FileOut> f);
  void file_watch(const std::shared_ptr<FileOut>& f);
  void file_short(const std::shared_ptr<FileOut>& f, int err);
  void file_end(const std::shared_ptr<FileOut>& f, const error_code& ec);
  // http1_write_parts.cpp
  void write_parts(std::shared_ptr<http::Ctx> ctx, bool keep);
  // http1_write_stream.cpp
  void stream_answer(std::shared_ptr<http::Ctx> ctx, bool keep);
  void pull_piece(std::shared_ptr<BodyPull> b, std::shared_ptr<http::Ctx> ctx, bool keep);
  void on_piece(std::shared_ptr<BodyPull> b, std::shared_ptr<http::Ctx> ctx, bool keep);
  void write_piece(std::shared_ptr<BodyPull> b, std::shared_ptr<http::Ctx> ctx, bool keep);
  void end_stream(std::shared_ptr<BodyPull> b, std::shared_ptr<http::Ctx> ctx, bool keep);
  void stream_broke(const std::shared_ptr<BodyPull>& b, const error_code& ec);
  // http1_send.ipp (after_write and tls_goodbye in http1_write.cpp)
  template <class Body>
  void fill(bhttp::response<Body>& res, const http::Response& src, bool keep);
  template <class Msg>
  void send_sized(std::shared_ptr<Msg> res, uint64_t size, bool keep, std::shared_ptr<http::Ctx> ctx);
  template <class Msg>
  void send(std::shared_ptr<Msg> res, bool keep, std::shared_ptr<http::Ctx> ctx);
  void after_write(const error_code& ec, bool keep, const http::Ctx& ctx);
  void tls_goodbye();

  // http1_tls.cpp
  void handshake();
  bool alpn_is(std::string_view proto);
  bool chose_h2();
  void to_h2();
  void hand_tls(std::shared_ptr<WsUpgrade> up, const http::Request& req);

  std::shared_ptr<SslContext> ssl_;  // TLS: kept for the stream's lifetime
  const bool tls_;
  TlsStream stream_;
  // Reads and writes go through io_, so Beast's composed operations are compiled once
  // (the handshake, ALPN and the hand-overs use stream_ itself).
  AnyStreamOf<TlsStream> io_{stream_};
  beast::flat_buffer buf_;
  std::string head_buf_;  // the head of the answer in flight (send_plain)
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<asio::steady_timer> timer_;
  // The keep-alive wait's time-out. Armed once and moved forward lazily: on firing it
  // looks at idle_deadline_, so a request costs no timer operation.
  std::optional<asio::steady_timer> idle_timer_;
  std::chrono::steady_clock::time_point idle_deadline_;
  bool idle_armed_ = false;
  // TLS: the record buffers are kept (keep_buffers) from a request's first byte until the
  // connection has been idle up to buffers_idle_at_.
  bool buffers_kept_ = false;
  std::chrono::steady_clock::time_point buffers_idle_at_;
  BodyHold hold_;  // this request's share of the body budget
  std::shared_ptr<BodyPull> out_pull_;  // the streamed answer being written
  uint64_t body_limit_ = 0;
  std::chrono::steady_clock::time_point budget_deadline_;
  std::shared_ptr<HttpServer::Impl> srv_;
  std::string peer_ip_;  // the connection's peer, looked up once
  std::string peer_key_;  // what the per-address shares count it as (client_key), worked out once
  uint16_t peer_port_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  bool idle_ = true;
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> sparser_;  // a streamed body
  http::BodySpec::Mode body_mode_ = http::BodySpec::Mode::Buffered;
  bool closed_ = false;
  bool moved_ = false;          // the stream went to an HTTP/2 session
  std::atomic<bool> gone_{false};  // closed_, readable from the worker threads
  bool linger_ = false;         // answered before the client finished sending
  bool linger_after_read_ = false;  // lingering waits for the body read in flight
  bool body_pending_ = false;   // the request's body has not been read to its end
  bool overflow_ = false;       // past the limit, handed to the handler without its body
  bool continue_owed_ = false;  // "Expect: 100-continue" not answered yet (streamed body)
  bool continue_busy_ = false;  // that answer is being written
  // The pace of the body being read (BodyPace): its timer runs while pace_on_.
  BodyPace pace_;
  std::optional<asio::steady_timer> pace_timer_;
  uint64_t pace_gen_ = 0;
  bool pace_on_ = false;
  bool pace_cut_ = false;    // cut for its pace: the 408 is going out, nothing else is written
  bool body_wait_ = false;   // a read for body bytes is pending
  UnfinishedSlot unfinished_;  // held while a request's head or body is being read
  bool counted_ = false;       // the per-address cap was applied to the request being read
  bool via_proxy_ = false;     // the peer is a trusted proxy: counted by the forwarded address
  bool refused_ = false;       // over the per-address cap: its head is read, then 503
  RefusalHold refusing_;
  UnfinishedSlot tls_share_;   // TLS: the connection's place in its address's share
  HandshakeSlot handshaking_;  // TLS: its place among the handshakes in progress, until it ends
};

}  // namespace qirova::net
