// Batched sends on the media socket: one refused datagram costs only itself, and the mux
// thread's batched reads keep every datagram's own bytes and source.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "rtc/send_batch.h"
#include "rtc/udp_mux.h"

using namespace rtc;
using namespace std::chrono_literals;

namespace {

struct Sink {
  int fd = -1;
  Address addr;
  Sink() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t sl = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    Address::parse_ip("127.0.0.1", addr);
    addr.port = ntohs(sa.sin_port);
  }
  ~Sink() { ::close(fd); }
  // The first bytes of every datagram that arrives before the socket stays quiet for `quiet`.
  std::vector<uint8_t> firsts(std::chrono::milliseconds quiet = 300ms) {
    std::vector<uint8_t> out;
    uint8_t b[2048];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, int(quiet.count())) > 0) {
      if (::recv(fd, b, sizeof b, 0) > 0) out.push_back(b[0]);
    }
    return out;
  }
};

}  // namespace

// A datagram the kernel refuses (port 0) is dropped alone: the viewers queued before and
// after it in the same batch still get theirs, in order.
TEST(SendBatch, ARefusedDatagramCostsOnlyItself) {
  Sink a, b;
  Address refused = a.addr;
  refused.port = 0;
  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  SendBatch batch(false);
  struct Step { const Address* to; uint8_t mark; };
  const std::vector<Step> steps = {{&a.addr, 1}, {&refused, 2}, {&b.addr, 3}, {&refused, 4},
                                   {&refused, 5}, {&a.addr, 6}, {&refused, 7}};
  for (const Step& s : steps) {
    uint8_t d[100] = {s.mark};
    ASSERT_TRUE(batch.add(tx, *s.to, Bytes(d, sizeof d)));
  }
  batch.flush(tx);
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_EQ(a.firsts(), (std::vector<uint8_t>{1, 6}));
  EXPECT_EQ(b.firsts(), (std::vector<uint8_t>{3}));
  ::close(tx);
}

// Bursts larger than one read: every datagram reaches the unclaimed-datagram seam with its own
// first byte and source; one longer than the largest datagram is dropped and counted.
TEST(UdpMuxReads, BurstsKeepEachDatagramAndDropOversized) {
  auto m = UdpMux::open("127.0.0.1", 0);
  ASSERT_TRUE(m);
  auto mux = *m;
  std::mutex mu;
  std::vector<std::pair<uint16_t, uint8_t>> seen;  // (source port, first byte)
  mux->set_unclaimed_handler([&](MutBytes d, const Address& from) {
    std::lock_guard l(mu);
    seen.emplace_back(from.port, d[0]);
    return true;
  });
  Sink s1, s2;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(mux->port());
  auto send = [&](Sink& s, uint8_t first, size_t len) {
    std::vector<uint8_t> d(len, 0);
    d[0] = first;
    ::sendto(s.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  auto dropped = mux->counters().dropped.load();
  const int kCount = 100;
  for (int i = 0; i < kCount; ++i) {
    send(i % 2 ? s2 : s1, uint8_t(0x80 + i % 64), 200);
    if (i == 50) send(s1, 0x80, 1700);
  }
  auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    {
      std::lock_guard l(mu);
      if (seen.size() >= size_t(kCount)) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(50ms);
  mux->stop();
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(seen[size_t(i)].first, (i % 2 ? s2 : s1).addr.port) << i;
    EXPECT_EQ(seen[size_t(i)].second, 0x80 + i % 64) << i;
  }
  EXPECT_EQ(mux->counters().dropped.load(), dropped + 1);
}
