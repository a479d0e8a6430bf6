#pragma once
// A small blocking WebSocket client for tests and the load tool (RFC 6455 over a
// plain socket, no Beast): handshake, masked frames, automatic pong, close.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "testutil/wait.h"

namespace qirova::testutil {

struct WsOptions {
  std::string host = "127.0.0.1";
  std::optional<std::string> origin{};  // Origin header, when set
  std::vector<std::pair<std::string, std::string>> headers{};
  bool auto_pong = true;  // answer pings while reading
  std::chrono::milliseconds timeout{kPatience};  // the handshake and read(); only catches a hang
  bool tls = false;  // wss: TLS first (the server's certificate is not checked)
  // The segment size the client announces (TCP_MAXSEG before connect; 0: the link's, 64 KiB
  // on loopback): a real link's, for a slow reader.
  int mss = 0;
  // The socket's receive buffer (SO_RCVBUF before connect, so the window it announces from
  // the start fits it; 0: the system's).
  int rcvbuf = 0;
  // The loopback address the client connects from (127.x.y.z; empty: the system's choice).
  std::string from{};
};

struct WsMessage {
  enum Kind { Text, Binary, Close, Ping, Pong } kind = Text;
  std::string data;     // payload (text, binary, ping/pong)
  int close_code = 0;   // Close: 1005 when the frame carried none
  std::string close_reason;
};

class WsClient {
 public:
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Sends one text / binary message (masked).
  Status send_text(std::string_view text);
  Status send_binary(std::string_view data);
  Status send_ping(std::string_view data = {});
  Status send_close(int code = 1000, std::string_view reason = {});
  // Raw frame with any opcode (fin set).
  Status send_frame(int opcode, std::string_view payload, bool fin = true);

  // The next message (data or close; pings are answered and skipped unless
  // auto_pong is off, then returned). Error "timeout" when none arrives in time,
  // "eof" when the connection ended without a close frame.
  Result<WsMessage> read(std::chrono::milliseconds timeout);
  Result<WsMessage> read() { return read(opt_.timeout); }
  // Reads until a text message and splits it at newlines into frames.
  Result<std::vector<std::string>> read_frames(std::chrono::milliseconds timeout);
  // Waits for the close frame (skipping data); its code, or an error.
  Result<WsMessage> wait_close(std::chrono::milliseconds timeout);
  // True while the socket has not seen the peer close or EOF (checks without waiting).
  bool open();
  // Takes at most max_bytes more from the socket into the buffer without waiting or
  // parsing (a client on a slow link); read() parses them later. The bytes taken, 0 when
  // none were there, an error once the connection has ended.
  Result<size_t> pull(size_t max_bytes);
  // The bytes taken and not parsed yet.
  std::string_view buffered() const { return std::string_view(buf_).substr(pos_); }

  int fd() const { return fd_; }
  void close_socket();

 private:
  friend struct WsConnectResult;
  friend Result<struct WsConnectResult> ws_connect(int, std::string_view, const WsOptions&);
  WsClient(int fd, WsOptions o, std::string leftover) : fd_(fd), opt_(std::move(o)), buf_(std::move(leftover)) {}
  Status write_all(std::string_view bytes);
  Result<bool> fill(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  void* ssl_ = nullptr;  // SSL, over fd_ when opt_.tls
  WsOptions opt_;
  std::string buf_;
  size_t pos_ = 0;  // bytes of buf_ already parsed by read()
  bool eof_ = false;
};

struct WsConnectResult {
  int status = 0;  // 101 when upgraded
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body;  // the refusal's body
  std::unique_ptr<WsClient> client;  // set when upgraded
};

// Connects to host:port, sends GET path (with its query) as a WebSocket handshake.
Result<WsConnectResult> ws_connect(int port, std::string_view path, const WsOptions& opt = {});

// A gateway session of the token's user, read past HELLO and READY; null (with a
// gtest failure recorded) when the upgrade or READY does not come.
std::unique_ptr<WsClient> ws_ready_session(int port, const std::string& token);

}  // namespace qirova::testutil
