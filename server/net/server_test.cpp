#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <fstream>
#include <thread>

#include "common/log_capture.h"
#include "net/loopback_test.h"
#include "net/server.h"
#include "net/server_internal.h"
#include "testutil/http_client.h"
#include "testutil/process.h"
#include "testutil/raw_socket.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace std::chrono_literals;
using testutil::dial;
using testutil::eventually;
using testutil::read_to_close;
using testutil::exchange;
using testutil::read_all;
using net::loopback::read_answer;

namespace {

struct Running {
  WorkerPool pool;
  net::HttpServer server;
  std::string base;
  Running(net::Handler h, net::ServerOptions o = {}, size_t workers = 4, size_t queue = 64)
      : pool(workers, queue), server(([&] { o.address = "127.0.0.1:0"; return o; })(), std::move(h), pool) {
    auto st = server.listen();
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    server.start();
    base = "http://" + server.bound_address();
  }
  ~Running() { (void)server.shutdown(std::chrono::steady_clock::now() + 2s); }
};

int port_of(const std::string& base) { return std::stoi(base.substr(base.rfind(':') + 1)); }

// Sends a header that never completes: the server must drop the connection, with no
// answer, within the test's patience; the socket is closed afterwards.
void expect_dropped_after_partial_header(int fd, const std::string& part) {
  ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  auto out = read_to_close(fd);
  EXPECT_TRUE(out) << "still open";
  if (out) { EXPECT_EQ(*out, ""); }
  ::close(fd);
}


}  // namespace

TEST(HttpServer, ServesRequestsWithHeadersBodyAndHead) {
  Running r([](http::Ctx& c) {
    c.res.headers.set("X-Path", c.req.path);
    c.res.headers.set("X-Query", c.req.raw_query);
    c.res.headers.set("X-Peer", c.req.peer_ip);
    c.res.headers.set("X-Host", c.req.host);
    c.text(200, "text/plain", c.req.method + ":" + c.req.body);
  });
  auto g = testutil::http_get(r.base + "/a%20b/c?x=1&y=%2F");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->body, "GET:");
  EXPECT_EQ(g->header("X-Path"), "/a b/c");
  EXPECT_EQ(g->header("X-Query"), "x=1&y=%2F");
  EXPECT_EQ(g->header("X-Peer"), "127.0.0.1");
  EXPECT_EQ(g->header("X-Host"), r.base.substr(7));
  std::string big(70000, 'z');  // curl sends "Expect: 100-continue" for this
  auto p = testutil::http_post(r.base + "/p", big);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, "POST:" + big);
  testutil::HttpRequest h;
  h.method = "HEAD";
  h.url = r.base + "/h";
  auto hr = testutil::http_do(h);
  ASSERT_TRUE(hr);
  EXPECT_EQ(hr->status, 200);
  EXPECT_EQ(hr->header("Content-Length"), "5");
  EXPECT_EQ(hr->body, "");
}

// A listener bound and with its threads running before the handler is ready takes nothing:
// a client that connects meanwhile waits in the backlog and is answered once start() comes.
TEST(HttpServer, ConnectionMadeBeforeStartIsServedAfterIt) {
  WorkerPool pool(2, 16);
  std::atomic<bool> ready{false};
  std::atomic<int> early_calls{0};
  net::ServerOptions o;
  o.address = "127.0.0.1:0";
  net::HttpServer server(o, [&](http::Ctx& c) {
    if (!ready.load()) early_calls.fetch_add(1);
    c.text(200, "text/plain", "ok");
  }, pool);
  ASSERT_TRUE(server.listen());
  server.start_threads();
  int fd = dial(port_of("http://" + server.bound_address()));
  ASSERT_GE(fd, 0);
  std::string req = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "answered before start()";
  ready = true;
  server.start();
  auto out = read_to_close(fd);
  ::close(fd);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->starts_with("HTTP/1.1 200")) << *out;
  EXPECT_EQ(early_calls.load(), 0);
  (void)server.shutdown(std::chrono::steady_clock::now() + 2s);
}

