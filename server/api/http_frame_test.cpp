// The HTTP frame from outside: the real binary on port 0 over real HTTP, plus one
// in-process router with a throwing test route.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "api/routes.h"
#include "common/pool.h"
#include "net/server.h"
#include "testutil/log_capture.h"
#include "testutil/test_server.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::testutil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = TestServer::start();
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<TestServer> server_;
};
std::unique_ptr<TestServer> Frame::server_;

HttpResponse must(Result<HttpResponse> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : HttpResponse{};
}

size_t count_lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST_F(Frame, HealthPingVersionAndTrailingSlash) {
  auto h = must(server_->get("/health"));
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"status":"ok"})");
  EXPECT_EQ(h.header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_TRUE(h.header("X-Request-ID"));
  EXPECT_TRUE(std::regex_match(*h.header("X-Request-ID"), std::regex("^[0-9a-f]{8}$")));
  EXPECT_EQ(must(server_->get("/api/ping")).body, R"({"message":"pong"})");
  auto v = must(server_->get("/api/version"));
  // The three members clients read, then the build's own (build_name_test.cpp).
  EXPECT_TRUE(v.body.starts_with(R"({"edition":"Torvane","protocol":"B3","version":"B2.6.62","commit":")")) << v.body;
  auto r = must(server_->get("/api/ping/"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/api/ping");
  EXPECT_FALSE(r.header("X-Request-ID"));  // redirected before any middleware
  auto p = must(server_->post("/api/csp-report/", "x"));
  EXPECT_EQ(p.status, 307);
  EXPECT_EQ(p.header("Location"), "/api/csp-report");
}

TEST_F(Frame, FallbackServesTheWebClient) {
  auto index = must(server_->get("/"));
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("The Qirova server is running"), std::string::npos);
  EXPECT_NE(index.body.find("/api/legal/embed/eula/en"), std::string::npos);
  const std::string csp = index.header("Content-Security-Policy-Report-Only").value_or("");
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; ")) << csp;
  EXPECT_TRUE(csp.ends_with("; frame-ancestors 'self'; report-uri /api/csp-report")) << csp;

  struct Case {
    std::string method, path;
  };
  for (const auto& c : std::vector<Case>{{"GET", "/"}, {"GET", "/channels/abc"}, {"GET", "/api/nope"},
                                         {"POST", "/api/ping"}, {"DELETE", "/health"}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpRequest q;
    q.method = c.method;
    q.url = server_->url(c.path);
    auto r = must(http_do(q));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, index.body);
    EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.header("Content-Security-Policy-Report-Only"), csp);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  }
  auto idx = must(server_->get("/index.html"));
  EXPECT_EQ(idx.status, 301);
  EXPECT_EQ(idx.header("Location"), "./");
  auto asset = must(server_->get("/assets/index.js"));
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(must(server_->get("/sw.js")).header("Cache-Control"), std::nullopt);
  for (auto [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"/assets/placeholder.woff2", "font/woff2"}, {"/fonts/placeholder.woff2", "font/woff2"},
           {"/fonts/placeholder.woff", "font/woff"}, {"/fonts/placeholder.ttf", "font/ttf"},
           {"/fonts/placeholder.otf", "font/otf"}})
    EXPECT_EQ(must(server_->get(path)).header("Content-Type"), type) << path;
}

TEST_F(Frame, AccessLogRedactsTokens) {
  EXPECT_EQ(must(server_->get("/api/ping?token=abc&b=1")).status, 200);
  // The access line itself, to its end (other log lines may name the same path).
  ASSERT_TRUE(server_->wait_file_contains("qiro.log", "GET     \"/api/ping?token=[REDACTED]&b=1\"\n"));
  std::string log = read_file(server_->data_dir() / "qiro.log");
  EXPECT_EQ(log.find("token=abc"), std::string::npos);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(log, m, std::regex(R"(\[ACCESS\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 200 \| +[0-9.]+(ns|µs|ms|s) \| +127\.0\.0\.1 \| GET     "/api/ping\?token=\[REDACTED\]&b=1"\n)")))
      << log;
}

