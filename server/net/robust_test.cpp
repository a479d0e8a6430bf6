// The network layer against slow and malformed clients, from outside: trailers bounded
// like headers, bodies cut for their pace, streamed uploads that cannot hold the workers,
// and the per-address cap of connections that have not completed a request.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log_capture.h"
#include "net/server.h"
#include "testutil/fake_https.h"
#include "testutil/http_client.h"
#include "testutil/raw_socket.h"
#include "net/loopback_test.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace std::chrono_literals;
using testutil::dial;
using testutil::read_all;
using net::loopback::Conn;
using net::loopback::Running;

namespace {

// Streamed bodies on one path, the default rule elsewhere.
std::function<http::BodySpec(std::string_view, std::string_view)> streamed_on(std::string one) {
  return [one](std::string_view, std::string_view path) {
    return path == one ? http::BodySpec{.limit = 0, .mode = http::BodySpec::Mode::Streamed} : http::BodySpec{};
  };
}

// Reads a streamed body to its end, appending what came to `into`; the read's error message
// when it failed before the end.
std::optional<std::string> read_streamed(http::Ctx& c, std::string* into = nullptr) {
  char buf[256];
  for (;;) {
    auto n = c.req.body_stream->read(buf, sizeof buf);
    if (!n) return n.error().message;
    if (*n == 0) return std::nullopt;
    if (into) into->append(buf, *n);
  }
}

std::string chunked_head(const std::string& path, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + extra + "\r\n";
}

}  // namespace

