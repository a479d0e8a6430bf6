// A streamed request body over TLS (HTTP/1.1) arrives byte for byte, whatever the sizes of
// the client's TLS records and wherever they cut the framing: records of one byte, records
// that span the server's pieces, chunk-size lines split across records, the next request
// behind the body in the same record, and a client that leaves halfway. A connection that
// closes after its answer says so with the TLS close alert. The handshake, head and body
// deadlines hold on the TLS connection.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "common/pool.h"
#include "net/loopback_test.h"
#include "net/server.h"
#include "testutil/fake_https.h"
#include "testutil/h2_client.h"

using namespace qirova;
namespace loopback = qirova::net::loopback;
using namespace std::chrono_literals;

namespace {

char byte_at(uint64_t i) { return char(i * 131 + i / 977 + 7); }

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = byte_at(i);
  return s;
}

struct Running {
  WorkerPool pool{4, 64};
  std::unique_ptr<net::HttpServer> server;
  int port = 0;
  std::mutex mu;
  std::vector<std::string> failures;  // what the handler's reads reported

  explicit Running(net::ServerOptions o = {}, std::chrono::milliseconds handshake = 10s) {
    static testutil::SelfSignedCert cert;
    o.address = "127.0.0.1:0";
    net::TlsOptions to;
    to.alpn = {"http/1.1"};
    to.handshake_timeout = handshake;
    o.tls = *net::TlsContext::create(cert.chain, cert.key, to);
    o.body_spec_for = [](std::string_view, std::string_view path) {
      if (path == "/stream" || path == "/early")
        return http::BodySpec{.limit = 0, .mode = http::BodySpec::Mode::Streamed};
      return http::BodySpec{.limit = 1 << 20};
    };
    server = std::make_unique<net::HttpServer>(o, [this](http::Ctx& c) { handle(c); }, pool);
    EXPECT_TRUE(server->listen());
    server->start();
    auto a = server->bound_address();
    port = std::stoi(a.substr(a.rfind(':') + 1));
  }
  ~Running() { (void)server->shutdown(std::chrono::steady_clock::now() + 5s); }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return failures;
  }

  // Reads the body in reads of alternating sizes and answers how many bytes came and
  // whether each was the pattern's.
  void handle(http::Ctx& c) {
    if (!c.req.body_stream) return c.text(200, "text/plain", "plain:" + c.req.path);
    std::vector<char> buf(100000);
    if (c.req.path == "/early") {  // answers after a few bytes, the rest still coming
      auto n = c.req.body_stream->read(buf.data(), 7);
      return c.text(200, "text/plain", n && *n > 0 && buf[0] == byte_at(0) ? "early answer" : "early failed");
    }
    uint64_t got = 0;
    bool same = true;
    for (size_t k = 0;; ++k) {
      size_t want = k % 2 ? buf.size() : 7;
      auto n = c.req.body_stream->read(buf.data(), want);
      if (!n) {
        std::lock_guard lk(mu);
        failures.push_back(n.error().message);
        return c.text(400, "text/plain", "failed");
      }
      if (*n == 0) break;
      for (size_t i = 0; i < *n; ++i) same = same && buf[i] == byte_at(got + i);
      got += *n;
    }
    c.text(200, "text/plain", "got " + std::to_string(got) + (same ? " intact" : " damaged"));
  }
};

// Sends `wire` in TLS records whose sizes cycle through `records`.
bool send_in_records(SSL* s, std::string_view wire, const std::vector<size_t>& records) {
  for (size_t at = 0, k = 0; at < wire.size(); ++k) {
    size_t n = std::min(records[k % records.size()], wire.size() - at);
    if (SSL_write(s, wire.data() + at, int(n)) != int(n)) return false;
    at += n;
  }
  return true;
}

