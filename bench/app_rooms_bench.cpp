// App rooms (make bench-app-rooms).
//  1. End to end against the real binary: one room of 50 players over WebSocket, each
//     sending 1 KiB app broadcasts at RATE/50 per second for SECONDS; delivery latency
//     (send to IO_MESSAGE at every other player) p50/p99/max and deliveries/s; then the
//     in-rate doubled until deliveries stop keeping up (the per-player limit caps each
//     player at 30 messages/s, so 1,500/s in at most).
//  2. The room task alone, in process, limits lifted: 50 players whose send functions
//     only count, messages posted as fast as the queue takes them; messages/s relayed.
//   app_rooms_bench [rate=500] [seconds=5]
#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "bench/load_common.h"
#include "io/manager.h"

using namespace qirova;
using namespace qirova::bench;
namespace json = boost::json;

namespace {

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Run {
  double p50 = 0, p99 = 0, max = 0, delivered_per_s = 0;
  size_t sent = 0, delivered = 0;
};

Run run_rate(Sessions& ss, const std::string& ch, int rate, int seconds) {
  const std::string pad(1000, 'p');
  std::vector<double> lat;
  Run out;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::seconds(seconds);
  auto stop_reading = end + 2s;
  auto interval = std::chrono::nanoseconds(1000000000LL / rate);
  auto next = t0;
  size_t turn = 0;
  epoll_event evs[64];
  while (Clock::now() < stop_reading) {
    while (Clock::now() < end && Clock::now() >= next) {
      auto& c = *ss.clients[turn++ % ss.clients.size()];
      json::object d{{"channel_id", ch}, {"target", "broadcast"}, {"target_id", ""},
                     {"data", json::object{{"t", now_us()}, {"pad", pad}}}};
      (void)c.send_text(json::serialize(json::object{{"v", 1}, {"op", "IO_MESSAGE"}, {"d", d}}));
      ++out.sent;
      next += interval;
    }
    int n = epoll_wait(ss.ep, evs, 64, 1);
    for (int k = 0; k < n; ++k) {
      auto frames = ss.clients[evs[k].data.u32]->read_frames(1ms);
      if (!frames) continue;
      for (auto& f : *frames) {
        if (f.find("\"IO_MESSAGE\"") == std::string::npos) continue;
        auto at = f.find("\"t\":");
        if (at == std::string::npos) continue;
        lat.push_back(double(now_us() - std::stoll(f.substr(at + 4))) / 1000.0);
      }
    }
  }
  out.delivered = lat.size();
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    out.p50 = lat[lat.size() / 2];
    out.p99 = lat[std::min(lat.size() - 1, size_t(double(lat.size()) * 0.99))];
    out.max = lat.back();
  }
  out.delivered_per_s = double(out.delivered) / seconds;
  return out;
}

void room_task_alone() {
  testutil::TempDir dir;
  auto m = io::Manager::Create(dir.path().string());
  if (!m) return;
  io::Limits lim;
  lim.MaxMessageRate = 0;
  lim.MaxPayloadPerSec = 0;
  lim.MaxQueuedPerPlayer = 0;  // the room task's own rate, not the per-player share of its queue
  (*m)->SetLimits(lim);
  std::atomic<int64_t> deliveries{0};
  for (int i = 0; i < 50; ++i)
    (void)(*m)->Join("bench", "whiteboard", "peer", "u" + std::to_string(i), "U", "",
                     [&deliveries](const io::Frame&, Delivery) { ++deliveries; }, 0);
  std::this_thread::sleep_for(200ms);
  int64_t base = deliveries.load();
  const int kMessages = 40000;
  json::value data = json::object{{"pad", std::string(1000, 'p')}};
  auto t0 = Clock::now();
  for (int i = 0; i < kMessages; ++i)
    (*m)->SendMessage("bench", "u" + std::to_string(i % 50),
                      json::object{{"target", "broadcast"}, {"target_id", ""}, {"data", data}});
  int64_t want = base + int64_t(kMessages) * 49;
  auto limit = Clock::now() + 60s;
  while (deliveries.load() < want && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  double secs = ms_since(t0) / 1000.0;
  std::printf("room task alone: %d messages x 49 deliveries in %.2f s: %.0f messages/s relayed, %.0f deliveries/s\n",
              kMessages, secs, kMessages / secs, double(kMessages) * 49 / secs);
}

}  // namespace

int main(int argc, char** argv) {
  int rate = argc > 1 ? std::max(50, std::atoi(argv[1])) : 500;
  int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  LoadServer s;
  if (!s.start()) return 1;
  s.user("own", "owner");
  std::vector<std::string> users;
  for (int i = 0; i < 50; ++i) {
    users.push_back("player" + std::to_string(i));
    s.user(users.back());
  }
  auto r = s.call("own", "POST", "/api/channels", R"({"name":"bench room","type":"multi","subtype":"io"})");
  if (r.status != 201) return std::fprintf(stderr, "channel: %d %s\n", r.status, r.body.c_str()), 1;
  std::string ch(json::parse(r.body).at("channel").at("id").as_string());
  Sessions ss;
  if (!ss.connect(s.server->port(), users)) return 1;
  ss.drain(300ms);
  for (auto& c : ss.clients)
    (void)c->send_text(json::serialize(json::object{
        {"v", 1}, {"op", "IO_JOIN"}, {"d", json::object{{"channel_id", ch}, {"app_id", "whiteboard"}}}}));
  auto [ms, missing] = ss.wait_all("IO_JOINED", Clock::now(), 20s);
  if (missing) return std::fprintf(stderr, "%d players did not join\n", missing), 1;
  ss.drain(500ms);
  for (int in = rate; in <= rate * 8; in *= 2) {
    auto res = run_rate(ss, ch, in, seconds);
    std::printf("%5d msgs/s in (%zu sent): %.0f deliveries/s (want %d), latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                in, res.sent, res.delivered_per_s, in * 49, res.p50, res.p99, res.max);
    ss.drain(1s);
  }
  room_task_alone();
  return 0;
}
