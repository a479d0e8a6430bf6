// The HTTP frame against hostile or careless clients, from outside: the real binary
// on port 0, raw sockets where a normal client would not misbehave.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "testutil/raw_socket.h"
#include "testutil/test_server.h"
#include "testutil/sanitizer.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::testutil;
using namespace std::chrono_literals;
using testutil::dial;
using testutil::exchange;
using testutil::read_all;

namespace {


size_t count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

const std::string kBadLogin = R"({"username":"nobody","password":"wrong-password"})";

class Hardening : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestServerOptions o;
    o.env["QIRO_HUB"] = " OFF ";
    auto s = TestServer::start(o);
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<TestServer> server_;
};
std::unique_ptr<TestServer> Hardening::server_;

}  // namespace

TEST_F(Hardening, HugeDeclaredBodiesAreRefusedBeforeAnyIsRead) {
  long idle = rss_kib(server_->process().pid());
  ASSERT_GT(idle, 0);
  std::vector<std::thread> ts;
  std::string answers[4];
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      int fd = dial(server_->port());
      std::string head = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         "Content-Length: 1073741824\r\n\r\n{";
      (void)!::write(fd, head.data(), head.size());
      answers[i] = read_all(fd);
      ::close(fd);
    });
  for (auto& t : ts) t.join();
  for (const auto& a : answers) {
    EXPECT_TRUE(a.starts_with("HTTP/1.1 413")) << a;
    EXPECT_NE(a.find(R"({"error":{"code":"PAYLOAD_TOO_LARGE","message":"Request body too large","details":{"max_bytes":1048576}}})"),
              std::string::npos) << a;
  }
  EXPECT_LT(rss_kib(server_->process().pid()) - idle, testutil::memory_bound_kib(64 * 1024));
  // A real 2 MiB body is refused the same way.
  auto r = server_->post("/api/auth/login", "{\"username\":\"" + std::string(2 << 20, 'a') + "\"}",
                         {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 413);
  EXPECT_NE(r->body.find("PAYLOAD_TOO_LARGE"), std::string::npos);
}

TEST_F(Hardening, MalformedChunksAndCodingsGetAnAnswer) {
  auto send = [&](const std::string& req) {
    int fd = dial(server_->port());
    (void)!::write(fd, req.data(), req.size());
    std::string out = read_all(fd);
    ::close(fd);
    return out;
  };
  EXPECT_TRUE(send("POST /api/csp-report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n").starts_with(
      "HTTP/1.1 400"));
  EXPECT_TRUE(send("POST /api/csp-report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n")
                  .starts_with("HTTP/1.1 501"));
}

TEST_F(Hardening, ForwardedClientAddressesAreCanonicalAndProxiesNeverBanned) {
  auto login = [&](std::string_view xff) {
    std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
    if (!xff.empty()) h.emplace_back("X-Forwarded-For", std::string(xff));
    auto r = server_->post("/api/auth/login", kBadLogin, h);
    return r ? r->status : -1;
  };
  // Five failures fill the window; the sixth is refused and bans the far address.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("10.1.1.1:5555"), 401) << i;
  EXPECT_EQ(login("10.1.1.1:5555"), 429);
  EXPECT_EQ(login("10.1.1.1"), 403);
  EXPECT_EQ(server_->get("/health", {{"X-Forwarded-For", "10.1.1.1"}})->status, 403);
  EXPECT_EQ(server_->get("/health")->status, 200);  // the proxy itself is not banned
  // The same address in its mapped IPv6 form is the same client.
  for (int i = 0; i < 6; ++i) login("10.77.0.1");
  EXPECT_EQ(server_->get("/api/ping", {{"X-Forwarded-For", "::ffff:10.77.0.1"}})->status, 403);
  // The trusted proxy (loopback, no header) is limited but never banned.
  for (int i = 0; i < 7; ++i) login("");
  EXPECT_EQ(login(""), 429);
  EXPECT_EQ(server_->get("/health")->status, 200);
}

