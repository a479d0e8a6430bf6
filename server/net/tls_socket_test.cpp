// The connection type on its own (net/tls_socket.h), over loopback TCP: deadlines cut a
// wait in the plain mode as in TLS, an adopted plain connection reads what was read before
// it first, and the failures read as the header says they do with the system's OpenSSL.
#include "net/tls_socket.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/server_internal.h"
#include "net/tls.h"
#include "net/tls_context.h"
#include "testutil/fake_https.h"
#include "testutil/wait.h"

namespace qirova::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A connected pair on loopback: the server's end as an Asio socket, the client's a blocking
// descriptor (with a receive time-out that only catches a hang).
struct Pair {
  asio::io_context ioc{1};
  tcp::socket server{ioc};
  int client = -1;

  Pair() {
    tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acc.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    acc.accept(server);
  }
  ~Pair() {
    if (client >= 0) ::close(client);
  }
  // Runs the context until `done` or a deadline that only catches a hang.
  template <class F>
  bool run_until(F done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      ioc.run_for(10ms);
      if (ioc.stopped()) ioc.restart();
    }
    return done();
  }
};

// The outcome of one async_read_some.
struct ReadResult {
  bool done = false;
  error_code ec;
  std::string bytes;
};

template <class Stream>
void start_read(Stream& s, ReadResult& r, char* buf, size_t n) {
  r = ReadResult{};
  s.async_read_some(asio::buffer(buf, n), [&r, buf](error_code ec, size_t got) {
    r.done = true;
    r.ec = ec;
    r.bytes.assign(buf, got);
  });
}

TEST(TlsSocketPlain, ReadDeadlineEndsTheWait) {
  Pair p;
  TlsStream s(std::move(p.server));
  char buf[64];
  ReadResult r;
  s.expires_after(200ms);
  start_read(s, r, buf, sizeof buf);
  ASSERT_TRUE(p.run_until([&] { return r.done; })) << "a plain read with a 200 ms deadline still pending";
  EXPECT_EQ(r.ec, boost::beast::error::timeout) << r.ec.message();
  // The connection goes on: with no deadline a later read gets what the peer sends.
  s.expires_never();
  start_read(s, r, buf, sizeof buf);
  ASSERT_EQ(::send(p.client, "late", 4, 0), 4);
  ASSERT_TRUE(p.run_until([&] { return r.done; }));
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.bytes, "late");
}

