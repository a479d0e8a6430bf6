// What a storm of gateway sessions leaves behind in the real server: many TLS sessions
// open at once (a restart's reconnects), each follows three channels, then all of them
// close. The server's resident memory must come back near idle once the storm is over,
// and storms in a row must not add up.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testutil/live_server_fixture.h"
#include "testutil/process.h"
#include "testutil/sanitizer.h"

namespace qirova::ws {
namespace {

using namespace std::chrono_literals;
using testfix::LiveServer;
using testutil::rss_kib;

long env_or(const char* name, long dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : dflt;
}

// Reads frames until `ops` of them have the op `op`; false on a timeout or a closed connection.
bool read_ops(testutil::WsClient& c, std::string_view op, int ops) {
  const std::string needle = "\"op\":\"" + std::string(op) + "\"";
  const auto end = std::chrono::steady_clock::now() + testutil::kPatience;
  for (int i = 0; i < 10000 && ops > 0; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    auto frames = c.read_frames(left);
    if (!frames) return false;
    for (auto& f : *frames)
      if (f.find(needle) != std::string::npos) --ops;
  }
  return ops <= 0;
}

class GatewayStorm : public ::testing::Test {
 protected:
  static constexpr int kUsers = 20;

  void SetUp() override {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    srv_ = std::make_unique<LiveServer>(std::map<std::string, std::string>{}, /*tls=*/true);
    srv_->user("own", "owner");
    for (int i = 0; i < kUsers; ++i) srv_->user("m" + std::to_string(i));
    // Public channels with some history each, so every SUBSCRIBE answers a MSG_SYNC of weight.
    const std::string text(1000, 'x');
    for (int k = 0; k < 3; ++k) {
      channels_.push_back(srv_->channel("own", {{"name", "storm-" + std::to_string(k)}, {"type", "text"}}));
      ASSERT_FALSE(channels_.back().empty());
      for (int m = 0; m < 50; ++m)
        testfix::must(srv_->db->exec(
            "INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at) "
            "VALUES ('channel', ?, 'own', ?, ?, ?)",
            channels_.back(), "storm-" + std::to_string(k) + "-" + std::to_string(m), text,
            time::format_rfc3339(time::now())));
    }
  }

  // The clients' addresses: `spread` lists how many addresses of each /24 there are
  // ("128,128,44": three offices' networks); session i connects from address i % all.
  void spread_over(const std::string& spread) {
    from_.clear();
    int net = 0;
    for (size_t at = 0; at <= spread.size(); ++net) {
      size_t end = spread.find(',', at);
      if (end == std::string::npos) end = spread.size();
      const int count = std::clamp(std::atoi(spread.substr(at, end - at).c_str()), 0, 254);
      for (int h = 1; h <= count; ++h) from_.push_back("127.31." + std::to_string(net + 1) + "." + std::to_string(h));
      at = end + 1;
    }
  }

  // `n` sessions opened together by several client threads, each past READY and the
  // MSG_SYNC of its three channels; all of them closed once every one is there.
  void storm(int n) {
    std::vector<std::unique_ptr<testutil::WsClient>> held(n);
    std::atomic<int> next{0}, failed{0};
    auto one = [&] {
      for (int i; (i = next.fetch_add(1)) < n;) {
        testutil::WsOptions o;
        o.tls = true;
        if (!from_.empty()) o.from = from_[size_t(i) % from_.size()];
        auto r = testutil::ws_connect(srv_->server->port(), "/ws?token=" + LiveServer::token("m" + std::to_string(i % kUsers)) + "&p=B3", o);
        if (!r || r->status != 101 || !read_ops(*r->client, "READY", 1)) {
          failed.fetch_add(1);
          continue;
        }
        for (auto& ch : channels_)
          if (!r->client->send_text(R"({"v":1,"op":"SUBSCRIBE","d":{"channel_id":")" + ch + "\"}}")) failed.fetch_add(1);
        if (!read_ops(*r->client, "MSG_SYNC", int(channels_.size()))) failed.fetch_add(1);
        held[i] = std::move(r->client);
      }
    };
    std::vector<std::thread> clients;
    // By hand QIRO_STORM_THREADS=300 opens every session at the same moment.
    const int threads = int(std::clamp<long>(env_or("QIRO_STORM_THREADS", 8), 1, 1000));
    for (int t = 0; t < threads; ++t) clients.emplace_back(one);
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed.load(), 0);
    peak_ = rss_kib(pid());
    for (auto& c : held)
      if (c) (void)c->send_close(1001, "going away");
    held.clear();
  }

  pid_t pid() { return srv_->server->process().pid(); }

  std::unique_ptr<LiveServer> srv_;
  std::vector<std::string> channels_;
  std::vector<std::string> from_;
  long peak_ = 0;
};

// After each storm the memory comes back within a bound of idle that is a fraction of what
// the storm took (sessions, their TLS state, READY and MSG_SYNC answers, freed on many
// threads): kept, it stays there for good (over 300 KiB a session was measured), so one
// storm fails, and storms in a row would add up. The wait only catches a hang: a trim
// follows a storm within seconds.
TEST_F(GatewayStorm, MemoryComesBackAfterEachStorm) {
  const int sessions = int(env_or("QIRO_STORM_SESSIONS", 150));
  const int rounds = int(env_or("QIRO_STORM_ROUNDS", 2));
  const long hold_s = env_or("QIRO_STORM_HOLD_S", 0);  // measurement runs: the figure this long after
  // From three networks at once, as offices reconnecting after a restart do (by hand, the
  // issue's 300: QIRO_STORM_SPREAD=128,128,44).
  const char* spread = std::getenv("QIRO_STORM_SPREAD");
  spread_over(spread && *spread ? spread : "64,64,22");
  // The server's threads and caches warmed by a few sessions, then idle.
  storm(16);
  std::this_thread::sleep_for(hold_s > 0 ? std::chrono::seconds(hold_s) : 6s);
  const long idle = rss_kib(pid());
  // A small fixed margin: far less than a storm's share (over 40 MiB at this size).
  const long bound = testutil::memory_bound_kib(12 * 1024 + 24L * sessions);
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE("storm " + std::to_string(r + 1));
    storm(sessions);
    const auto closed = std::chrono::steady_clock::now();
    long now = 0;
    if (hold_s > 0) {
      std::this_thread::sleep_for(std::chrono::seconds(hold_s));
      now = rss_kib(pid());
    }
    EXPECT_TRUE(testutil::eventually([&] { return (now = rss_kib(pid())) - idle < bound; }))
        << "idle " << idle << " KiB, peak " << peak_ << " KiB, now " << now << " KiB";
    std::printf("storm %d of %d sessions: RSS idle %ld KiB, right after %ld KiB, %ld KiB %.1f s after\n", r + 1,
                sessions, idle, peak_, now,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count());
  }
}

}  // namespace
}  // namespace qirova::ws
