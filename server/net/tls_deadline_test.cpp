// The deadlines of a TLS connection: a peer that never completes its handshake, a request
// head that stops coming and a request body that stalls are each cut at their own time-out,
// and a kept-alive connection keeps its deadlines request after request. The waits here
// only catch hangs (the client's socket gives up after 30 s); nothing asserts a duration.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pool.h"
#include "net/server.h"
#include "testutil/fake_https.h"
#include "testutil/h2_client.h"

using namespace qirova;
using namespace std::chrono_literals;

namespace {

struct Running {
  WorkerPool pool{4, 64};
  std::unique_ptr<net::HttpServer> server;
  int port = 0;
  std::mutex mu;
  std::vector<std::string> failures;  // what the streamed body's reads reported

  explicit Running(net::ServerOptions o, std::chrono::milliseconds handshake) {
    static testutil::SelfSignedCert cert;
    o.address = "127.0.0.1:0";
    net::TlsOptions to;
    to.alpn = {"http/1.1"};
    to.handshake_timeout = handshake;
    o.tls = *net::TlsContext::create(cert.chain, cert.key, to);
    o.body_spec_for = [](std::string_view, std::string_view path) {
      if (path == "/stream") return http::BodySpec{.limit = 0, .mode = http::BodySpec::Mode::Streamed};
      return http::BodySpec{.limit = 1 << 20};
    };
    server = std::make_unique<net::HttpServer>(o, [this](http::Ctx& c) { handle(c); }, pool);
    EXPECT_TRUE(server->listen());
    server->start();
    auto a = server->bound_address();
    port = std::stoi(a.substr(a.rfind(':') + 1));
  }
  ~Running() { (void)server->shutdown(std::chrono::steady_clock::now() + 5s); }

  void handle(http::Ctx& c) {
    if (!c.req.body_stream) return c.text(200, "text/plain", "path " + c.req.path);
    char buf[4096];
    for (;;) {
      auto n = c.req.body_stream->read(buf, sizeof buf);
      if (!n) {
        std::lock_guard lk(mu);
        failures.push_back(n.error().message);
        return c.text(400, "text/plain", "failed");
      }
      if (*n == 0) return c.text(200, "text/plain", "whole");
    }
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return failures;
  }
};

// True once the server has closed the connection; false when the client's socket gave up
// waiting (30 s: the server never closed it) or plaintext came.
bool server_closes(SSL* s) {
  char buf[256];
  errno = 0;
  int n = SSL_read(s, buf, sizeof buf);
  if (n > 0) return false;
  return errno != EAGAIN && errno != EWOULDBLOCK;
}

// One answer off a kept-alive connection (head and Content-Length bytes), "" on a close.
std::string read_answer(SSL* s) {
  std::string in;
  char buf[4096];
  for (;;) {
    if (auto end = in.find("\r\n\r\n"); end != std::string::npos) {
      auto cl = in.find("Content-Length: ");
      size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(in.substr(cl + 16));
      if (in.size() >= end + 4 + len) return in;
    }
    int n = SSL_read(s, buf, sizeof buf);
    if (n <= 0) return "";
    in.append(buf, size_t(n));
  }
}

bool put(SSL* s, std::string_view w) { return SSL_write(s, w.data(), int(w.size())) == int(w.size()); }

class TlsDeadline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(TlsDeadline, SilentPeerIsDroppedAtTheHandshakeTimeOut) {
  Running r({}, 300ms);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(r.port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Half a record header, then nothing: the handshake waits for the rest until its deadline.
  ASSERT_EQ(::write(fd, "\x16\x03", 2), 2);
  char c;
  errno = 0;
  ssize_t n = ::read(fd, &c, 1);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "n=" << n << " errno=" << errno;
  ::close(fd);
}

// A head that stops coming is dropped at the header time-out: on the first request, and on
// a later one of a kept-alive connection whose earlier requests (one with its head split
// over two records and a pause) were answered.
TEST_F(TlsDeadline, UnfinishedHeadIsDroppedFirstOrLater) {
  net::ServerOptions o;
  o.header_timeout = 2s;  // from the accept: a busy machine still writes a whole request in it
  o.idle_timeout = 30s;
  Running r(o, 10s);
  for (bool later : {false, true}) {
    SCOPED_TRACE(later ? "a later request" : "the first request");
    testutil::TlsSocket t;
    ASSERT_TRUE(t.open(r.port, "http/1.1"));
    auto* s = static_cast<SSL*>(t.ssl());
    if (later) {
      ASSERT_TRUE(put(s, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_TRUE(read_answer(s).ends_with("path /a"));
      ASSERT_TRUE(put(s, "GET /b HTTP/1.1\r\nHo"));
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(put(s, "st: x\r\n\r\n"));
      EXPECT_TRUE(read_answer(s).ends_with("path /b"));
    }
    ASSERT_TRUE(put(s, "GET /c HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(server_closes(s));
  }
}

// A streamed body that stops coming fails the handler's read as stalled (not as a client
// that left), and the connection is dropped.
TEST_F(TlsDeadline, StalledBodyFailsItsReadAsStalled) {
  net::ServerOptions o;
  o.body_stall_timeout = 300ms;
  Running r(o, 10s);
  testutil::TlsSocket t;
  ASSERT_TRUE(t.open(r.port, "http/1.1"));
  auto* s = static_cast<SSL*>(t.ssl());
  ASSERT_TRUE(put(s, "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly this"));
  EXPECT_TRUE(server_closes(s));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (r.seen().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(r.seen().size(), 1u);
  EXPECT_EQ(r.seen()[0], "request body stalled");
}

}  // namespace