TEST_F(Frame, CrossOriginPolicy) {
  auto evil = must(server_->get("/api/ping", {{"Origin", "https://evil.example"}}));
  EXPECT_EQ(evil.status, 403);
  EXPECT_EQ(evil.body, "");
  HttpRequest pre;
  pre.method = "OPTIONS";
  pre.url = server_->url("/api/ping");
  pre.headers = {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}};
  auto ok = must(http_do(pre));
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(ok.header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(ok.header("Access-Control-Allow-Headers"), "Origin,Content-Length,Content-Type,Authorization");
  EXPECT_EQ(ok.header("Access-Control-Max-Age"), "43200");
  pre.headers[0].second = "https://evil.example";
  EXPECT_EQ(must(http_do(pre)).status, 403);
  auto same = must(server_->get("/api/ping", {{"Origin", server_->base_url()}}));
  EXPECT_EQ(same.status, 200);
  EXPECT_FALSE(same.header("Access-Control-Allow-Origin"));
}

// A WebSocket upgrade refused for its Origin leaves one record naming both headers; a
// refused plain request leaves none. The refusals after it are only counted (500 origins must
// not write 500 records), in one record at the end of the interval that names the addresses,
// another address among them. The addresses are forwarded ones (the loopback peer is a
// trusted proxy).
TEST_F(Frame, RefusedUpgradeOriginIsLogged) {
  EXPECT_EQ(must(server_->get("/api/ping", {{"Origin", "https://rest.origin.example"}})).status, 403);
  auto upgrade = [&](const std::string& origin, const std::string& from) {
    return must(server_->get("/ws?token=secret-token", {{"Origin", origin},
                                                        {"X-Forwarded-For", from},
                                                        {"Connection", "Upgrade"},
                                                        {"Upgrade", "websocket"},
                                                        {"Sec-WebSocket-Version", "13"},
                                                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}))
        .status;
  };
  EXPECT_EQ(upgrade("https://chat.origin.example", "127.0.0.77"), 403);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(upgrade("https://o" + std::to_string(i) + ".origin.example", "127.0.0.77"), 403);
  EXPECT_EQ(upgrade("https://other.origin.example", "127.0.0.78"), 403);
  ASSERT_TRUE(server_->wait_file_contains("qiro.log", "more WebSocket upgrades refused for their Origin header"));
  std::string log = read_file(server_->data_dir() / "qiro.log");
  std::vector<std::string> records;
  for (size_t at = log.find("chat.origin.example"); at != std::string::npos; at = log.find("chat.origin.example", at + 1))
    records.push_back(log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1));
  ASSERT_EQ(records.size(), 1u) << log;
  const std::string& rec = records[0];
  EXPECT_NE(rec.find("\"level\":\"WARN\""), std::string::npos) << rec;
  EXPECT_NE(rec.find("the Origin header does not match the Host header"), std::string::npos) << rec;
  EXPECT_NE(rec.find("\"origin\":\"https://chat.origin.example\""), std::string::npos) << rec;
  EXPECT_NE(rec.find("\"host\":\"127.0.0.1:" + std::to_string(server_->port()) + "\""), std::string::npos) << rec;
  EXPECT_NE(rec.find("\"ip\":\"127.0.0.77\""), std::string::npos) << rec;
  EXPECT_EQ(rec.find("secret-token"), std::string::npos) << rec;
  EXPECT_EQ(log.find("rest.origin.example"), std::string::npos);
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(log.find("/o" + std::to_string(i) + ".origin.example"), std::string::npos) << log;
  const auto at = log.find("more WebSocket upgrades refused for their Origin header");
  const std::string later = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
  EXPECT_NE(later.find(R"("addresses":{"127.0.0.77":30,"127.0.0.78":1})"), std::string::npos) << later;
  EXPECT_NE(later.find(R"("count":31)"), std::string::npos) << later;
}