TEST(HttpServer, StreamsFilesAndRanges) {
  testutil::TempDir dir;
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(dir / "f.bin", std::ios::binary) << content;
  std::string path = (dir / "f.bin").string();
  Running r([path](http::Ctx& c) {
    c.res.status = 200;
    c.res.file_path = path;
    if (c.req.path == "/range") {
      c.res.status = 206;
      c.res.file_offset = 10;
      c.res.file_length = 5;
    }
  });
  auto whole = testutil::http_get(r.base + "/whole");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, content);
  auto part = testutil::http_get(r.base + "/range");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, content.substr(10, 5));
}

TEST(HttpServer, KeepAliveAndMalformedRequests) {
  Running r([](http::Ctx& c) { c.text(200, "text/plain", "ok"); });
  int fd = dial(port_of(r.base));
  ASSERT_GE(fd, 0);
  std::string two = "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, two.data(), two.size()), static_cast<ssize_t>(two.size()));
  std::string out = read_all(fd);
  ::close(fd);
  size_t first = out.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("HTTP/1.1 200", first + 1), std::string::npos) << out;

  fd = dial(port_of(r.base));
  std::string bad = "GARBAGE\r\n\r\n";
  ASSERT_EQ(::write(fd, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  out = read_all(fd);
  ::close(fd);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << out;
}

TEST(HttpServer, HeaderAndIdleTimeoutsCloseConnections) {
  net::ServerOptions o;
  // A fresh connection's header time-out runs from the accept: long enough that no busy
  // machine outlasts it between the connect and the write of a whole request.
  o.header_timeout = 2s;
  o.idle_timeout = 300ms;
  Running r([](http::Ctx& c) { c.text(200, "text/plain", "ok"); }, o);
  // A header that never completes is dropped after the header time-out.
  expect_dropped_after_partial_header(dial(port_of(r.base)), "GET / HTTP/1.1\r\nHost: x\r\n");
  // An idle kept-alive connection is closed after the idle time-out.
  int fd = dial(port_of(r.base));
  std::string one = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, one.data(), one.size()), static_cast<ssize_t>(one.size()));
  auto out = read_to_close(fd);
  ASSERT_TRUE(out) << "still open";
  EXPECT_TRUE(out->starts_with("HTTP/1.1 200"));
  ::close(fd);
}

