// The real binary with TLS on, from outside: a burst of bare TCP connects (nothing sent) from
// 1,500 addresses, more than there are handshake places, lands while slow clients (their
// ClientHello 300 ms after their connect; one alone and six behind one address) wait to send:
// every slow client completes, since a connection that has sent nothing holds no handshake
// place. The full rate (thousands a second for 20 s, and from one IPv6 /64) is measured by
// bench/slow_handshakes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <future>
#include <string>
#include <vector>

#include "testutil/test_server.h"
#include "testutil/tls_crowd.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace std::chrono_literals;

TEST(SlowHandshakes, SlowClientsCompleteBesideABurstOfBareConnects) {
  constexpr size_t kCrowd = 1500;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < kCrowd + 512) GTEST_SKIP() << "open file limit " << rl.rlim_cur << " is below the crowd";
  testutil::TestServerOptions so;
  so.tls = true;
  auto srv = testutil::TestServer::start(so);
  ASSERT_TRUE(srv) << srv.error().message;
  const int port = (*srv)->port();

  // The slow clients connect first and hold their ClientHellos while the burst comes.
  std::vector<std::future<testutil::SlowTlsResult>> slow;
  slow.push_back(std::async(std::launch::async, [&] { return testutil::slow_tls_get(port, "127.4.0.1", 300ms); }));
  for (int i = 0; i < 6; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return testutil::slow_tls_get(port, "127.5.0.1", 300ms); }));
  // One connect from each of 1,500 addresses (at most two of them per address with the slow
  // clients' own), as fast as they go, each held for 2 s.
  testutil::BareCrowdOptions co;
  co.port = port;
  for (int x = 0; x < 6; ++x)
    for (int y = 1; y <= 250; ++y) co.from.push_back("127.3." + std::to_string(x) + "." + std::to_string(y));
  co.rate = 100000;
  co.hold = 2s;
  co.duration = 1s;
  co.max_connects = kCrowd;
  testutil::BareCrowd crowd(co);
  crowd.start();
  for (size_t i = 0; i < slow.size(); ++i) {
    auto got = slow[i].get();
    EXPECT_TRUE(got.ok) << "slow client " << i << ": " << got.error;
  }
  // A client with no delay, while the crowd still waits.
  auto quick = testutil::slow_tls_get(port, "127.6.0.1", 0ms);
  EXPECT_TRUE(quick.ok) << quick.error;
  crowd.join();
  EXPECT_EQ(crowd.opened(), kCrowd) << crowd.failed() << " failed";
}