TEST_F(Frame, CSPReportsAreCutCleanedAndRotated) {
  const fs::path log = server_->data_dir() / "csp-violations.log";
  std::string report = "{\"csp-report\":\r\n{\"blocked-uri\":\"x\"}}";
  report += std::string(70000 - report.size(), 'a');
  auto r = must(server_->post("/api/csp-report", report, {{"Content-Type", "application/csp-report"}}));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  std::string text = read_file(log);
  ASSERT_EQ(count_lines(text), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\] ip=127\.0\.0\.1 )")));
  std::string stored = text.substr(m.length(), text.size() - m.length() - 1);
  EXPECT_EQ(stored.size(), 65536u);
  EXPECT_TRUE(stored.starts_with("{\"csp-report\":  {\"blocked-uri\""));

  EXPECT_EQ(must(server_->post("/api/csp-report", "  \n\t ")).status, 204);
  EXPECT_EQ(count_lines(read_file(log)), 1u);

  // At 5 MiB the next report moves the file to .1 (and .1 to .2) and starts afresh.
  std::ofstream(log, std::ios::binary | std::ios::trunc) << std::string(5 * 1024 * 1024, 'o');
  std::ofstream(fs::path(log.string() + ".1"), std::ios::binary | std::ios::trunc) << "older\n";
  EXPECT_EQ(must(server_->post("/api/csp-report", "{\"new\":1}")).status, 204);
  EXPECT_EQ(fs::file_size(log.string() + ".1"), 5u * 1024 * 1024);
  EXPECT_EQ(read_file(log.string() + ".2"), "older\n");
  EXPECT_NE(read_file(log).find("{\"new\":1}\n"), std::string::npos);
  EXPECT_EQ(count_lines(read_file(log)), 1u);
}

TEST_F(Frame, PortInUseEndsWithServerFailed) {
  TempDir dir;
  ProcessOptions po;
  po.cwd = dir.path();
  po.env = base_env();
  po.env["PORT"] = std::to_string(server_->port());
  auto p = Process::start(po);
  ASSERT_TRUE(p);
  auto st = (*p)->wait_exit(kPatience);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  std::string out = (*p)->out() + (*p)->err();
  EXPECT_NE(out.find("\"msg\":\"server failed\""), std::string::npos) << out;
  EXPECT_NE(out.find("address already in use"), std::string::npos) << out;
  EXPECT_NE(out.find("PORT " + std::to_string(server_->port()) + " is in use"), std::string::npos) << out;
  // The first server is unaffected.
  EXPECT_EQ(must(server_->get("/api/ping")).status, 200);
}

TEST(FrameShutdown, TerminateStopsGracefully) {
  auto s = TestServer::start();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(must((*s)->get("/health")).status, 200);
  ASSERT_TRUE((*s)->process().signal(SIGTERM));
  auto st = (*s)->process().wait_exit(testutil::kPatience);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited) << "signal " << st->signal << "\n" << (*s)->process().out() << (*s)->process().err();
  EXPECT_EQ(st->code, 0);
  EXPECT_NE((*s)->process().out().find("server exited gracefully"), std::string::npos);
}

using CaptureWriter = testutil::LogCapture;

TEST(FrameRecovery, ThrowingHandlerGives500AndServerKeepsServing) {
  TempDir dir;
  config::Config cfg;
  cfg.data_dir = dir.path().string();
  cfg.trusted_proxies = {"127.0.0.1", "::1"};
  auto capture = std::make_shared<CaptureWriter>();
  auto old = log::writer();
  log::set_writer(capture);
  log::set_text_format(false);
  api::RouteDeps deps;
  deps.cfg = &cfg;
  deps.log_writer = capture;
  auto router = api::build_router(deps);
  ASSERT_TRUE(router) << router.error().message;
  (*router)->group("/api").get("/test-throw", [](http::Ctx&) -> void {
    throw std::runtime_error("handler exploded near Bearer-abcdefghijklmnop");
  });
  WorkerPool pool(2, 16);
  net::ServerOptions so;
  so.address = "127.0.0.1:0";
  const http::Router* r = router->get();
  net::HttpServer server(so, [r](http::Ctx& c) { r->serve(c); }, pool);
  ASSERT_TRUE(server.listen());
  server.start();
  std::string base = "http://" + server.bound_address();

  auto boom = must(http_get(base + "/api/test-throw", {{"Authorization", "Bearer Bearer-abcdefghijklmnop"}}));
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  ASSERT_TRUE(boom.header("X-Request-ID"));
  EXPECT_EQ(must(http_get(base + "/api/ping")).body, R"({"message":"pong"})");
  (void)server.shutdown(std::chrono::steady_clock::now() + 2s);
  log::set_writer(old);

  std::string text = capture->get();
  EXPECT_NE(text.find("\"msg\":\"panic recovered\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"panic\":\"handler exploded near [REDACTED]\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"stack\":\""), std::string::npos);
  EXPECT_NE(text.find("\"req_id\":\"" + *boom.header("X-Request-ID") + "\""), std::string::npos);
  EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos);
  EXPECT_NE(text.find("| 500 |"), std::string::npos);
}