TEST(TlsSocketPlain, WriteDeadlineEndsTheWait) {
  Pair p;
  int small = 4096;
  ::setsockopt(p.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  TlsStream s(std::move(p.server));
  const std::string chunk(1 << 20, 'w');
  bool done = false;
  error_code last;
  size_t total = 0;
  s.expires_after(300ms);
  // The peer reads nothing: writes go on until the socket is full, then one waits.
  std::function<void()> next = [&] {
    s.async_write_some(asio::buffer(chunk), [&](error_code ec, size_t n) {
      total += n;
      if (ec || total > (uint64_t(256) << 20)) {
        done = true;
        last = ec;
        return;
      }
      next();
    });
  };
  next();
  ASSERT_TRUE(p.run_until([&] { return done; }));
  EXPECT_EQ(last, boost::beast::error::timeout) << last.message() << " after " << total << " bytes";
}

TEST(TlsSocketPlain, AdoptedConnectionReadsWhatCameBeforeFirst) {
  Pair p;
  p.server.non_blocking(true);
  TlsStream s(std::move(p.server), nullptr, "early");
  char buf[64];
  ReadResult r;
  start_read(s, r, buf, sizeof buf);
  ASSERT_TRUE(p.run_until([&] { return r.done; }));
  EXPECT_EQ(r.bytes, "early");
  ASSERT_EQ(::send(p.client, "then", 4, 0), 4);
  start_read(s, r, buf, sizeof buf);
  ASSERT_TRUE(p.run_until([&] { return r.done; }));
  EXPECT_EQ(r.bytes, "then");
  // The peer's end reads as the end of the stream, and stays so.
  ::shutdown(p.client, SHUT_WR);
  for (int i = 0; i < 2; ++i) {
    start_read(s, r, buf, sizeof buf);
    ASSERT_TRUE(p.run_until([&] { return r.done; }));
    EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
  }
}

// A TLS connection: the server's TlsStream past its handshake and the client's SSL object.
struct TlsPair {
  Pair p;
  std::shared_ptr<TlsContext> ctx;
  std::optional<TlsStream> s;
  SSL_CTX* cctx = nullptr;
  SSL* c = nullptr;

  TlsPair() {
    static testutil::SelfSignedCert cert;
    auto made = TlsContext::create(cert.chain, cert.key, TlsOptions{});
    EXPECT_TRUE(made);
    if (!made) return;
    ctx = *made;
    s.emplace(std::move(p.server), ctx->impl->get()->ctx.native_handle());
    cctx = SSL_CTX_new(TLS_client_method());
    c = SSL_new(cctx);
    SSL_set_fd(c, p.client);
    bool server_done = false;
    error_code hs;
    s->async_handshake([&](error_code ec) {
      server_done = true;
      hs = ec;
    });
    std::thread client([this] { EXPECT_EQ(SSL_connect(c), 1); });
    EXPECT_TRUE(p.run_until([&] { return server_done; }));
    client.join();
    EXPECT_FALSE(hs) << hs.message();
  }
  ~TlsPair() {
    s.reset();
    if (c) SSL_free(c);
    if (cctx) SSL_CTX_free(cctx);
  }
  ReadResult read() {
    ReadResult r;
    start_read(*s, r, buf, sizeof buf);
    EXPECT_TRUE(p.run_until([&] { return r.done; }));
    return r;
  }
  char buf[1024];
};

TEST(TlsSocketTls, ReadDeadlineEndsTheWait) {
  TlsPair t;
  ASSERT_TRUE(t.s);
  t.s->expires_after(200ms);
  auto r = t.read();
  EXPECT_EQ(r.ec, boost::beast::error::timeout) << r.ec.message();
}

// How the library's failures read: each case sends good data, then ends its way; the first
// read gets the data, the next two the same failure.
TEST(TlsSocketTls, FailuresReadAsTheHeaderSays) {
  struct Case {
    const char* name;
    void (*end)(TlsPair&);
    error_code want;
  };
  const Case cases[] = {
      {"close alert", [](TlsPair& t) { SSL_shutdown(t.c); }, asio::error::eof},
      // OpenSSL 3: an unexpected end of file, not an end of file.
      {"closed without a close alert", [](TlsPair& t) { ::shutdown(t.p.client, SHUT_WR); },
       asio::ssl::error::stream_truncated},
      // An application data record whose bytes were never sealed by the peer's key.
      {"forged record",
       [](TlsPair& t) {
         std::string rec = {23, 3, 3, 0, 40};
         for (int i = 0; i < 40; ++i) rec += char(i * 7 + 1);
         ASSERT_EQ(::send(t.p.client, rec.data(), rec.size(), 0), long(rec.size()));
       },
       error_code(EPROTO, boost::system::system_category())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair t;
    ASSERT_TRUE(t.s);
    ASSERT_EQ(SSL_write(t.c, "good", 4), 4);
    // The good record and the end in one go: the library reads both ahead together.
    c.end(t);
    auto r = t.read();
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.bytes, "good");
    for (int i = 0; i < 2; ++i) {
      r = t.read();
      EXPECT_EQ(r.ec, c.want) << r.ec.message() << " (" << r.ec.category().name() << ")";
      EXPECT_TRUE(r.bytes.empty());
    }
  }
}

// Keep-alive round trips: a read that got a request whole does not try the socket once more
// for nothing. The socket reads that returned nothing are counted under the library (a
// callback on its BIO): none when the request was there before the read, one when the read
// started first and waited for it.
TEST(TlsSocketTls, RoundTripsReadNoEmptySocket) {
  TlsPair t;
  ASSERT_TRUE(t.s);
  BIO* bio = SSL_get_rbio(t.s->native_handle());
  ASSERT_NE(bio, nullptr);
  int empty = 0, reads = 0;
  struct Counts {
    int* empty;
    int* reads;
  } counts{&empty, &reads};
  BIO_set_callback_arg(bio, reinterpret_cast<char*>(&counts));
  BIO_set_callback_ex(bio, [](BIO* b, int oper, const char*, size_t, int, long, int ret, size_t*) -> long {
    if (oper == (BIO_CB_READ | BIO_CB_RETURN)) {
      auto* c = reinterpret_cast<Counts*>(BIO_get_callback_arg(b));
      ++*c->reads;
      if (ret <= 0 && BIO_should_retry(b)) ++*c->empty;
    }
    return ret;
  });
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    empty = 0;
    const std::string req = "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    ReadResult r;
    // Half the rounds wait for the request (a kept-alive connection), half find it there.
    const bool wait_first = i % 2 == 0;
    if (wait_first) start_read(*t.s, r, t.buf, sizeof t.buf);
    t.p.ioc.poll();
    if (t.p.ioc.stopped()) t.p.ioc.restart();
    ASSERT_EQ(SSL_write(t.c, req.data(), int(req.size())), int(req.size()));
    if (!wait_first) {
      pollfd in_socket{t.s->socket().native_handle(), POLLIN, 0};  // there before the read starts
      ASSERT_EQ(::poll(&in_socket, 1, int(std::chrono::milliseconds(testutil::kPatience).count())), 1);
      start_read(*t.s, r, t.buf, sizeof t.buf);
    }
    ASSERT_TRUE(t.p.run_until([&] { return r.done; }));
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.bytes, req);
    EXPECT_EQ(empty, wait_first ? 1 : 0);
    // The answer, so the peer's next request follows it as a client's does.
    bool wrote = false;
    t.s->async_write_some(asio::buffer("HTTP/1.1 204 No Content\r\n\r\n", 25), [&](error_code ec, size_t) {
      EXPECT_FALSE(ec) << ec.message();
      wrote = true;
    });
    ASSERT_TRUE(t.p.run_until([&] { return wrote; }));
    char in[64];
    ASSERT_EQ(SSL_read(t.c, in, sizeof in), 25);
  }
  BIO_set_callback_ex(bio, nullptr);
  EXPECT_GE(reads, 20);
}

