// App storage (make bench-app-storage).
//  1. End to end against the real binary: one player in one whiteboard room, the store
//     filled to 4 MiB with 1 KiB values, then SETS sets of 1 KiB values (replacing keys
//     of the store) kept WINDOW in flight; answered sets per second.
//  2. The write-back alone: a 5 MiB store written through its temporary file, fsync
//     and rename; milliseconds per write.
//   app_storage_bench [sets=40000] [window=128]
#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <thread>
#include <filesystem>

#include "bench/load_common.h"
#include "io/manager.h"
#include "io/storage.h"

using namespace qirova;
using namespace qirova::bench;
namespace json = boost::json;

namespace {

// Sends `total` sets (keys k0..k<keys-1> in turn) with at most `window` unanswered.
double run_sets(testutil::WsClient& c, const std::string& ch, int total, int window, int keys, int64_t& seq) {
  const std::string value(1018, 'v');  // 1,020 bytes encoded with its quotes
  int sent = 0, answered = 0, errors = 0;
  auto t0 = Clock::now();
  auto limit = t0 + 300s;
  while (answered < total && Clock::now() < limit) {
    while (sent < total && sent - answered < window) {
      json::object d{{"channel_id", ch}, {"op", "set"}, {"key", "k" + std::to_string(sent % keys)},
                     {"value", value}, {"seq", ++seq}};
      (void)c.send_text(json::serialize(json::object{{"v", 1}, {"op", "IO_STORAGE_REQ"}, {"d", d}}));
      ++sent;
    }
    auto frames = c.read_frames(50ms);
    if (!frames) {
      if (!c.open()) break;
      continue;
    }
    for (auto& f : *frames) {
      if (f.find("\"IO_STORAGE_RES\"") == std::string::npos) continue;
      ++answered;
      if (f.find("\"status\":\"ok\"") == std::string::npos) ++errors;
    }
  }
  double secs = ms_since(t0) / 1000.0;
  if (errors) std::fprintf(stderr, "%d sets answered with an error\n", errors);
  if (answered < total) std::fprintf(stderr, "only %d of %d sets answered\n", answered, total);
  return answered / secs;
}

// The room task alone, in process: the same sets posted as fast as its queue takes them.
void room_alone(int total) {
  testutil::TempDir dir;
  auto m = io::Manager::Create(dir.path().string());
  if (!m) return;
  // The room's own cost is measured here, not the per-player limits.
  io::Limits lim = (*m)->GetLimits();
  lim.MaxStorageRate = 0;
  lim.MaxStoragePayloadPerSec = 0;
  lim.MaxQueuedPerPlayer = 0;
  (*m)->SetLimits(lim);
  std::atomic<int64_t> answers{0};
  io::SendFunc count = [&answers](const io::Frame&, Delivery) { ++answers; };
  (void)(*m)->Join("1", "whiteboard", "peer", "u", "U", "", count, 0);
  json::value value(std::string(1018, 'v'));
  auto set = [&](int i) {
    (*m)->SendStorageReqFrom("1", "u", json::object{{"op", "set"}, {"key", "k" + std::to_string(i % 4000)}, {"value", value}},
                             i, count);
  };
  for (int i = 0; i < 4000; ++i) set(i);
  auto limit = Clock::now() + 60s;
  while (answers.load() < 4001 && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  int64_t base = answers.load();
  auto t0 = Clock::now();
  for (int i = 0; i < total; ++i) set(i);
  while (answers.load() < base + total && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  double secs = ms_since(t0) / 1000.0;
  std::printf("room task alone: %d sets of 1 KiB on a 4 MiB store in %.2f s: %.0f sets/s answered\n", total, secs,
              total / secs);
}

void write_back_alone() {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir.path() / "storage");
  io::Storage st((dir.path() / "storage").string());
  io::Store store;
  std::string enc;
  io::AppendStoreJSON(enc, json::value(std::string(1018, 'v')));
  for (int i = 0; store.Length() < 5 * 1048576 - 2048; ++i) store.Put("k" + std::to_string(i), enc);
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    auto t0 = Clock::now();
    auto r = st.SaveAll("1", store, io::kMaxStorageQuota);
    ms.push_back(ms_since(t0));
    if (!r) std::fprintf(stderr, "write failed: %s\n", r.error().text.c_str());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("write-back of a %.2f MiB store: median %.1f ms, max %.1f ms (10 writes)\n",
              double(store.Length()) / 1048576, ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 40000;
  int window = argc > 2 ? std::max(1, std::atoi(argv[2])) : 128;
  LoadServer s;
  if (!s.start()) return 1;
  s.user("own", "owner");
  s.user("player");
  auto r = s.call("own", "POST", "/api/channels", R"({"name":"store","type":"multi","subtype":"io"})");
  if (r.status != 201) return std::fprintf(stderr, "channel: %d %s\n", r.status, r.body.c_str()), 1;
  std::string ch(json::parse(r.body).at("channel").at("id").as_string());
  Sessions ss;
  if (!ss.connect(s.server->port(), {"player"})) return 1;
  ss.drain(300ms);
  auto& c = *ss.clients[0];
  (void)c.send_text(json::serialize(json::object{
      {"v", 1}, {"op", "IO_JOIN"}, {"d", json::object{{"channel_id", ch}, {"app_id", "whiteboard"}}}}));
  auto [ms, missing] = ss.wait_all("IO_JOINED", Clock::now(), 20s);
  if (missing) return std::fprintf(stderr, "the player did not join\n"), 1;
  int64_t seq = 0;
  const int keys = 4000;  // about 4 MiB of 1 KiB values
  double fill = run_sets(c, ch, keys, window, keys, seq);
  std::printf("fill: %d sets of 1 KiB (store ~4 MiB) at %.0f sets/s\n", keys, fill);
  double rate = run_sets(c, ch, total, window, keys, seq);
  std::printf("%d sets of 1 KiB on a 4 MiB store, %d in flight: %.0f sets/s answered\n", total, window, rate);
  room_alone(total);
  write_back_alone();
  return 0;
}
