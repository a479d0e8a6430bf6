// Slow TLS clients beside a crowd of bare TCP connects, against the real binary with TLS on
// (make bench-slow-handshakes; bench/crowd_v4_v6.sh runs the IPv6 case in a network
// namespace). For each ClientHello delay (300 ms, then 100 ms) a crowd connects RATE (4,000)
// times a second for SECONDS (20), sending nothing and closing each connection after 2 s, from
// 16,000 loopback addresses (127.3.x.y; "v6": a fresh address of fd00:1::/64 each). Beside it:
// one client (127.4.0.1 / fd00:2::1) makes 50 handshakes, each ClientHello `delay` after its
// connect, and GETs /api/ping; six clients behind one address (127.5.0.1 / fd00:2::6) do the
// same until the crowd ends; a client with no delay asks every 200 ms. Reports how many of each
// completed, the no-delay client's answer times and the server's RSS (idle and peak).
//   slow_handshakes [v4|v6] [rate=4000] [seconds=20]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/crowd_start.h"
#include "bench/proc_status.h"
#include "testutil/test_server.h"
#include "testutil/tls_crowd.h"

using namespace qirova;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using Tally = bench::TlsTally;

struct Peak {
  pid_t pid;
  std::atomic<bool> stop{false};
  std::atomic<long> peak{0};
  void run() {
    while (!stop) {
      peak = std::max(peak.load(), bench::proc_kib(pid, "VmRSS"));
      std::this_thread::sleep_for(50ms);
    }
  }
};

double mib(long kib) { return double(kib) / 1024.0; }

// One crowd of `seconds` with the slow clients beside it; prints its line.
void run_once(testutil::TestServer& srv, bool v6, double rate, int seconds, std::chrono::milliseconds delay) {
  const std::string to = v6 ? "::1" : "127.0.0.1";
  const std::string single = v6 ? "fd00:2::1" : "127.4.0.1";
  const std::string nat = v6 ? "fd00:2::6" : "127.5.0.1";
  const std::string fast = v6 ? "fd00:2::9" : "127.6.0.1";
  testutil::BareCrowdOptions co;
  co.port = srv.port();
  co.to = to;
  if (v6) {
    co.from.push_back("fd00:1::/64");
  } else {
    for (int x = 0; x < 64; ++x)
      for (int y = 1; y <= 250; ++y) co.from.push_back("127.3." + std::to_string(x) + "." + std::to_string(y));
  }
  co.rate = rate;
  co.hold = 2s;
  co.duration = std::chrono::seconds(seconds);
  co.max_connects = size_t(rate * seconds) + 1;

  Peak peak{srv.process().pid()};
  std::thread pt([&] { peak.run(); });
  testutil::BareCrowd crowd(co);
  crowd.start();
  std::this_thread::sleep_for(1s);  // the crowd at full rate first
  const auto end = Clock::now() + std::chrono::seconds(seconds) - 1s;

  Tally one, six;
  std::vector<double> fast_secs;
  std::mutex fast_mu;
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    for (int i = 0; i < 50 && Clock::now() < end; ++i) one.note(testutil::slow_tls_get(srv.port(), single, delay, "/api/ping", to));
  });
  for (int k = 0; k < 6; ++k)
    ts.emplace_back([&] {
      while (Clock::now() < end) six.note(testutil::slow_tls_get(srv.port(), nat, delay, "/api/ping", to));
    });
  Tally quick;
  ts.emplace_back([&] {
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      auto r = testutil::slow_tls_get(srv.port(), fast, 0ms, "/api/ping", to);
      quick.note(r);
      {
        std::lock_guard lk(fast_mu);
        fast_secs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      }
      std::this_thread::sleep_until(t0 + 200ms);
    }
  });
  for (auto& t : ts) t.join();
  crowd.join();
  peak.stop = true;
  pt.join();
  std::sort(fast_secs.begin(), fast_secs.end());
  auto pct = [&](double p) { return fast_secs.empty() ? 0.0 : fast_secs[size_t(p * double(fast_secs.size() - 1))]; };
  std::printf("%s delay %3lld ms: crowd %zu connects (%zu failed) in %d s | one client %d/%d | six behind one address %d/%d"
              " | no delay %d/%d, answer median %.3f s, p95 %.3f s, max %.3f s | server RSS peak %.1f MiB\n",
              v6 ? "v6" : "v4", (long long)delay.count(), crowd.opened(), crowd.failed(), seconds, one.ok.load(),
              one.total.load(), six.ok.load(), six.total.load(), quick.ok.load(), quick.total.load(), pct(0.5), pct(0.95),
              pct(1.0), mib(peak.peak));
  if (!one.first_error.empty() || !six.first_error.empty())
    std::printf("  first failures: one \"%s\", six \"%s\"\n", one.first_error.c_str(), six.first_error.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::crowd_args(argc, argv, "slow_handshakes", 4000, 20, 20000);
  if (!args) return 2;
  const bool v6 = args->v6;
  const double rate = args->rate;
  const int seconds = args->seconds;
  auto srv = bench::start_crowd_server(rate * 2.5, 512);
  if (!srv) return 1;
  std::this_thread::sleep_for(1s);
  std::printf("server RSS idle %.1f MiB\n", mib(bench::proc_kib(srv->process().pid(), "VmRSS")));
  for (auto d : {300ms, 100ms}) {
    run_once(*srv, v6, rate, seconds, d);
    std::this_thread::sleep_for(3s);  // the crowd's last connections gone
  }
  return 0;
}
