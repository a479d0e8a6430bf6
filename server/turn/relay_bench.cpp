// ChannelData through the relay to a media-port stand-in on loopback and back: relayed packets
// per second of the relay's one thread. The per-user rate cap is lifted for the measurement.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "turn/client.h"
#include "turn/credentials.h"
#include "turn/loopback_udp.h"
#include "turn/relay.h"

namespace {
using namespace qirova::turn;

// CPU seconds used so far by this process's thread named `name` (from /proc).
double thread_cpu_seconds(const std::string& name) {
  double total = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    total += double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }
  return total;
}

// Sends bursts of kBurst datagrams with `send_one` and, after each, waits until `handled`
// stops moving (bounded: 2 s); reports packets per second of the relay thread's own CPU time
// (the figure per core), per second of wall time, and the share delivered.
template <class Send>
void relay_bursts(benchmark::State& state, const std::atomic<uint64_t>& handled, Send send_one) {
  constexpr int kBurst = 20000;
  uint64_t relayed = 0;
  const double cpu_before = thread_cpu_seconds("turn-relay");
  for (auto _ : state) {
    const uint64_t before = handled.load();
    for (int i = 0; i < kBurst; ++i) send_one();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    uint64_t last = ~uint64_t(0);
    while (std::chrono::steady_clock::now() < until) {
      uint64_t now = handled.load();
      if (now - before >= uint64_t(kBurst) || now == last) break;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    relayed += handled.load() - before;
  }
  const double cpu = thread_cpu_seconds("turn-relay") - cpu_before;
  state.counters["relayed_per_core_s"] = cpu > 0 ? double(relayed) / cpu : 0;
  state.counters["relayed_per_s"] = benchmark::Counter(double(relayed), benchmark::Counter::kIsRate);
  state.counters["delivered_share"] = double(relayed) / double(uint64_t(kBurst) * state.iterations());
}

constexpr const char* kBenchSecret = "bench-secret";

// A relay on loopback that may reach `media`, with no rate limit in the way.
auto open_bench_relay(const rtc::Address& media) {
  RelayOptions o;
  o.port = 0;
  o.relay_ip = loopback(0);
  o.secret = kBenchSecret;
  o.allowed_peers = {media};
  o.limits.rate_bits_per_second = uint64_t(1) << 50;
  return Relay::open(o);
}

// A client of that relay holding valid credentials.
auto open_bench_client(Relay& relay) {
  auto client = Client::open(loopback(relay.port()), false);
  auto creds = MakeCredentials(kBenchSecret, std::chrono::seconds(600), "bench", unix_now());
  (*client)->set_credentials(creds->username, creds->password);
  return client;
}

void BM_ChannelDataToMediaPort(benchmark::State& state) {
  LoopbackUdp sink;
  const rtc::Address media = sink.addr;

  auto relay = open_bench_relay(media);
  if (!relay) return state.SkipWithError(relay.error().message.c_str());
  auto client = open_bench_client(**relay);
  if (!(*client)->allocate() || !(*client)->channel_bind(0x4000, media))
    return state.SkipWithError("allocation failed");

  std::vector<uint8_t> payload(size_t(state.range(0)), 0x80);  // RTP-like
  const auto& counters = (*relay)->counters();
  relay_bursts(state, counters.to_peers, [&] { (*client)->send_channel_data(0x4000, payload); });
  (void)(*relay)->close();
}
BENCHMARK(BM_ChannelDataToMediaPort)->Arg(160)->Arg(1200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The other way: the media port's datagrams to the relayed address, to the client as
// ChannelData from the listener (the answer path, which names the address the client wrote to).
void BM_MediaPortToChannelData(benchmark::State& state) {
  LoopbackUdp sink;
  const rtc::Address media = sink.addr;

  auto relay = open_bench_relay(media);
  if (!relay) return state.SkipWithError(relay.error().message.c_str());
  auto client = open_bench_client(**relay);
  auto relayed = (*client)->allocate();
  if (!relayed || !(*client)->channel_bind(0x4000, media)) return state.SkipWithError("allocation failed");
  // The client's socket is never read: once its buffer is full the kernel drops what arrives.
  int big = 1 << 20;
  setsockopt((*client)->fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

  std::vector<uint8_t> payload(size_t(state.range(0)), 0x80);
  const auto& counters = (*relay)->counters();
  relay_bursts(state, counters.to_clients, [&] { sink.send_to(relayed->port, payload); });
  (void)(*relay)->close();
}
BENCHMARK(BM_MediaPortToChannelData)->Arg(160)->Arg(1200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
