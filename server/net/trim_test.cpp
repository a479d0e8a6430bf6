// The memory trimmer, counted: keep-alive clients that poll steadily take and give back
// their TLS buffers over and over, hold about as much all along, and are no burst. (That a
// burst is trimmed shows in the real server's memory: ws_storm_memory_test.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "net/loopback_test.h"
#include "testutil/wait.h"

namespace qirova::net {
namespace {

using namespace std::chrono_literals;
using loopback::Conn;
using loopback::Running;

constexpr std::string_view kPoll = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";

// One request on a kept-alive connection, its whole answer read.
bool poll_once(Conn& c) {
  if (!c.send(kPoll)) return false;
  auto answer = loopback::read_answer_with([&](char* b, size_t n) {
    auto got = c.recv_some(b, n, testutil::kPatience);
    return got ? long(*got) : -1L;
  });
  return answer.starts_with("HTTP/1.1 200");
}

class MemoryTrimmer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // The server's durations at half their defaults (the trimmer's looks, its latest, the
  // time an idle connection keeps its TLS buffers), so the clients' pace keeps its ratio.
  static ServerOptions halved() {
    ServerOptions o;
    o.trim_after = 1000ms;
    o.trim_latest = 2000ms;
    o.tls_buffers_idle = 500ms;
    return o;
  }
  static void health(http::Ctx& c) { c.text(200, "text/plain", "ok"); }
};

// 200 HTTPS keep-alive clients, each polling every 1.5 s for 22 s against the default
// durations (here all halved): the buffers each gives back after its idle second are taken
// again at its next poll. Counted as bursts they made a trim every trim_latest.
TEST_F(MemoryTrimmer, SteadyKeepAlivePollersStartAtMostTwoTrims) {
  Running srv(health, halved(), /*tls=*/true);
  constexpr int kClients = 200, kThreads = 4;
  constexpr std::chrono::milliseconds kPeriod = 750ms, kRun = 11s;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(std::make_unique<Conn>(srv.port, true));
    ASSERT_TRUE(conns.back()->ok());
    // A first request at once: a connection that has completed none counts toward the
    // address's cap of unfinished ones.
    ASSERT_TRUE(poll_once(*conns.back()));
  }
  const uint64_t before = srv.server->memory_trims();
  std::atomic<int> polls{0}, failed{0};
  const auto start = std::chrono::steady_clock::now(), end = start + kRun;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread's clients spread over the period, as independent pollers are.
      constexpr int kMine = kClients / kThreads;
      for (int round = 0; std::chrono::steady_clock::now() < end; ++round)
        for (int k = 0; k < kMine; ++k) {
          std::this_thread::sleep_until(start + round * kPeriod + kPeriod * k / kMine);
          if (std::chrono::steady_clock::now() >= end) return;
          (poll_once(*conns[size_t(t * kMine + k)]) ? polls : failed).fetch_add(1);
        }
    });
  for (auto& th : threads) th.join();
  const uint64_t trims = srv.server->memory_trims() - before;
  std::printf("%d polls of %d keep-alive clients: %llu trims\n", polls.load(), kClients, (unsigned long long)trims);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(polls.load(), kClients);
  EXPECT_LE(trims, 2u);
}

}  // namespace
}  // namespace qirova::net