class TlsBody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(TlsBody, ArrivesWholeWhateverTheRecordsAndFraming) {
  Running r;
  const std::string body = pattern((1 << 20) + 12345);  // several pieces and a part
  struct Case {
    const char* name;
    bool chunked;
    std::vector<size_t> records;  // the client's record sizes, cycled
    std::vector<size_t> chunks;   // chunk sizes, cycled (chunked only)
  };
  const std::vector<Case> cases = {
      {"full records", false, {16384}, {}},
      {"odd records across pieces", false, {1, 16383, 777, 5000, 16384, 3}, {}},
      {"one-byte records for a while", false, {1, 1, 1, 2, 16384, 16384, 16384}, {}},
      {"chunked, size lines cut by records", true, {5, 16384, 2, 9999, 1, 4097}, {1000, 70000, 1, 262144, 3}},
      {"chunked, records of one size", true, {16384}, {65536, 7, 300000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TlsSocket t;
    ASSERT_TRUE(t.open(r.port, "http/1.1"));
    auto* s = static_cast<SSL*>(t.ssl());
    std::string head = "POST /stream HTTP/1.1\r\nHost: x\r\n";
    std::string wire_body = c.chunked ? loopback::chunked(body, c.chunks) : body;
    head += c.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The next request follows the body at once, in the body's last record.
    std::string wire = head + "\r\n" + wire_body + "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(send_in_records(s, wire, c.records));
    std::string out = loopback::tls_read_to_end(s);
    EXPECT_NE(out.find("got " + std::to_string(body.size()) + " intact"), std::string::npos) << out.substr(0, 300);
    EXPECT_NE(out.find("plain:/after"), std::string::npos) << out.substr(0, 300);
    // The last answer (Connection: close) ended with the TLS close alert, not the TCP end alone.
    EXPECT_TRUE(SSL_get_shutdown(s) & SSL_RECEIVED_SHUTDOWN);
  }
  std::lock_guard lk(r.mu);
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
}

TEST_F(TlsBody, ContinueAndAnEarlyAnswer) {
  Running r;
  const std::string body = pattern(600000);
  {
    SCOPED_TRACE("100-continue");
    testutil::TlsSocket t;
    ASSERT_TRUE(t.open(r.port, "http/1.1"));
    auto* s = static_cast<SSL*>(t.ssl());
    std::string head = "POST /stream HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_TRUE(send_in_records(s, head, {16384}));
    char buf[256];
    int n = SSL_read(s, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string_view(buf, size_t(n)).starts_with("HTTP/1.1 100 Continue"));
    ASSERT_TRUE(send_in_records(s, body, {9000, 16384}));
    std::string out = loopback::tls_read_to_end(s);
    EXPECT_NE(out.find("got " + std::to_string(body.size()) + " intact"), std::string::npos) << out.substr(0, 300);
  }
  {
    SCOPED_TRACE("answered before the body ended");
    testutil::TlsSocket t;
    ASSERT_TRUE(t.open(r.port, "http/1.1"));
    auto* s = static_cast<SSL*>(t.ssl());
    std::string wire = "POST /early HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_TRUE(send_in_records(s, wire, {16384}));
    std::string out = loopback::tls_read_to_end(s);
    EXPECT_NE(out.find("early answer"), std::string::npos) << out.substr(0, 300);
  }
}

TEST_F(TlsBody, ClientLeavingHalfwayFailsTheRead) {
  Running r;
  {
    testutil::TlsSocket t;
    ASSERT_TRUE(t.open(r.port, "http/1.1"));
    auto* s = static_cast<SSL*>(t.ssl());
    std::string wire = "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + pattern(300000);
    ASSERT_TRUE(send_in_records(s, wire, {16384}));
  }  // closed with 700,000 bytes owed
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard lk(r.mu);
      if (!r.failures.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the handler's read never failed";
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

namespace {
// Pipelined streamed bodies whose TLS bytes reach the server in uneven pieces: a record's
// header or tail alone, a piece that ends one body and starts the next request, pauses
// between them (reads that find nothing). Every body arrives whole and the next request is
// answered on the same connection.
TEST_F(TlsBody, PipelinedBodiesOverUnevenSegments) {
  Running r;
  const std::string body = pattern(700000);
  std::mt19937 rng(1);
  for (int round = 0; round < 12; ++round) {
    testutil::TlsSocket t;
    ASSERT_TRUE(t.open(r.port, "http/1.1"));
    auto* s = static_cast<SSL*>(t.ssl());
    // The client's records are made aside, then sent in pieces of our choosing.
    BIO* mem = BIO_new(BIO_s_mem());
    BIO* sock = SSL_get_wbio(s);
    BIO_up_ref(sock);
    SSL_set0_wbio(s, mem);
    std::string one = "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string wire = one + one + "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::vector<size_t> recs;
    for (int i = 0; i < 50; ++i) recs.push_back(1 + rng() % 16384);
    ASSERT_TRUE(send_in_records(s, wire, recs));
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    std::string raw(data, size_t(n));
    SSL_set0_wbio(s, sock);
    int one_ = 1;
    setsockopt(t.fd(), IPPROTO_TCP, TCP_NODELAY, &one_, sizeof one_);
    for (size_t at = 0; at < raw.size();) {
      size_t k = std::min(raw.size() - at, size_t(1 + rng() % 40000));
      if (rng() % 3 == 0) k = std::min(raw.size() - at, size_t(1 + rng() % 7));
      ssize_t w = ::send(t.fd(), raw.data() + at, k, MSG_NOSIGNAL);
      ASSERT_GT(w, 0);
      at += size_t(w);
      if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
    std::string out = loopback::tls_read_to_end(s);
    size_t first = out.find("got 700000 intact");
    EXPECT_NE(first, std::string::npos) << round << out.substr(0, 300);
    EXPECT_NE(out.find("got 700000 intact", first + 1), std::string::npos) << round << out.substr(0, 600);
    EXPECT_NE(out.find("plain:/after"), std::string::npos) << round;
  }
  std::lock_guard lk(r.mu);
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
}
}  // namespace

namespace {
// The deadlines of a TLS connection: a peer that never completes its handshake, a request
// head that stops coming and a request body that stalls are each cut at their own time-out,
// and a kept-alive connection keeps its deadlines request after request. The waits only
// catch hangs (the client's socket gives up after 30 s); nothing asserts a duration.
// True once the server has closed the connection; false when the client's socket gave up
// waiting (30 s: the server never closed it) or plaintext came.
bool server_closes(SSL* s) {
  char buf[256];
  errno = 0;
  int n = SSL_read(s, buf, sizeof buf);
  if (n > 0) return false;
  return errno != EAGAIN && errno != EWOULDBLOCK;
}


bool put(SSL* s, std::string_view w) { return SSL_write(s, w.data(), int(w.size())) == int(w.size()); }

TEST_F(TlsBody, SilentPeerIsDroppedAtTheHandshakeTimeOut) {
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
TEST_F(TlsBody, UnfinishedHeadIsDroppedFirstOrLater) {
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
      EXPECT_TRUE(loopback::read_answer(s).ends_with("plain:/a"));
      ASSERT_TRUE(put(s, "GET /b HTTP/1.1\r\nHo"));
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(put(s, "st: x\r\n\r\n"));
      EXPECT_TRUE(loopback::read_answer(s).ends_with("plain:/b"));
    }
    ASSERT_TRUE(put(s, "GET /c HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(server_closes(s));
  }
}

// A streamed body that stops coming fails the handler's read as stalled (not as a client
// that left), and the connection is dropped.
TEST_F(TlsBody, StalledBodyFailsItsReadAsStalled) {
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
