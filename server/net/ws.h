#pragma once
// The WebSocket transport, Beast-free on this side. The gateway answers GET /ws with
// a WsUpgrade in Response::upgrade; the HTTP server then hands the socket to the
// transport, which completes the handshake (101) and calls on_open with a WsConn.
// Every WsConn callback runs on an I/O thread: keep it short, post real work away.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/context.h"

struct ssl_st;

namespace qirova::net {

struct WsOptions {
  size_t read_limit = 524288;  // per message; larger: close 1009
  std::chrono::milliseconds ping_interval{54000};
  // Moved by pongs and extend_read_deadline(); the time the owner holds a message (nothing,
  // pongs included, is read until resume_read) does not count.
  std::chrono::milliseconds read_deadline{60000};
  // A write (data, ping, close) that moves no byte for this long ends the connection; one
  // that keeps moving, however slowly, does not. A peer seen taking bytes since the start
  // (a slow reader, not one that never read) has three of them.
  std::chrono::milliseconds write_deadline{10000};
  // What one coalesced write takes from the owner's queue at most (a frame larger than
  // this goes alone); the rest waits there, where broadcasts beyond the queue are dropped.
  // While the kernel holds unsent bytes, less: what it has room for under the bound below
  // (one frame at least); once a write has waited a second for the peer, under a smaller
  // bound, until the peer keeps up again.
  size_t write_bytes = 65536;
  // Bytes written but not yet sent that the kernel holds at most (TCP_NOTSENT_LOWAT; 0: no
  // bound), so a slow reader's frames wait in the owner's queue, where answers have their
  // reserve and broadcasts are dropped, not in a send buffer of megabytes.
  size_t kernel_unsent_bytes = 32768;
  // Frames pulled together go out as one text message joined by newlines (the
  // gateway); false: one message per frame (side sockets).
  bool coalesce = true;
};

// How the read side ended.
struct WsEnd {
  bool close_frame = false;  // the peer sent a close frame (code below)
  uint16_t code = 0;         // its code (1005 when it carried none)
  std::string reason;
  std::string error;         // text of the read error
};

using WsFrame = std::shared_ptr<const std::string>;

class WsConn {
 public:
  struct Events {
    // A complete message. The next read starts only after resume_read().
    std::function<void(std::string&& msg)> on_message;
    std::function<void()> on_pong;
    // The read side ended (error, close, time-out); no more messages.
    std::function<void(const WsEnd& end)> on_read_end;
    // The writer takes waiting frames (appending), in order, up to max_bytes of them (at
    // least one); `more`: frames are left for the next pull. false: the queue is closed
    // and empty, so the writer sends a close message and stops.
    std::function<bool(std::vector<WsFrame>& out, size_t max_bytes, bool& more)> pull;
    // The writer stopped (queue closed, write error, or no progress for the deadline).
    std::function<void()> on_write_end;
  };

  virtual ~WsConn() = default;
  // Starts the read loop, the writer and the ping timer.
  virtual void start(Events ev) = 0;
  virtual void resume_read() = 0;
  // Frames are waiting: the writer pulls them (several join into one text message,
  // separated by newlines).
  virtual void wake_writer() = 0;
  virtual void extend_read_deadline() = 0;
  // Writes one text message, then a close frame (code, reason; 1005: empty payload),
  // then closes the socket; each write bounded by the write deadline. Works before
  // start() (handshake refusals) and while the writer writes.
  virtual void close_with(uint16_t code, std::string reason, WsFrame text_first = nullptr) = 0;
  // Closes the socket (after a close frame still being written, if any).
  virtual void close() = 0;
  // Set once the transport itself ended the connection: "read deadline" (no pong or
  // message in time) or "write deadline" (a write that moved no byte for the deadline).
  virtual const char* end_cause() const { return nullptr; }
};

// Wakes the writers of many connections (a fan-out's, after its loop) with one hand-off
// per I/O thread. When the transport has a coalescing window, those writes start once
// it has passed, so frames queued meanwhile leave in the same write.
void WakeWriters(const std::vector<std::shared_ptr<WsConn>>& conns);

class WsTransport;

// A TLS connection handed to the transport after its handshake: the SSL object (one
// reference, taken over; it already reads and writes the socket itself), the plaintext it
// decrypted behind the upgrade request, and what the connection keeps while it lives.
struct WsTls {
  ssl_st* ssl = nullptr;
  std::string pending;
  std::shared_ptr<void> hold;
};

// Placed in Response::upgrade by the gateway's handler.
struct WsUpgrade : http::ConnectionUpgrade {
  std::shared_ptr<WsTransport> transport;
  WsOptions options;
  // Called on an I/O thread once the handshake answer is written.
  std::function<void(std::shared_ptr<WsConn>)> on_open;
};

// Owns the I/O threads of upgraded connections (apart from the HTTP servers, whose
// graceful shutdown does not wait for them).
class WsTransport : public std::enable_shared_from_this<WsTransport> {
 public:
  // io_threads 0: one per CPU the process may use but one, which stays for the work
  // the traffic causes outside the transport (operation handlers, the DB writer).
  // coalesce_window: how long a writer woken through WakeWriters waits before it writes
  // (zero: at once). write_pace: after a write of several frames, how long a connection
  // waits before the next one, so frames that keep coming leave together (zero: at
  // once); a wake_writer call (an answer to that client) does not wait for either.
  static std::shared_ptr<WsTransport> create(size_t io_threads, std::chrono::microseconds coalesce_window = {},
                                             std::chrono::microseconds write_pace = {});
  virtual ~WsTransport() = default;
  virtual size_t io_threads() const = 0;
  // Closes every connection and joins the threads (bounded).
  virtual void stop() = 0;
  // Takes over a connected socket (file descriptor) whose request is `req`, plain or (tls.ssl
  // set) TLS: completes the WebSocket handshake and calls up->on_open. On a bad handshake it
  // answers with an error status and closes.
  virtual void adopt(int fd, const http::Request& req, std::shared_ptr<WsUpgrade> up, WsTls tls = {}) = 0;
  virtual size_t live_connections() const = 0;
};

}  // namespace qirova::net