// The time-outs of a kept-alive connection hold for every request, not only the first:
// a pause shorter than the idle time-out and a request busy past it keep the
// connection; a header split over two writes is read; an unfinished one is dropped.
// The pauses that must not trip a time-out are tens of ms against seconds.
TEST(HttpServer, KeptAliveConnectionKeepsItsTimeOutsAcrossRequests) {
  net::ServerOptions o;
  o.header_timeout = 3s;
  o.idle_timeout = 5s;
  Running r(
      [](http::Ctx& c) {
        if (c.req.path == "/slow") std::this_thread::sleep_for(5500ms);
        c.text(200, "text/plain", c.req.path);
      },
      o);
  int fd = dial(port_of(r.base));
  auto ask = [&](const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    return read_answer(fd);
  };
  EXPECT_TRUE(ask("/a").ends_with("\r\n\r\n/a"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ask("/b").ends_with("\r\n\r\n/b"));
  EXPECT_TRUE(ask("/slow").ends_with("\r\n\r\n/slow"));
  EXPECT_TRUE(ask("/c").ends_with("\r\n\r\n/c"));
  std::string half = "GET /d HTTP/1.1\r\nHo";
  ASSERT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  std::this_thread::sleep_for(50ms);
  std::string rest = "st: x\r\n\r\n";
  ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  EXPECT_TRUE(read_answer(fd).ends_with("\r\n\r\n/d"));
  expect_dropped_after_partial_header(fd, "GET /e HTTP/1.1\r\nHost: x\r\n");
  // Idle after several requests: closed once the idle time-out has passed.
  fd = dial(port_of(r.base));
  EXPECT_TRUE(ask("/f").ends_with("/f"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ask("/g").ends_with("/g"));
  auto out = read_to_close(fd);
  EXPECT_TRUE(out) << "still open";
  if (out) { EXPECT_EQ(*out, ""); }
  ::close(fd);
}

TEST(HttpServer, BodyLimitAndFullPool) {
  net::ServerOptions o;
  o.body_limit = 1000;
  std::atomic<bool> release{false};
  std::atomic<int> slow_running{0};
  Running r(
      [&](http::Ctx& c) {
        if (c.req.path == "/slow") {
          ++slow_running;
          for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(10ms);
        }
        c.text(200, "text/plain", "ok");
      },
      o, 1, 1);
  auto big = testutil::http_post(r.base + "/x", std::string(5000, 'a'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // One worker busy, one request queued: a third is refused with 503.
  std::thread a([&] { (void)testutil::http_get(r.base + "/slow"); });
  EXPECT_TRUE(eventually([&] { return slow_running == 1; }));
  std::thread b([&] { (void)testutil::http_get(r.base + "/slow"); });
  EXPECT_TRUE(eventually([&] { return r.pool.queued() == 1; }));
  auto refused = testutil::http_get(r.base + "/fast");
  release = true;
  a.join();
  b.join();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
}

TEST(HttpServer, PortInUseFailsAndShutdownWaitsForRunningRequests) {
  std::atomic<bool> started{false};
  Running r([&](http::Ctx& c) {
    if (c.req.path == "/slow") {
      started = true;
      std::this_thread::sleep_for(300ms);
    }
    c.text(200, "text/plain", "done");
  });
  WorkerPool pool(1, 1);
  net::ServerOptions o;
  o.address = r.server.bound_address();
  net::HttpServer second(o, [](http::Ctx&) {}, pool);
  auto st = second.listen();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("address already in use"), std::string::npos) << st.error().message;

  Result<testutil::HttpResponse> slow = fail("not run");
  std::thread t([&] { slow = testutil::http_get(r.base + "/slow"); });
  EXPECT_TRUE(eventually([&] { return started.load(); }));
  auto down = r.server.shutdown(std::chrono::steady_clock::now() + 60s);
  t.join();
  EXPECT_TRUE(down);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "done");
  EXPECT_FALSE(testutil::http_get(r.base + "/after"));
}


TEST(HttpServer, RouteBodyLimitAnsweredOnTheDeclaredLength) {
  net::ServerOptions o;
  o.body_timeout = 10min;
  o.body_limit_for = [](std::string_view, std::string_view path) -> uint64_t {
    return path == "/small" ? 10 : 1000;
  };
  std::atomic<int> handled{0};
  Running r([&](http::Ctx& c) {
    ++handled;
    c.text(200, "text/plain", c.req.body);
  }, o);
  int port = port_of(r.base);
  // Only the header is sent: the answer must not wait for a body that never comes
  // (the body time-out is far beyond the test's patience).
  int fd = dial(port);
  const std::string head = "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  auto answered = read_to_close(fd);
  ::close(fd);
  ASSERT_TRUE(answered) << "the answer waited for the body";
  std::string out = *answered;
  EXPECT_TRUE(out.starts_with("HTTP/1.1 413")) << out;
  EXPECT_NE(out.find(R"({"error":{"code":"PAYLOAD_TOO_LARGE","message":"Request body too large","details":{"max_bytes":1000}}})"),
            std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  // The route's own limit, for a declared length and for a chunked body that grows past it.
  out = exchange(port, "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 413")) << out;
  EXPECT_NE(out.find(R"("max_bytes":10)"), std::string::npos);
  out = exchange(port, "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n01234567\r\n0\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 413")) << out;
  EXPECT_EQ(handled, 0);
  // At the limit it passes, chunked too.
  out = exchange(port, "POST /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out;
  out = exchange(port, "POST /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out;
  EXPECT_TRUE(out.ends_with("0123456789")) << out;
}

TEST(HttpServer, MalformedBodiesAndTransferEncodingsAreAnswered) {
  Running r([](http::Ctx& c) { c.text(200, "text/plain", "ok"); });
  int port = port_of(r.base);
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", "400"},
      {"bad chunk framing", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n", "400"},
      {"stacked coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501"},
      {"other coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", "501"},
      {"chunked in capitals", "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", "200"},
  };
  for (const auto& c : cases) {
    std::string out = exchange(port, c.request);
    EXPECT_TRUE(out.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.name << ": " << out;
    if (std::string_view(c.status) == "501") { EXPECT_NE(out.find("Unsupported transfer encoding"), std::string::npos) << c.name; }
  }
}

TEST(HttpServer, StalledBodyClosesTheConnection) {
  net::ServerOptions o;
  o.body_rate_window = 300ms;
  Running r([](http::Ctx& c) { c.text(200, "text/plain", "ok"); }, o);
  int fd = dial(port_of(r.base));
  ASSERT_GE(fd, 0);
  std::string part = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0";
  ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  // Progress alone does not keep it open: a byte every 150 ms is below the pace.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(150ms);
    if (::send(fd, "1", 1, MSG_NOSIGNAL) != 1) break;
  }
  auto out = read_to_close(fd);  // then closed
  ASSERT_TRUE(out) << "still open";
  EXPECT_TRUE(out->starts_with("HTTP/1.1 408")) << *out;
  ::close(fd);
}

TEST(HttpServer, BodyBudgetMakesLateRequestsWaitThen503) {
  auto logs = log::LogCapture::install();
  net::ServerOptions o;
  o.body_budget = 1000;
  o.body_budget_wait = 200ms;
  Running r([](http::Ctx& c) { c.text(200, "text/plain", std::to_string(c.req.body.size())); }, o);
  int port = port_of(r.base);
  // One request holds 800 bytes of the budget while its body trickles in.
  int holder = dial(port);
  std::string head = "POST /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 800\r\n\r\n";
  ASSERT_EQ(::write(holder, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // Until the server has read that head, a request of 500 still fits and is served.
  Result<testutil::HttpResponse> refused = fail("not run");
  auto waited = std::chrono::steady_clock::duration{};
  EXPECT_TRUE(eventually([&] {
    auto t0 = std::chrono::steady_clock::now();
    refused = testutil::http_post(r.base + "/b", std::string(500, 'b'));
    waited = std::chrono::steady_clock::now() - t0;
    return refused && refused->status != 200;
  }));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_GE(waited, 200ms);
  // The refusal is on record, naming the address and what was spent.
  bool recorded = false;
  for (const auto& line : logs->lines()) {
    auto v = boost::json::parse(line).as_object();
    if (v.at("msg").as_string() != "[security] request refused, the server busy (503)") continue;
    recorded = true;
    EXPECT_EQ(v.at("address").as_string(), "127.0.0.1") << line;
    EXPECT_EQ(v.at("what").at("body budget").to_number<int>(), 1) << line;
    EXPECT_EQ(v.at("counted_per").as_string(), net::kCountedPer) << line;
  }
  EXPECT_TRUE(recorded);
  log::set_writer(log::stderr_writer());
  // A small one still fits beside it.
  auto small = testutil::http_post(r.base + "/c", std::string(100, 'c'));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "100");
  // Once the holder's request is done its share comes back.
  std::string body(800, 'a');
  ASSERT_EQ(::write(holder, body.data(), body.size()), 800);
  EXPECT_TRUE(read_all(holder).ends_with("800"));
  ::close(holder);
  auto after = testutil::http_post(r.base + "/d", std::string(500, 'd'));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "500");
}
// Body rules per request: a streamed body is read by the handler as it arrives
// (chunked too, with 100-continue sent only when it reads), a buffered one is capped,
// an overflow goes to the handler, and a stalled stream fails its read.
TEST(HttpServer, StreamedBufferedAndOverflowBodies) {
  net::ServerOptions o;
  // No run stalls a body this long; the stall itself is shown on a server of its own below.
  o.body_stall_timeout = 1h;
  o.body_spec_for = [](std::string_view, std::string_view path) {
    if (path == "/stream") return http::BodySpec{.limit = 0, .mode = http::BodySpec::Mode::Streamed};
    if (path == "/overflow") return http::BodySpec{.limit = 10, .mode = http::BodySpec::Mode::OverflowToHandler};
    return http::BodySpec{.limit = 10};
  };
  std::mutex mu;
  std::string failure;
  auto handler = [&](http::Ctx& c) {
    if (c.req.path == "/overflow") return c.text(c.req.body_overflow ? 422 : 200, "text/plain", c.req.body);
    if (!c.req.body_stream) return c.text(200, "text/plain", "buffered:" + c.req.body);
    std::string got;
    char buf[7];
    for (;;) {
      auto n = c.req.body_stream->read(buf, sizeof buf);
      if (!n) {
        std::lock_guard lk(mu);
        failure = n.error().message;
        return c.text(400, "text/plain", "failed:" + n.error().message);
      }
      if (*n == 0) break;
      got.append(buf, *n);
    }
    c.text(200, "text/plain", "streamed:" + got);
  };
  Running r(handler, o);
  std::string big(300000, 'q');
  auto s = testutil::http_post(r.base + "/stream", big);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "streamed:" + big);
  auto b = testutil::http_post(r.base + "/small", "0123456789");
  EXPECT_EQ(b->body, "buffered:0123456789");
  auto over = testutil::http_post(r.base + "/small", "0123456789x");
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, R"({"error":{"code":"PAYLOAD_TOO_LARGE","message":"Request body too large","details":{"max_bytes":10}}})");
  auto mine = testutil::http_post(r.base + "/overflow", "0123456789x");
  EXPECT_EQ(mine->status, 422);

  // Chunked, with Expect: the handler reads it all; then the connection is reused.
  int fd = dial(port_of(r.base));
  std::string req =
      "POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char cont[64] = {};
  ASSERT_GT(::read(fd, cont, sizeof cont - 1), 0);
  EXPECT_TRUE(std::string(cont).starts_with("HTTP/1.1 100 Continue")) << cont;
  std::string chunks = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, chunks.data(), chunks.size()), static_cast<ssize_t>(chunks.size()));
  std::string out = read_all(fd);
  EXPECT_NE(out.find("streamed:hello world"), std::string::npos) << out;
  EXPECT_NE(out.find("buffered:"), std::string::npos) << out;
  ::close(fd);

  // A body that stops arriving fails the handler's read after the stall time-out,
  // and the connection is dropped.
  o.body_stall_timeout = 300ms;
  Running stalling(handler, o);
  fd = dial(port_of(stalling.base));
  std::string part = "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly this";
  ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  auto dropped = read_to_close(fd);
  ASSERT_TRUE(dropped) << "still open";
  EXPECT_EQ(*dropped, "");
  auto seen = [&] {
    std::lock_guard lk(mu);
    return failure;
  };
  EXPECT_TRUE(eventually([&] { return !seen().empty(); }));
  EXPECT_EQ(seen(), "request body stalled");
  ::close(fd);
}