// A trailer section counts against the header limit: one long line or many short ones
// end in 431 and a closed connection (before, the first ended the process, the second
// held memory without a bound); a small trailer is fine. Plain and TLS alike.
TEST(NetRobust, TrailersAreBoundedLikeTheHeader) {
  for (bool tls : {false, true}) {
    Running r([](http::Ctx& c) { c.text(200, "text/plain", "body:" + c.req.body); }, {}, tls);
    struct Case {
      const char* name;
      std::string trailer;
      const char* status;
    } cases[] = {
        {"one 200,000-byte line", "X-T: " + std::string(200000, 'a') + "\r\n", "431"},
        {"short lines past 64 KiB", [] {
           std::string t;
           for (int i = 0; t.size() < 300000; ++i) t += "X-" + std::to_string(i) + ": " + std::string(90, 'b') + "\r\n";
           return t;
         }(), "431"},
        {"a small trailer", "X-Sum: 1\r\n", "200"},
    };
    for (const auto& c : cases) {
      Conn conn(r.port, tls);
      ASSERT_TRUE(conn.ok());
      std::string req = chunked_head("/t", "Connection: close\r\n") + "5\r\nhello\r\n0\r\n" + c.trailer + "\r\n";
      conn.send(req);  // the server may stop reading part way: only the answer counts
      std::string out = conn.read_until_closed();
      EXPECT_TRUE(out.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.name << " tls=" << tls << ": "
                                                                          << out.substr(0, 80);
      if (std::string_view(c.status) == "200") {
        EXPECT_NE(out.find("body:hello"), std::string::npos);
      }
    }
    Conn after(r.port, tls);
    ASSERT_TRUE(after.send("GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(after.read_until_closed().starts_with("HTTP/1.1 200")) << "still serving, tls=" << tls;
  }
}

// A body that trickles in below the minimum pace gets 408 and a closed connection, on a
// buffered route (whose handler never runs) and on a streamed one (whose handler's read
// fails); a body of the default limit that is not in by the total deadline the same,
// however steadily it comes.
TEST(NetRobust, BodiesBelowTheirPaceAreCut) {
  net::ServerOptions o;
  o.body_rate_window = 600ms;
  o.body_min_bytes = 100;
  o.body_total_timeout = 2s;
  o.body_spec_for = streamed_on("/stream");
  std::atomic<int> buffered{0};
  std::mutex mu;
  std::string stream_error;
  Running r([&](http::Ctx& c) {
    if (!c.req.body_stream) {
      ++buffered;
      return c.text(200, "text/plain", "ok");
    }
    if (auto failed = read_streamed(c)) {
      std::lock_guard lk(mu);
      stream_error = *failed;
      return c.text(400, "text/plain", "failed");
    }
    c.text(200, "text/plain", "read");
  }, o);
  struct Case {
    const char* name;
    const char* path;
    int bytes_per_step;  // every 50 ms
  } cases[] = {
      {"buffered, 1 byte a step", "/small", 1},
      {"streamed, 1 byte a step", "/stream", 1},
      {"default limit, steady but never done", "/small", 40},
  };
  for (const auto& c : cases) {
    Conn conn(r.port, false);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send(std::string("POST ") + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
    std::atomic<bool> stop{false};
    std::thread drip([&] {
      for (int i = 0; i < 200 && !stop; ++i) {  // at most 10 s
        if (!conn.send(std::string(size_t(c.bytes_per_step), 'x'))) return;
        std::this_thread::sleep_for(50ms);
      }
    });
    std::string out = conn.read_until_closed();
    stop = true;
    drip.join();
    EXPECT_TRUE(out.starts_with("HTTP/1.1 408")) << c.name << ": " << out.substr(0, 60);
    EXPECT_EQ(out.find("failed"), std::string::npos) << "the handler's own answer is dropped";
  }
  EXPECT_EQ(buffered.load(), 0);
  testutil::eventually([&] {
    std::lock_guard lk(mu);
    return !stream_error.empty();
  });
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(stream_error, "request body too slow");
  }
}

// A large route has no total deadline: a body still coming in after it passed is read
// whole. The deadline is looked at every third of the pace window; the window is wide
// and a byte keeps the pace, so a busy machine holding the sender back for seconds
// cannot cut the body for its pace instead.
TEST(NetRobust, ALargeBodyHasNoTotalDeadline) {
  net::ServerOptions o;
  o.body_rate_window = 9s;
  o.body_min_bytes = 1;
  o.body_total_timeout = 1s;
  o.body_spec_for = [](std::string_view, std::string_view path) {
    if (path == "/big") return http::BodySpec{.limit = 64 << 20};
    return http::BodySpec{};
  };
  Running r([](http::Ctx& c) { c.text(200, "text/plain", std::to_string(c.req.body.size())); }, o);
  struct Case {
    const char* path;
    const char* status;
  } cases[] = {{"/big", "HTTP/1.1 200"}, {"/small", "HTTP/1.1 408"}};
  for (const auto& c : cases) {
    Conn conn(r.port, false);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send(std::string("POST ") + c.path +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 80\r\n\r\n"));
    ASSERT_TRUE(conn.send(std::string(40, 'y')));
    std::this_thread::sleep_for(4s);  // past the total deadline and the first look at it
    (void)conn.send(std::string(40, 'y'));  // the small route may have closed already
    std::string out = conn.read_until_closed(testutil::kPatience);
    EXPECT_TRUE(out.starts_with(c.status)) << c.path << ": " << out.substr(0, 60);
  }
}

// A streamed handler that does not read for a while holds its client back: that time does
// not count against the client's pace.
TEST(NetRobust, AHandlerThatDoesNotReadDoesNotCutItsClient) {
  net::ServerOptions o;
  // Wide enough that a client held back by a busy machine keeps its pace; the handler's
  // pause is twice as long.
  o.body_rate_window = 2s;
  o.body_min_bytes = 100;
  o.body_spec_for = [](std::string_view, std::string_view) {
    return http::BodySpec{.limit = 0, .mode = http::BodySpec::Mode::Streamed};
  };
  Running r([](http::Ctx& c) {
    std::this_thread::sleep_for(4s);  // busy elsewhere while the client waits
    size_t total = 0;
    char buf[65536];
    for (;;) {
      auto n = c.req.body_stream->read(buf, sizeof buf);
      if (!n) return c.text(400, "text/plain", n.error().message);
      if (*n == 0) break;
      total += *n;
    }
    c.text(200, "text/plain", std::to_string(total));
  }, o);
  std::string body(8 << 20, 'z');  // far more than the socket buffers hold
  auto res = testutil::http_post(r.url("/up"), body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::to_string(body.size()));
}

// Uploads whose clients stall wait for their bytes away from the pool: with more of them
// waiting than the pool has workers, a plain request is still answered, and the stand-ins
// leave once the uploads end.
TEST(NetRobust, StalledUploadsDoNotHoldTheWorkers) {
  net::ServerOptions o;
  o.body_rate_window = 60s;  // the pace rule stays out of this test
  o.body_stall_timeout = 30s;
  o.body_spec_for = streamed_on("/up");
  std::atomic<int> reading{0};
  Running r([&](http::Ctx& c) {
    if (!c.req.body_stream) return c.text(200, "text/plain", "plain");
    ++reading;
    char buf[4096];
    for (;;) {
      auto n = c.req.body_stream->read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    --reading;
    c.text(200, "text/plain", "up");
  }, o, false, 4);
  constexpr int kUploads = 10;  // more than the pool's 4 workers
  std::vector<std::unique_ptr<Conn>> ups;
  for (int i = 0; i < kUploads; ++i) {
    auto c = std::make_unique<Conn>(r.port, false);
    ASSERT_TRUE(c->ok());
    // Some send a first chunk, some a few bytes; then nothing more.
    ASSERT_TRUE(c->send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" +
                        std::string(i % 2 ? 70000 : 2, 'u')));
    ups.push_back(std::move(c));
  }
  ASSERT_TRUE(testutil::eventually([&] { return reading.load() == kUploads; }))
      << "every stalled upload's handler is waiting in its read";
  auto res = testutil::http_get(r.url("/plain"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "plain");
  EXPECT_EQ(reading.load(), kUploads) << "answered while the uploads still wait";
  EXPECT_GT(r.pool.threads(), 4u);
  ups.clear();
  EXPECT_TRUE(testutil::eventually([&] { return reading.load() == 0; }));
  // The stand-ins leave once their workers are back.
  EXPECT_TRUE(testutil::eventually([&] { return r.pool.threads() == 4u; }));
}

// At most N connections per client address inside a request: the next is closed at once
// when it sends nothing (one summarised log line however many), answered 503 with
// Retry-After when its head comes; one that completed a request no longer counts while it
// idles, and another address is not affected, even of the same /24 (a neighbour is another
// client). Behind a trusted proxy the address is the one it forwards.
TEST(NetRobust, UnfinishedConnectionsPerAddressAreCapped) {
  auto logs = log::LogCapture::install();
  net::ServerOptions o;
  o.max_unfinished_per_client = 3;
  // Room for a loaded machine between a refused connection's connect and its head; the
  // connections that send nothing wait it out side by side.
  o.refused_head_wait = 3s;
  o.is_trusted_proxy = [](std::string_view peer) { return peer == "127.0.0.9"; };
  o.client_address = [](const http::Request& q) {
    auto f = q.headers.get("X-Forwarded-For");
    return f ? std::string(*f) : q.peer_ip;
  };
  // Bodies on /p are streamed, so a handler that runs shows that its head is in.
  o.body_spec_for = streamed_on("/p");
  std::atomic<int> reading{0};
  Running r([&](http::Ctx& c) {
    if (c.req.body_stream) {
      ++reading;
      read_streamed(c);
    }
    c.text(200, "text/plain", "ok");
  }, o);
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Conn>(r.port, false, "127.0.0.2"));
  // Let the server take all three before the next arrives. An answer's head means its
  // request was read whole (held[0] stays open: kept alive).
  ASSERT_TRUE(held[0]->send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(held[0]->read_head().starts_with("HTTP/1.1 200"));
  // held[0] completed a request: it no longer counts, so one more fits, then none.
  Conn fits(r.port, false, "127.0.0.2");
  EXPECT_FALSE(fits.closed_within(300ms));
  std::vector<std::unique_ptr<Conn>> over;
  for (int i = 0; i < 3; ++i) over.push_back(std::make_unique<Conn>(r.port, false, "127.0.0.2"));
  for (size_t i = 0; i < over.size(); ++i) EXPECT_TRUE(over[i]->closed_within(testutil::kPatience)) << i;
  Conn asks(r.port, false, "127.0.0.2");
  ASSERT_TRUE(asks.send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string busy = asks.read_until_closed();
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503")) << busy;
  EXPECT_NE(busy.find("\r\nRetry-After: 5\r\n"), std::string::npos) << busy;
  // Another address has a cap of its own, of the same /24 or of another network.
  Conn neighbour(r.port, false, "127.0.0.3");
  EXPECT_FALSE(neighbour.closed_within(300ms));
  EXPECT_TRUE(neighbour.send("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(neighbour.read_until_closed().starts_with("HTTP/1.1 200"));
  Conn other(r.port, false, "127.0.3.3");
  EXPECT_FALSE(other.closed_within(300ms));
  EXPECT_TRUE(other.send("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(other.read_until_closed().starts_with("HTTP/1.1 200"));
  int lines = 0;
  for (const auto& m : logs->msgs()) lines += m.find("too many unfinished connections") != std::string::npos;
  EXPECT_EQ(lines, 1);

  // Through the proxy: counted by the forwarded address once the header is in.
  std::vector<std::unique_ptr<Conn>> via;
  for (int i = 0; i < 3; ++i) {
    via.push_back(std::make_unique<Conn>(r.port, false, "127.0.0.9"));
    ASSERT_TRUE(via.back()->send("POST /p HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.0.0.1\r\nContent-Length: 10\r\n\r\n"));
  }
  ASSERT_TRUE(testutil::eventually([&] { return reading.load() == 3; })) << "the three heads are in";
  Conn fourth(r.port, false, "127.0.0.9");
  ASSERT_TRUE(fourth.send("POST /p HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.0.0.1\r\nContent-Length: 10\r\n\r\n"));
  EXPECT_TRUE(fourth.read_head().starts_with("HTTP/1.1 503"));
  Conn another(r.port, false, "127.0.0.9");
  ASSERT_TRUE(another.send("GET /q HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.0.2.2\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(another.read_until_closed().starts_with("HTTP/1.1 200"));
  log::set_writer(log::stderr_writer());
}

// A kept-alive connection counts again from the first byte of each later request until its
// body is in: connections that each completed a quick request and then send a slow body
// are held to the cap; the one over it is answered 503 (its head came) or closed (it did
// not), and a body that completes gives its place back.
TEST(NetRobust, KeptAliveConnectionsCountAgainWhileTheyReadARequest) {
  auto logs = log::LogCapture::install();
  net::ServerOptions o;
  o.max_unfinished_per_client = 3;
  o.body_stall_timeout = 30s;
  o.body_spec_for = streamed_on("/up");
  std::atomic<int> reading{0};
  Running r([&](http::Ctx& c) {
    std::string body = c.req.body;
    if (c.req.body_stream) {
      ++reading;
      read_streamed(c, &body);
    }
    c.text(200, "text/plain", "got " + body);
  }, o);
  constexpr int kConns = 5;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<Conn>(r.port, false, "127.0.0.4"));
    ASSERT_TRUE(conns.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(conns.back()->read_head().starts_with("HTTP/1.1 200")) << i;
    ASSERT_EQ(conns.back()->read_exact(4), "got ") << i;
  }
  // Three slow bodies (streamed, so their handlers show that the heads are in): all three
  // places of the address.
  const std::string heads[] = {"POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab",
                               "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab",
                               "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(conns[size_t(i)]->send(heads[i]));
  ASSERT_TRUE(testutil::eventually([&] { return reading.load() == 3; }));
  ASSERT_TRUE(conns[3]->send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
  std::string busy = conns[3]->read_until_closed();
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503")) << busy;
  EXPECT_NE(busy.find("\r\nRetry-After: 5\r\n"), std::string::npos) << busy;
  ASSERT_TRUE(conns[4]->send("POST /p HTT"));  // a head that never ends
  EXPECT_TRUE(conns[4]->closed_within(testutil::kPatience));
  bool named = false;
  for (const auto& m : logs->lines())
    named = named || (m.find("too many unfinished connections") != std::string::npos && m.find("127.0.0.4") != std::string::npos);
  EXPECT_TRUE(named) << "the summary line names the address";
  // The streamed body completes: its place goes back, and a new slow body fits.
  ASSERT_TRUE(conns[1]->send("cdefghij"));
  ASSERT_TRUE(conns[1]->read_head().starts_with("HTTP/1.1 200"));
  Conn next(r.port, false, "127.0.0.4");
  ASSERT_TRUE(next.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
  char c;
  EXPECT_FALSE(next.recv_some(&c, 1, 300ms)) << "a place was free";
  ASSERT_TRUE(next.send("cd"));
  EXPECT_TRUE(next.read_head().starts_with("HTTP/1.1 200"));
  log::set_writer(log::stderr_writer());
}

// A streamed body is read one piece ahead of its handler: a handler that answers after its
// first bytes, while the next piece is still awaited, gets its answer out whole, then the
// connection ends its side and swallows what the client still sends (plain and TLS).
TEST(NetRobust, AnAnswerBeforeTheStreamedBodyEndsGoesOutWhileAPieceIsAwaited) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    net::ServerOptions o;
    o.body_spec_for = [](std::string_view, std::string_view) {
      return http::BodySpec{.limit = 0, .mode = http::BodySpec::Mode::Streamed};
    };
    std::atomic<int> answered{0};
    Running r([&](http::Ctx& c) {
      char b[1];
      auto n = c.req.body_stream->read(b, 1);
      c.text(200, "text/plain", n && *n == 1 ? std::string("early ") + b[0] : std::string("failed"));
      ++answered;
    }, o, tls);
    Conn c(r.port, tls);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\nz" + std::string(999, 'y')));
    std::string head = c.read_head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_EQ(c.read_exact(7), "early z");
    // What follows is swallowed, and the connection ends within its linger.
    EXPECT_TRUE(c.send(std::string(100000, 'x')));
    EXPECT_EQ(c.read_until_closed(testutil::kPatience), "") << "nothing after the answer, then the end";
    EXPECT_EQ(answered.load(), 1);
    Conn next(r.port, tls);
    ASSERT_TRUE(next.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nw"));
    EXPECT_TRUE(next.read_head().starts_with("HTTP/1.1 200"));
  }
}
