// An office beside a crowd of stalled handshakes, against the real binary with TLS on (make
// bench-office-crowd; bench/crowd_v4_v6.sh runs the IPv6 case in a network namespace). For
// SECONDS (40): 40 users at 40 addresses of one /24 (127.23.5.1-40; "v6": fd00:2::1-40 of one
// /64) each make new TLS connections back to back, one GET /api/ping each, 0.2 s apart; 20 users
// whose ClientHello comes 1-4 s after their connect, each in its own /24 (127.24.u.1; "v6": in
// the office's /64) do the same; and a crowd opens RATE (2,000) connections a second, each from
// another /24 (127.50-199.x.1; "v6": a fresh /64 of fd00:1::/48 each), sends one byte and then
// nothing, each held 6 s. Reports how many of the office's and of the late users' connections
// were answered, the crowd's count, the server's RSS (idle, peak) and its records of the
// handshakes dropped (how many, the drops they count, whether any names a user's address).
//   office_crowd [v4|v6] [rate=2000] [seconds=40]
#include <signal.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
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

constexpr const char* kDropped = "[security] too many TLS handshakes in progress, the longest silent dropped";

double mib(long kib) { return double(kib) / 1024.0; }

// The crowd: RATE connections a second for SECONDS, each from another /24 (v6: another /64 of
// one /48), one byte each, then nothing for 6 s.
testutil::BareCrowdOptions crowd_options(int port, const std::string& to, bool v6, double rate, int seconds) {
  testutil::BareCrowdOptions co;
  co.port = port;
  co.to = to;
  if (v6) {
    co.from.push_back("fd00:1::/48");
  } else {
    for (int a = 50; a < 200; ++a)
      for (int b = 0; b < 256; ++b) co.from.push_back("127." + std::to_string(a) + "." + std::to_string(b) + ".1");
    std::shuffle(co.from.begin(), co.from.end(), std::mt19937(1));
  }
  co.send = "\x16";
  co.rate = rate;
  co.hold = 6s;
  co.duration = std::chrono::seconds(seconds);
  co.max_connects = size_t(rate * seconds) + 1;
  return co;
}

// The office's 40 users and the 20 late ones, each connecting again and again until `end`.
void run_users(int port, const std::string& to, bool v6, Clock::time_point end, Tally& office, Tally& late) {
  std::vector<std::thread> ts;
  for (int u = 1; u <= 40; ++u)
    ts.emplace_back([&, u] {
      const std::string from = v6 ? "fd00:2::" + std::to_string(u) : "127.23.5." + std::to_string(u);
      while (Clock::now() < end) {
        office.note(testutil::slow_tls_get(port, from, 0ms, "/api/ping", to));
        std::this_thread::sleep_for(200ms);
      }
    });
  for (int u = 1; u <= 20; ++u)
    ts.emplace_back([&, u] {
      const std::string from = v6 ? "fd00:2::1:" + std::to_string(u) : "127.24." + std::to_string(u) + ".1";
      std::mt19937 rnd{unsigned(u)};
      while (Clock::now() < end) {
        const auto delay = std::chrono::milliseconds(1000 + rnd() % 3001);
        late.note(testutil::slow_tls_get(port, from, delay, "/api/ping", to));
        std::this_thread::sleep_for(200ms);
      }
    });
  for (auto& t : ts) t.join();
}

// The server's records of dropped handshakes: how many, the drops they count, and the drops
// they name at a user's address.
struct DropRecords {
  size_t records = 0;
  uint64_t dropped = 0, users_named = 0;
};
DropRecords drop_records(const std::string& output) {
  DropRecords d;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.find(kDropped) == std::string::npos) continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    ++d.records;
    const auto& o = v.as_object();
    if (o.contains("dropped")) d.dropped += o.at("dropped").to_number<uint64_t>();
    if (o.contains("addresses"))
      for (const auto& kv : o.at("addresses").as_object()) {
        const std::string a(kv.key());
        if (a.starts_with("127.23.") || a.starts_with("127.24.") || a.starts_with("fd00:2:"))
          d.users_named += kv.value().to_number<uint64_t>();
      }
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::crowd_args(argc, argv, "office_crowd", 2000, 40, 10000);
  if (!args) return 2;
  const bool v6 = args->v6;
  const double rate = args->rate;
  const int seconds = args->seconds;
  auto srv = bench::start_crowd_server(rate * 6.5, 1024);
  if (!srv) return 1;
  const int port = srv->port();
  const pid_t pid = srv->process().pid();
  const std::string to = v6 ? "::1" : "127.0.0.1";
  std::this_thread::sleep_for(1s);
  const long idle = bench::proc_kib(pid, "VmRSS");

  testutil::BareCrowd crowd(crowd_options(port, to, v6, rate, seconds));
  std::atomic<bool> stop_peak{false};
  std::atomic<long> peak{0};
  std::thread pt([&] {
    while (!stop_peak) {
      peak = std::max(peak.load(), bench::proc_kib(pid, "VmRSS"));
      std::this_thread::sleep_for(50ms);
    }
  });
  crowd.start();
  std::this_thread::sleep_for(1s);  // the crowd at full rate first
  Tally office, late;
  run_users(port, to, v6, Clock::now() + std::chrono::seconds(seconds) - 1s, office, late);
  crowd.join();
  stop_peak = true;
  pt.join();
  std::this_thread::sleep_for(11s);  // the last summary of the drops
  const DropRecords d = drop_records(srv->process().out() + srv->process().err());

  std::printf("%s: crowd %zu connects (%zu sent their byte, %zu failed) at %.0f/s for %d s, each held 6 s\n", v6 ? "v6" : "v4",
              crowd.opened(), crowd.sent(), crowd.failed(), rate, seconds);
  std::printf("  office (40 users, one %s): %d of %d answered (%.2f %%)\n", v6 ? "/64" : "/24", office.ok.load(),
              office.total.load(), 100.0 * office.ok / std::max(1, office.total.load()));
  std::printf("  late ClientHello 1-4 s (20 users): %d of %d answered (%.2f %%)\n", late.ok.load(), late.total.load(),
              100.0 * late.ok / std::max(1, late.total.load()));
  if (!office.first_error.empty() || !late.first_error.empty())
    std::printf("  first failures: office \"%s\", late \"%s\"\n", office.first_error.c_str(), late.first_error.c_str());
  std::printf("  server RSS idle %.1f MiB, peak %.1f MiB\n", mib(idle), mib(peak));
  std::printf("  drop records: %zu counting %llu dropped; drops named at a user's address: %llu\n", d.records,
              (unsigned long long)d.dropped, (unsigned long long)d.users_named);
  return 0;
}