// Bans and the memory-only routes answer on the I/O thread: each answer still goes
// through the access log, and a banned address is refused on every kind of route.
TEST_F(Hardening, BannedAddressIsRefusedOnEveryRouteKindAndEachAnswerIsLogged) {
  std::vector<std::pair<std::string, std::string>> far{{"X-Forwarded-For", "10.2.2.2"}};
  auto h = far;
  h.emplace_back("Content-Type", "application/json");
  for (int i = 0; i < 6; ++i) (void)server_->post("/api/auth/login", kBadLogin, h);
  for (const char* path : {"/health", "/api/ping", "/api/version", "/channels/x", "/api/legal/versions"}) {
    auto r = server_->get(path, far);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 403) << path;
    EXPECT_NE(r->body.find("IP_BANNED"), std::string::npos) << path;
    EXPECT_TRUE(r->header("X-Request-ID")) << path;
  }
  // The trailing-slash redirect is given before any middleware, as before.
  EXPECT_EQ(server_->get("/api/ping/", far)->status, 301);
  auto ok = server_->get("/channels/y?token=secret");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(server_->wait_file_contains("qiro.log", "GET     \"/channels/y?token=[REDACTED]\""));
  for (const char* path : {"/health", "/api/ping", "/channels/x"})
    EXPECT_TRUE(server_->wait_file_contains("qiro.log", std::string("10.2.2.2 | GET     \"") + path + "\""))
        << path;
  std::string log;
  {
    std::ifstream f(server_->data_dir() / "qiro.log");
    log.assign(std::istreambuf_iterator<char>(f), {});
  }
  EXPECT_EQ(log.find("token=secret"), std::string::npos);
  for (const char* path : {"/health", "/api/ping", "/channels/x"}) {
    auto at = log.find(std::string("10.2.2.2 | GET     \"") + path + "\"");
    ASSERT_NE(at, std::string::npos) << path;
    auto line_start = log.rfind('\n', at);
    EXPECT_NE(log.substr(line_start + 1, at - line_start).find("| 403 |"), std::string::npos) << path;
  }
}

TEST_F(Hardening, HubSwitchedOffAnswersAFixed404) {
  auto r = server_->get("/api/hub");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header("Cache-Control"), "no-store");
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body, R"({"error":{"code":"NOT_FOUND","message":"Not found","details":{}}})");
}

TEST(HardeningAccept, DescriptorExhaustionBacksOffQuietlyAndRecovers) {
  // UBSan's type checks open a pipe to probe memory: with every descriptor taken they find
  // none and halt the server on a report of their own.
  if (testutil::kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs descriptors this test takes away";
  auto s = TestServer::start();
  ASSERT_TRUE(s) << s.error().message;
  auto& srv = **s;
  std::string cmd = "prlimit --pid " + std::to_string(srv.process().pid()) + " --nofile=256:256";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto t0 = std::chrono::steady_clock::now();
  size_t before = count(srv.process().out(), "accept failed");
  std::vector<int> fds;
  for (int i = 0; i < 400; ++i) {
    int fd = dial(srv.port());
    if (fd >= 0) fds.push_back(fd);
  }
  std::this_thread::sleep_for(3s);  // the failures go on meanwhile
  // The record is written by the server's log writer, in its own time.
  EXPECT_TRUE(testutil::eventually([&] { return count(srv.process().out(), "accept failed") > before; }));
  size_t lines = count(srv.process().out(), "accept failed") - before;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, size_t(seconds) + 3) << "over " << seconds << " s";  // about one per second, not one per failure
  for (int fd : fds) ::close(fd);
  // Recovery waits out the accept back-off and the close of 400 connections: slow on a
  // busy machine or under the sanitizers, so the limit only catches a server that never
  // serves again.
  EXPECT_TRUE(testutil::eventually([&] {
    auto r = srv.get("/health");
    return r && r->status == 200;
  })) << [&] {
    const std::string out = srv.process().out() + srv.process().err();
    return out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  }();
}

// A chunked login whose trailer line is 200,000 bytes: 431 and a closed connection, and
// the server goes on serving (before, the parser threw on the I/O thread and the
// process aborted). Many short trailer lines end the same way.
TEST_F(Hardening, OversizedTrailersAreRefusedAndTheServerServesOn) {
  const std::string head = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n";
  std::string chunk = kBadLogin;
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  std::string many;
  for (int i = 0; many.size() < 400000; ++i) many += "X-" + std::to_string(i) + ": " + std::string(60, 'b') + "\r\n";
  for (const std::string& trailer : {"X-Long: " + std::string(200000, 'a') + "\r\n", many}) {
    std::string out = exchange(server_->port(), head + size + chunk + "\r\n0\r\n" + trailer + "\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 431")) << out.substr(0, 80);
    auto h = server_->get("/health");
    ASSERT_TRUE(h) << "the server is gone";
    EXPECT_EQ(h->status, 200);
  }
  EXPECT_TRUE(server_->process().running());
}
