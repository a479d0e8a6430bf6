// The per-address caps and shares of a TLS listener, from outside: each counts one client (an
// address), so users at distinct addresses of one /24 are each served in full beside a client
// that holds its own share; every refusal is on record, naming the address with a count.
#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "net/loopback_test.h"
#include "net/server.h"
#include "net/server_internal.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace std::chrono_literals;
using net::loopback::Conn;
using net::loopback::Running;

namespace {

constexpr const char* kUnfinished = "[security] too many unfinished connections from one address, refused";
constexpr const char* kTlsShare = "[security] too many open TLS connections from one address, refused (503)";

// The counts the records of `msg` name per address (each record checked to say what it counts).
std::map<std::string, uint64_t> named(log::LogCapture& logs, std::string_view msg) {
  std::map<std::string, uint64_t> by;
  for (const auto& line : logs.lines()) {
    auto v = boost::json::parse(line).as_object();
    if (v.at("msg").as_string() != msg) continue;
    EXPECT_EQ(v.at("counted_per").as_string(), net::kCountedPer) << line;
    for (const auto& kv : v.at("addresses").as_object()) by[std::string(kv.key())] += kv.value().to_number<uint64_t>();
  }
  return by;
}

void ok_handler(http::Ctx& c) { c.text(200, "text/plain", "ok"); }

// A refused client's library writes to a closed socket: a failed write, not the end of the test.
const bool kNoSigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// n clients from `from(i)`, each with its handshake done (or refused) before any sends its
// request: as many inside a request at once as the server lets in. The answers' first lines.
std::vector<std::string> at_once(int port, size_t n, const std::function<std::string(size_t)>& from) {
  std::vector<std::string> got(n);
  std::latch ready{ptrdiff_t(n)};
  std::vector<std::thread> ts;
  for (size_t i = 0; i < n; ++i)
    ts.emplace_back([&, i] {
      const std::string addr = from(i);
      Conn c(port, true, addr.c_str());
      ready.arrive_and_wait();
      if (!c.ok()) return;
      if (!c.send("GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return;
      const std::string head = c.read_head(testutil::kPatience);
      got[i] = head.substr(0, head.find("\r\n"));
    });
  for (auto& t : ts) t.join();
  return got;
}

size_t count_of(const std::vector<std::string>& v, std::string_view s) {
  size_t n = 0;
  for (const auto& x : v) n += x == s;
  return n;
}

}  // namespace

// Forty users at forty addresses of one /24 inside a request at once, under a cap of 8 per
// address: all are answered. Forty from one address: eight are, the others are refused, and
// the record names that address.
TEST(NetClientShares, TheUnfinishedCapCountsOneAddressNotItsNetwork) {
  auto logs = log::LogCapture::install();
  net::ServerOptions o;
  o.max_unfinished_per_client = 8;
  Running r(ok_handler, o, true);
  auto office = at_once(r.port, 40, [](size_t i) { return "127.23.5." + std::to_string(i + 1); });
  EXPECT_EQ(count_of(office, "HTTP/1.1 200 OK"), 40u);

  auto one = at_once(r.port, 40, [](size_t) { return std::string("127.23.6.1"); });
  EXPECT_EQ(count_of(one, "HTTP/1.1 200 OK"), 8u);
  // The first refusal is written at once, the rest in the spell's summary.
  EXPECT_TRUE(testutil::eventually([&] { return named(*logs, kUnfinished)["127.23.6.1"] == 32; }))
      << named(*logs, kUnfinished)["127.23.6.1"];
  EXPECT_EQ(named(*logs, kUnfinished).size(), 1u);
  log::set_writer(log::stderr_writer());
}

// Keep-alive connections of twelve addresses of one /24, more than one address's share of
// open TLS connections in all: each is answered and stays open. Past one address's own share,
// each further connection of it is answered 503, and the record of those names the address
// with their count.
TEST(NetClientShares, TheTlsShareCountsOneAddressAndItsRefusalsAreOnRecord) {
  auto logs = log::LogCapture::install();
  net::ServerOptions o;
  o.max_tls_per_client = 4;
  Running r(ok_handler, o, true);
  const std::string get = "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Conn>> kept;
  for (int round = 0; round < 3; ++round)
    for (int a = 1; a <= 12; ++a) {
      const std::string from = "127.23.7." + std::to_string(a);
      kept.push_back(std::make_unique<Conn>(r.port, true, from.c_str()));
      ASSERT_TRUE(kept.back()->ok()) << from;
      ASSERT_TRUE(kept.back()->send(get));
      ASSERT_TRUE(kept.back()->read_head().starts_with("HTTP/1.1 200")) << from;
      kept.back()->read_exact(2);
    }
  // Six of one address, one after the other: four answered, two refused.
  std::vector<std::string> heads;
  std::vector<std::unique_ptr<Conn>> one;
  for (int i = 0; i < 6; ++i) {
    one.push_back(std::make_unique<Conn>(r.port, true, "127.23.8.1"));
    ASSERT_TRUE(one.back()->ok());
    ASSERT_TRUE(one.back()->send(get));
    const std::string head = one.back()->read_head();
    heads.push_back(head.substr(0, head.find("\r\n")));
    if (head.starts_with("HTTP/1.1 200")) one.back()->read_exact(2);
  }
  EXPECT_EQ(count_of(heads, "HTTP/1.1 200 OK"), 4u);
  EXPECT_EQ(count_of(heads, "HTTP/1.1 503 Service Unavailable"), 2u);
  EXPECT_TRUE(testutil::eventually([&] { return named(*logs, kTlsShare)["127.23.8.1"] == 2; }))
      << named(*logs, kTlsShare)["127.23.8.1"];
  EXPECT_EQ(named(*logs, kTlsShare).size(), 1u);
  // The ones kept are still served.
  for (auto& c : kept) {
    ASSERT_TRUE(c->send(get));
    EXPECT_TRUE(c->read_head().starts_with("HTTP/1.1 200"));
    c->read_exact(2);
  }
  log::set_writer(log::stderr_writer());
}

// Connections of one address that drip their request head fill that address's cap; a client
// at the next address is answered every time.
TEST(NetClientShares, AClientBesideADrippingNeighbourIsAnswered) {
  net::ServerOptions o;
  o.max_unfinished_per_client = 8;
  Running r(ok_handler, o, true);
  std::vector<std::unique_ptr<Conn>> drip;
  size_t in = 0;
  for (int i = 0; i < 20; ++i) {
    drip.push_back(std::make_unique<Conn>(r.port, true, "127.0.0.3"));
    if (drip.back()->ok() && drip.back()->send("GET / HTTP/1.1\r\nHost")) ++in;
  }
  EXPECT_LE(in, 8u);
  for (int i = 0; i < 4; ++i) {
    Conn c(r.port, true, "127.0.0.2");
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(c.read_until_closed().starts_with("HTTP/1.1 200")) << i;
  }
}
