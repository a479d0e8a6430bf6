// A gateway frame a client writes in the same write as its upgrade request reaches the
// session over ws:// as over wss://: the connection hands on what it read behind the
// request, whichever way it is carried.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testutil/accounts.h"
#include "testutil/h2_client.h"
#include "testutil/raw_socket.h"
#include "testutil/test_server.h"

using namespace qirova;

namespace {

// A client's masked text frame.
std::string client_frame(std::string_view text) {
  std::string f(1, char(0x81));
  if (text.size() < 126) {
    f += char(0x80 | text.size());
  } else {
    f += char(0x80 | 126);
    f += char((text.size() >> 8) & 0xff);
    f += char(text.size() & 0xff);
  }
  const char mask[4] = {0x5a, 0x21, 0x7e, 0x03};
  f.append(mask, 4);
  for (size_t i = 0; i < text.size(); ++i) f += char(text[i] ^ mask[i % 4]);
  return f;
}

// One byte stream to the server: plain or TLS.
struct Wire {
  std::function<bool(std::string_view)> send;
  std::function<long(char*, size_t)> recv;  // <= 0: closed or failed
};

// Writes the upgrade and a PING in one write, then reads frames until a PONG; true when
// one came before the connection ended.
bool ping_in_upgrade_answered(Wire& w, const std::string& token) {
  const std::string req = "GET /ws?token=" + token +
                          "&p=B3 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!w.send(req + client_frame(R"({"v":1,"op":"PING","d":{}})"))) return false;
  std::string in;
  char buf[16384];
  auto fill = [&](size_t n) {
    while (in.size() < n) {
      long k = w.recv(buf, sizeof buf);
      if (k <= 0) return false;
      in.append(buf, size_t(k));
    }
    return true;
  };
  while (in.find("\r\n\r\n") == std::string::npos)
    if (!fill(in.size() + 1)) return false;
  EXPECT_TRUE(in.starts_with("HTTP/1.1 101")) << in.substr(0, 200);
  in.erase(0, in.find("\r\n\r\n") + 4);
  // Frames until the PONG (HELLO and READY come first); a reader that waits too long fails
  // on the socket's own time-out.
  for (int frames = 0; frames < 50; ++frames) {
    if (!fill(2)) return false;
    size_t len = uint8_t(in[1]) & 0x7f, off = 2;
    if (len == 126 || len == 127) {
      const size_t k = len == 126 ? 2 : 8;
      if (!fill(2 + k)) return false;
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | uint8_t(in[2 + i]);
      off += k;
    }
    if (!fill(off + len)) return false;
    const std::string payload = in.substr(off, len);
    in.erase(0, off + len);
    if (payload.find("\"op\":\"PONG\"") != std::string::npos) return true;
  }
  return false;
}

TEST(GatewayEarlyFrame, PingInTheUpgradesWriteIsAnsweredOverWsAndWss) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto started = testutil::TestServer::start({.tls = tls});
    ASSERT_TRUE(started) << started.error().message;
    auto& srv = **started;
    auto who = testutil::sign_up(srv, "early", "10.3.0.1");
    ASSERT_FALSE(who.token.empty());
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      if (!tls) {
        const int fd = testutil::dial(srv.port());
        ASSERT_GE(fd, 0);
        Wire w{[fd](std::string_view b) { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == long(b.size()); },
               [fd](char* p, size_t n) { return long(::recv(fd, p, n, 0)); }};
        EXPECT_TRUE(ping_in_upgrade_answered(w, who.token));
        ::close(fd);
        continue;
      }
      testutil::TlsSocket t;
      ASSERT_TRUE(t.open(srv.port(), "http/1.1"));
      auto* ssl = static_cast<SSL*>(t.ssl());
      Wire w{[ssl](std::string_view b) { return SSL_write(ssl, b.data(), int(b.size())) == int(b.size()); },
             [ssl](char* p, size_t n) { return long(SSL_read(ssl, p, int(n))); }};
      EXPECT_TRUE(ping_in_upgrade_answered(w, who.token));
    }
  }
}

}  // namespace
