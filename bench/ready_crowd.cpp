// READY against a running server on loopback: how long from the connect to the READY frame,
// one session after another or many at once, and the counts it carried.
//   ready_crowd PORT SECRET seq N USER            N opens of USER one after another
//   ready_crowd PORT SECRET crowd N USERS_FILE    N sessions at once, round-robin over the
//                                                 user ids of the file (one a line)
//   ready_crowd PORT SECRET spread N SECS USERS_FILE  N sessions whose connects are spread evenly
//                                                 over SECS seconds (a crowd reconnecting after a
//                                                 restart); each one's time from its own connect
//   ready_crowd PORT SECRET counts USER           USER's unread_counts and mention_counts
// Ends with "RESULT mode=... sessions=... ready=... p50_ms=... max_ms=...".
#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/jwt.h"
#include "config/build_info.h"
#include "testutil/ws_client.h"

using namespace qirova;
using namespace std::chrono_literals;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

int g_port = 0;
std::string g_secret;

// Opens a session as `uid` and reads until READY (bounded); its payload, or nothing.
std::optional<json::object> open_until_ready(const std::string& uid, std::chrono::milliseconds patience) {
  auto tok = auth::GenerateAccessToken(uid, g_secret, 3600);
  if (!tok) return std::nullopt;
  testutil::WsOptions o;
  o.timeout = patience;
  auto r = testutil::ws_connect(g_port, "/ws?token=" + *tok + "&p=" + std::string(build::kProtocol), o);
  if (!r || r->status != 101) return std::nullopt;
  const auto deadline = Clock::now() + patience;
  for (int i = 0; i < 64 && Clock::now() < deadline; ++i) {
    auto frames = r->client->read_frames(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!frames) return std::nullopt;
    for (auto& f : *frames) {
      boost::system::error_code ec;
      auto v = json::parse(f, ec);
      if (ec || !v.is_object()) continue;
      auto& o2 = v.as_object();
      if (auto* op = o2.if_contains("op"); op && op->is_string() && op->as_string() == "READY")
        return o2.at("d").as_object();
    }
  }
  return std::nullopt;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void report(const char* mode, std::vector<double> times, size_t sessions) {
  std::sort(times.begin(), times.end());
  double p50 = times.empty() ? 0 : times[times.size() / 2];
  double mx = times.empty() ? 0 : times.back();
  std::printf("RESULT mode=%s sessions=%zu ready=%zu p50_ms=%.2f max_ms=%.2f\n", mode, sessions, times.size(), p50,
              mx);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: ready_crowd PORT SECRET seq N USER | crowd N USERS_FILE | counts USER\n");
    return 2;
  }
  g_port = std::atoi(argv[1]);
  g_secret = argv[2];
  const std::string mode = argv[3];
  if (mode == "counts") {
    auto d = open_until_ready(argv[4], 120s);
    if (!d) return std::fprintf(stderr, "no READY\n"), 1;
    std::printf("unread_counts %s\nmention_counts %s\ndm_unread_counts %s\n",
                json::serialize(d->at("unread_counts")).c_str(), json::serialize(d->at("mention_counts")).c_str(),
                json::serialize(d->at("dm_unread_counts")).c_str());
    return 0;
  }
  if (argc < 6) return 2;
  const int n = std::clamp(std::atoi(argv[4]), 1, 5000);
  if (mode == "seq") {
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      if (open_until_ready(argv[5], 120s)) times.push_back(ms_since(t0));
    }
    report("seq", times, size_t(n));
    return times.size() == size_t(n) ? 0 : 1;
  }
  if (mode == "crowd" || mode == "spread") {
    const bool spread = mode == "spread";
    if (spread && argc < 7) return 2;
    const double secs = spread ? std::clamp(std::atof(argv[5]), 0.0, 600.0) : 0.0;
    std::vector<std::string> users;
    std::ifstream in(argv[spread ? 6 : 5]);
    for (std::string line; std::getline(in, line) && users.size() < 10000;)
      if (!line.empty()) users.push_back(line);
    if (users.empty()) return std::fprintf(stderr, "no users\n"), 2;
    std::vector<double> times;
    double last_ready = 0;  // from the first connect
    std::mutex mu;
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    Clock::time_point t0;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        while (go.load() == 0) std::this_thread::yield();
        const auto start = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs * i / n));
        std::this_thread::sleep_until(start);
        auto d = open_until_ready(users[size_t(i) % users.size()], 120s);
        double t = ms_since(start);
        if (d) {
          std::lock_guard lk(mu);
          times.push_back(t);
          last_ready = std::max(last_ready, ms_since(t0));
        }
      });
    std::this_thread::sleep_for(200ms);  // every thread waiting at the line
    t0 = Clock::now();
    go.store(1);
    for (auto& t : threads) t.join();
    report(spread ? "spread" : "crowd", times, size_t(n));
    if (spread) std::printf("RESULT last_ready_after_first_connect_ms=%.2f\n", last_ready);
    return times.size() == size_t(n) ? 0 : 1;
  }
  return 2;
}