// What the kernel may hold unsent: a write wait that ended soon grows the connection's bound
// (a peer that keeps up), unless its owner fixed the bound (the gateway's 32 KiB).
TEST(TlsSocketTls, AFixedUnsentBoundStaysWhereItsOwnerSetIt) {
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed" : "growing");
    TlsPair t;
    ASSERT_TRUE(t.s);
    const int fd = t.s->socket().native_handle();
    const int start = 32 << 10;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &start, sizeof start), 0);
    if (fixed) t.s->fix_unsent_bound();
    const size_t total = size_t(16) << 20;
    // The peer reads everything as fast as it can, so the writer's waits end soon.
    std::thread reader([&t, total] {
      std::vector<char> buf(1 << 16);
      size_t got = 0;
      while (got < total) {
        const int n = SSL_read(t.c, buf.data(), int(buf.size()));
        if (n <= 0) break;
        got += size_t(n);
      }
    });
    const std::string chunk(256 << 10, 'u');
    size_t sent = 0;
    bool done = false;
    error_code last;
    std::function<void()> next = [&] {
      t.s->async_write_some(asio::buffer(chunk.data(), std::min(chunk.size(), total - sent)), [&](error_code ec, size_t n) {
        sent += n;
        if (ec || sent >= total) {
          done = true;
          last = ec;
          return;
        }
        next();
      });
    };
    next();
    EXPECT_TRUE(t.p.run_until([&] { return done; }));
    reader.join();
    EXPECT_FALSE(last) << last.message();
    int now = 0;
    socklen_t len = sizeof now;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &now, &len), 0);
    if (fixed) EXPECT_EQ(now, start);
    else EXPECT_GT(now, start) << "no write wait ended soon enough to grow the bound";
  }
}

}  // namespace
}  // namespace qirova::net
