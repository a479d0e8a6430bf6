// The forwarding path on one core: each publisher packet is SRTP-unprotected once, kept as one
// shared packet, then for every bound sender re-headed (SSRC, payload type, a fresh
// transport-wide sequence number), stored in that sender's NACK ring, SRTP-protected with the
// sender's own context and sent to a loopback sink socket.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "rtc/peer_connection.h"
#include "rtc/send_batch.h"
#include "rtc/srtp.h"
#include "rtc/srtp_oracle.h"

using namespace rtc;

namespace {

struct Viewer {
  std::unique_ptr<SrtpContext> out;
  uint32_t ssrc;
  uint16_t twcc = 0;
  std::array<std::shared_ptr<const SharedPacket>, 4096> ring;
};

struct Publisher {
  std::unique_ptr<SrtpContext> in;
  std::vector<std::vector<uint8_t>> packets;  // protected, in sequence
  size_t next = 0;
};

// Protects `count` packets ahead of the timed loop and opens a fresh inbound context.
void refill(Publisher& pub, size_t payload, size_t count, uint16_t& seq) {
  std::vector<uint8_t> key(28, 7);
  auto out = std::move(*SrtpContext::create(SrtpProfile::AeadAes128Gcm, key, SrtpContext::Direction::Outbound));
  pub.in = std::move(*SrtpContext::create(SrtpProfile::AeadAes128Gcm, key, SrtpContext::Direction::Inbound));
  std::vector<uint8_t> body(payload, 0x42);
  uint8_t tw[2] = {0, 0};
  rtp::Extension ext{3, Bytes(tw, 2)};
  pub.packets.assign(count, {});
  for (auto& p : pub.packets) {
    p.resize(1500 + kSrtpTrailer);
    store16(tw, seq);
    size_t n = rtp::build(MutBytes(p.data(), 1500), {false, 96, seq, seq * 3000u, 0xabcdef}, std::span(&ext, 1), body);
    out->protect_rtp(p.data(), n, p.size());
    p.resize(n);
    ++seq;
  }
  pub.next = 0;
}

void BM_Forward(benchmark::State& state) {
  const size_t viewers = size_t(state.range(0));
  const size_t payload = size_t(state.range(1));
  const bool send = state.range(2) != 0;
  const bool batched = state.range(2) == 2;  // sendmmsg per 64 datagrams, as the mux thread does
  SendBatch batch(false);
  Address sink_addr;
  Address::parse_ip("127.0.0.1", sink_addr);
  std::vector<Viewer> vs(viewers);
  for (size_t i = 0; i < viewers; ++i) {
    std::vector<uint8_t> k(28, uint8_t(i + 9));
    vs[i].out = std::move(*SrtpContext::create(SrtpProfile::AeadAes128Gcm, k, SrtpContext::Direction::Outbound));
    vs[i].ssrc = uint32_t(1000 + i);
  }
  int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sink, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t sl = sizeof sa;
  getsockname(sink, reinterpret_cast<sockaddr*>(&sa), &sl);
  sink_addr.port = ntohs(sa.sin_port);
  // Our side of every viewer's pair, named on each datagram as the media port does.
  Address self = sink_addr;
  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

  Publisher pub;
  uint16_t seq = 0;
  refill(pub, payload, 20000, seq);
  uint64_t forwarded = 0;
  uint8_t wire[1500 + kSrtpTrailer], out[1500 + kSrtpTrailer];
  for (auto _ : state) {
    if (pub.next == pub.packets.size()) {
      state.PauseTiming();
      refill(pub, payload, 20000, seq);
      state.ResumeTiming();
    }
    auto& src = pub.packets[pub.next++];
    size_t n = src.size();
    std::memcpy(wire, src.data(), n);  // the receive buffer
    if (!pub.in->unprotect_rtp(wire, n)) state.SkipWithError("unprotect failed");
    auto p = SharedPacket::from(Bytes(wire, n));
    for (auto& v : vs) {
      v.ring[p->rtp.seq % v.ring.size()] = p;
      uint8_t tw[2];
      store16(tw, v.twcc++);
      rtp::Extension ext{3, Bytes(tw, 2)};
      size_t m = rtp::build(MutBytes(out, 1500), {p->rtp.marker, 96, p->rtp.seq, p->rtp.timestamp, v.ssrc},
                            std::span(&ext, 1), p->rtp.payload);
      v.out->protect_rtp(out, m, sizeof out);
      if (batched) batch.add(tx, sink_addr, self, Bytes(out, m));
      else if (send) ::sendto(tx, out, m, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      ++forwarded;
    }
    // The sink is never read: once its buffer is full the kernel drops what arrives, which
    // keeps the receiving side's cost out of the figure.
    if (batched && (pub.next & 15) == 0) batch.flush(tx);
  }
  state.counters["forwarded_per_s"] = benchmark::Counter(double(forwarded), benchmark::Counter::kIsRate);
  ::close(tx);
  ::close(sink);
}

// One AES-GCM protect per packet of `payload` bytes: ours (0) or the reference library (1).
void BM_Protect(benchmark::State& state) {
  const bool reference = state.range(0) != 0;
  const size_t payload = size_t(state.range(1));
  std::vector<uint8_t> key(28, 5), body(payload, 0x42);
  auto ours = std::move(*SrtpContext::create(SrtpProfile::AeadAes128Gcm, key, SrtpContext::Direction::Outbound));
  auto lib = std::move(*LibSrtp::create(SrtpProfile::AeadAes128Gcm, key, LibSrtp::Direction::Outbound));
  uint8_t buf[1500 + kSrtpTrailer];
  uint16_t seq = 0;
  for (auto _ : state) {
    size_t n = rtp::build(MutBytes(buf, 1500), {false, 96, seq++, 0, 0x1234}, {}, body);
    bool ok = reference ? lib->protect_rtp(buf, n, sizeof buf) : ours->protect_rtp(buf, n, sizeof buf);
    benchmark::DoNotOptimize(ok);
  }
}

}  // namespace

BENCHMARK(BM_Protect)->Args({0, 160})->Args({1, 160})->Args({0, 1100})->Args({1, 1100});

// (viewers per publisher packet, payload bytes): audio-sized and video-sized packets.
// (viewers per publisher packet, payload bytes, send: 0 none, 1 one sendto each, 2 batched).
BENCHMARK(BM_Forward)
    ->Args({1, 160, 1})
    ->Args({4, 1100, 1})
    ->Args({1, 160, 2})
    ->Args({4, 160, 2})
    ->Args({4, 1100, 2})
    ->Args({10, 1100, 2})
    ->Args({4, 1100, 0})
    ->UseRealTime();

BENCHMARK_MAIN();
