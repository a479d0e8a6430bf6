// The per-address caps of the real binary with TLS on, at full size (make bench-client-shares):
//  1. MAX_UNFINISHED_PER_IP=8: 40 clients at 40 addresses of one /24 (127.23.5.1-40) finish
//     their handshakes, then all GET /api/health at the same moment; then 40 from one address
//     (127.23.6.1) the same way: how many were answered, and what the records of the refused
//     ones name.
//  2. Default caps: 1,300 keep-alive connections from 250 addresses of one /24 (127.23.10.x),
//     each answering one GET /api/ping and staying open; then 1,100 of one address
//     (127.23.11.1), likewise: how many 200 and 503, and what the records of the 503s name;
//     then 1,100 connections of 127.0.0.3 that drip a request head (a byte every 5 s) beside a
//     client at 127.0.0.2 asking GET /api/health 4 times.
// Loopback only, bounded in count and time (about a minute).
//   client_shares
#include <signal.h>

#include <boost/json.hpp>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_status.h"
#include "bench/tls_client.h"
#include "testutil/test_server.h"

using namespace qirova;
using namespace std::chrono_literals;

namespace {

// The records of `msg` in the server's output: how many, and the counts they name per address
// (with what they say they count).
struct Named {
  size_t records = 0;
  std::map<std::string, uint64_t> by_address;
  std::string counted_per;
};

Named named(testutil::TestServer& srv, std::string_view msg) {
  Named n;
  std::istringstream in(srv.process().out() + srv.process().err());
  for (std::string line; std::getline(in, line);) {
    if (line.find(msg) == std::string::npos) continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    if (!o.contains("msg") || o.at("msg").as_string() != msg) continue;
    ++n.records;
    if (o.contains("counted_per")) n.counted_per = o.at("counted_per").as_string().c_str();
    if (o.contains("addresses"))
      for (const auto& kv : o.at("addresses").as_object()) n.by_address[std::string(kv.key())] += kv.value().to_number<uint64_t>();
  }
  return n;
}

void print_named(const char* what, const Named& n) {
  std::printf("  records \"%s\": %zu, naming", what, n.records);
  for (const auto& [a, c] : n.by_address) std::printf(" %s: %llu", a.c_str(), (unsigned long long)c);
  std::printf(" (counted_per \"%s\")\n", n.counted_per.c_str());
}

// n clients from from(i), all handshakes done (or refused) before any sends its GET.
std::map<int, int> at_once(int port, int n, const std::function<std::string(int)>& from) {
  std::map<int, int> statuses;
  std::mutex mu;
  std::barrier sync(n);
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&, i] {
      bench::TlsClient c(port, from(i));
      const bool in = c.connected() && c.handshake();
      sync.arrive_and_wait();
      const int st = in ? c.get("/api/health", true) : 0;
      std::lock_guard lk(mu);
      ++statuses[st];
    });
  for (auto& t : ts) t.join();
  return statuses;
}

void print_statuses(const char* what, const std::map<int, int>& s) {
  std::printf("%s:", what);
  for (const auto& [st, n] : s) std::printf(" %s %d", st ? std::to_string(st).c_str() : "refused", n);
  std::printf("\n");
}

// Opens n kept-alive connections on `threads` threads, each from from(i) with one GET; the
// connections stay in `kept`.
std::map<int, int> keep(int port, int n, int threads, const std::function<std::string(int)>& from,
                        std::vector<std::unique_ptr<bench::TlsClient>>& kept) {
  std::map<int, int> statuses;
  std::mutex mu;
  std::atomic<int> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      for (int i; (i = next++) < n;) {
        auto c = std::make_unique<bench::TlsClient>(port, from(i));
        const int st = c->connected() ? c->get("/api/ping") : 0;
        std::lock_guard lk(mu);
        ++statuses[st];
        kept.push_back(std::move(c));
      }
    });
  for (auto& t : ts) t.join();
  return statuses;
}

constexpr const char* kUnfinished = "[security] too many unfinished connections from one address, refused";
constexpr const char* kTlsShare = "[security] too many open TLS connections from one address, refused (503)";

int part1() {
  testutil::TestServerOptions so;
  so.tls = true;
  so.env = {{"MAX_UNFINISHED_PER_IP", "8"}};
  auto srv = testutil::TestServer::start(so);
  if (!srv) return std::fprintf(stderr, "server: %s\n", srv.error().message.c_str()), 1;
  const int port = (*srv)->port();
  print_statuses("1. MAX_UNFINISHED_PER_IP=8, 40 addresses of one /24 at once",
                 at_once(port, 40, [](int i) { return "127.23.5." + std::to_string(i + 1); }));
  print_statuses("   40 from one address (127.23.6.1) at once", at_once(port, 40, [](int) { return std::string("127.23.6.1"); }));
  std::this_thread::sleep_for(11s);  // the spell's summary
  print_named(kUnfinished, named(**srv, kUnfinished));
  return 0;
}

int part2() {
  testutil::TestServerOptions so;
  so.tls = true;
  auto srv = testutil::TestServer::start(so);
  if (!srv) return std::fprintf(stderr, "server: %s\n", srv.error().message.c_str()), 1;
  const int port = (*srv)->port();
  std::vector<std::unique_ptr<bench::TlsClient>> kept;
  print_statuses("2. 1,300 keep-alive connections from 250 addresses of one /24",
                 keep(port, 1300, 8, [](int i) { return "127.23.10." + std::to_string(i % 250 + 1); }, kept));
  print_statuses("   1,100 from one address (127.23.11.1)", keep(port, 1100, 8, [](int) { return std::string("127.23.11.1"); }, kept));
  // The kept ones are still answered.
  int again = 0;
  for (size_t i = 0; i < 1300; ++i) again += kept[i]->get("/api/ping") == 200;
  std::printf("   the first 1,300 asked again: %d answered 200\n", again);

  // Dripping connections of 127.0.0.3, a byte of a request head every 5 s, beside 127.0.0.2.
  std::vector<std::unique_ptr<bench::TlsClient>> drip;
  int dripping = 0;
  for (int i = 0; i < 1100; ++i) {
    auto c = std::make_unique<bench::TlsClient>(port, "127.0.0.3");
    if (c->connected() && c->handshake() && c->send("GET /api/health HTTP/1.1\r\nHo")) ++dripping;
    drip.push_back(std::move(c));
  }
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    while (!stop) {
      for (auto& c : drip)
        if (c->shaken()) (void)c->send("s");
      for (int k = 0; k < 50 && !stop; ++k) std::this_thread::sleep_for(100ms);
    }
  });
  int beside = 0;
  for (int i = 0; i < 4; ++i) {
    bench::TlsClient c(port, "127.0.0.2");
    beside += c.connected() && c.get("/api/health", true) == 200;
  }
  std::printf("   1,100 dripping connections of 127.0.0.3 (%d of them let in): 127.0.0.2 answered %d of 4\n", dripping, beside);
  stop = true;
  dripper.join();
  std::this_thread::sleep_for(11s);  // the spells' summaries
  print_named(kTlsShare, named(**srv, kTlsShare));
  print_named(kUnfinished, named(**srv, kUnfinished));
  return 0;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  if (bench::raise_open_files() < 8000) return std::fprintf(stderr, "open file limit below 8,000\n"), 2;
  if (int rc = part1()) return rc;
  return part2();
}