TEST(HttpServer, HandlerSeesItsClientLeave) {
  std::atomic<int> seen{-1};  // -1 running, 0 never gone, 1 gone
  std::atomic<bool> started{false};
  Running r([&](http::Ctx& c) {
    started = true;
    bool gone = false;
    for (int i = 0; i < 6000 && !gone; ++i) {  // at most 60 s
      gone = c.client_gone && c.client_gone();
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    seen = gone ? 1 : 0;
    c.text(200, "text/plain", "late");
  });
  int fd = dial(port_of(r.base));
  ASSERT_GE(fd, 0);
  const std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.load(), -1) << "still waiting while the client is there";
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return seen.load() != -1; }));
  EXPECT_EQ(seen.load(), 1);
}

// The records of events a client repeats at will: the detail of one is made only when it is
// written (the first of a spell), never for the ones only counted.
TEST(HttpServer, RepeatedEventsMakeTheirDetailOnlyWhenWritten) {
  auto logs = log::LogCapture::install();
  {
    WorkerPool pool(1, 4);
    net::HttpServer::Impl impl(net::ServerOptions{}, [](http::Ctx&) {}, pool);
    int made = 0;
    auto detail = [&] {
      ++made;
      return boost::json::object{{"made", made}};
    };
    for (int i = 0; i < 3; ++i) {
      impl.connection_broke("192.0.2.1", "left", detail);
      impl.cut_for_conduct("192.0.2.1", "too slow", detail);
    }
    EXPECT_EQ(made, 2);
    int written = 0;
    for (const auto& l : logs->lines()) written += l.find("\"made\":") != std::string::npos;
    EXPECT_EQ(written, 2);
  }
  log::set_writer(log::stderr_writer());
}
