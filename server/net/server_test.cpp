#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "net/server.h"
#include "testutil/http_client.h"
#include "testutil/process.h"

using namespace qirova;
using namespace std::chrono_literals;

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

// A raw socket to the server, for what a normal client would not do.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (int i = 0; i < 1000; ++i) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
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
  o.header_timeout = 200ms;
  o.idle_timeout = 300ms;
  Running r([](http::Ctx& c) { c.text(200, "text/plain", "ok"); }, o);
  // A header that never completes is dropped after the header time-out.
  int fd = dial(port_of(r.base));
  std::string part = "GET / HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(fd), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ::close(fd);
  // An idle kept-alive connection is closed after the idle time-out.
  fd = dial(port_of(r.base));
  std::string one = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, one.data(), one.size()), static_cast<ssize_t>(one.size()));
  t0 = std::chrono::steady_clock::now();
  std::string out = read_all(fd);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ::close(fd);
}

TEST(HttpServer, BodyLimitAndFullPool) {
  net::ServerOptions o;
  o.body_limit = 1000;
  std::atomic<bool> release{false};
  Running r(
      [&](http::Ctx& c) {
        if (c.req.path == "/slow")
          for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
        c.text(200, "text/plain", "ok");
      },
      o, 1, 1);
  auto big = testutil::http_post(r.base + "/x", std::string(5000, 'a'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // One worker busy, one request queued: a third is refused with 503.
  std::thread a([&] { (void)testutil::http_get(r.base + "/slow"); });
  std::this_thread::sleep_for(100ms);
  std::thread b([&] { (void)testutil::http_get(r.base + "/slow"); });
  std::this_thread::sleep_for(100ms);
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
  for (int i = 0; i < 200 && !started; ++i) std::this_thread::sleep_for(5ms);
  auto down = r.server.shutdown(std::chrono::steady_clock::now() + 5s);
  t.join();
  EXPECT_TRUE(down);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "done");
  EXPECT_FALSE(testutil::http_get(r.base + "/after"));
}
