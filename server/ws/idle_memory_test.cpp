// What idle gateway connections cost the real server: signed-in sessions read past
// READY and then left alone, measured from the server process's resident memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "auth/jwt.h"
#include "common/timeutil.h"
#include "db/sqlite.h"
#include "testutil/process.h"
#include "testutil/sanitizer.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"

namespace qirova::ws {
namespace {

using namespace std::chrono_literals;
using testutil::rss_kib;

const std::string kSecret = "idle-memory-test-secret-0f3a9c1e7b5d";

// Idle connections must not hold buffers or reserved containers of their own: only
// the transport's and the session's state. A first batch warms the server up (its
// threads' allocator caches, the monitor's ring filled to its thousand entries), then
// the growth is taken over a second batch of 1,600. The bound (7.5 KiB) sits between what
// a connection costs now (~6.5 KiB, steady from run to run) and that plus a read buffer
// of 1.5 KiB reserved per connection again (the cost was 14 KiB while the monitor kept
// a thousand frames per thread), so such a return fails while allocator noise does not.
// A worker thread the server adds meanwhile (its pools grow with the load, as on a busy
// machine) brings its own allocator arena, 0.7 to 1.2 MiB as measured: each new thread
// widens the bound by 1.5 MiB.
TEST(IdleGatewayMemory, ConnectionsHeldIdleCostFewKiBEach) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  constexpr int kWarm = 400, kMeasured = 1600, kUsers = 20;
  if (rl.rlim_cur < kWarm + kMeasured + 200) GTEST_SKIP() << "open file limit too low: " << rl.rlim_cur;

  testutil::TestServerOptions opt;
  opt.env["JWT_SECRET"] = kSecret;
  opt.env["EMAIL_ENABLED"] = "false";
  auto s = testutil::TestServer::start(opt);
  ASSERT_TRUE(s) << s.error().message;
  auto& server = **s;
  {
    auto d = db::Db::open((server.data_dir() / "qiro.db").string());
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->exec_script("PRAGMA busy_timeout=5000;"));
    for (int i = 0; i < kUsers; ++i) {
      const std::string id = "idle-" + std::to_string(i);
      ASSERT_TRUE((*d)->exec("INSERT INTO users (id, username, password_hash, nickname, role, status, "
                             "signed_eula_version, signed_privacy_version, created_at) VALUES (?, ?, 'x', ?, "
                             "'member', 'offline', '2026-10-16', '2026-10-16', ?)",
                             id, id, id, time::format_rfc3339(time::now())));
    }
  }
  std::vector<std::string> tokens;
  for (int i = 0; i < kUsers; ++i) tokens.push_back(*auth::GenerateAccessToken("idle-" + std::to_string(i), kSecret, 600));

  std::vector<std::unique_ptr<testutil::WsClient>> held;
  auto open = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto c = testutil::ws_ready_session(server.port(), tokens[held.size() % kUsers]);
      if (!c) return false;
      held.push_back(std::move(c));
    }
    return true;
  };
  ASSERT_TRUE(open(kWarm));
  // Every answer so far is read; what the server still does for them (presence fan-outs
  // of the users coming online) has settled once a PING round trip on the last one ends.
  auto settle = [&] {
    ASSERT_TRUE(held.back()->send_text("{\"v\":1,\"op\":\"PING\",\"d\":{}}"));
    for (int k = 0; k < 50; ++k) {
      auto f = held.back()->read_frames(testutil::kPatience);
      ASSERT_TRUE(f);
      for (auto& x : *f)
        if (x.find("\"op\":\"PONG\"") != std::string::npos) return;
    }
    FAIL() << "no PONG";
  };
  settle();
  const pid_t pid = server.process().pid();
  const long before = rss_kib(pid), threads_before = testutil::thread_count(pid);
  ASSERT_TRUE(open(kMeasured));
  settle();
  const long after = rss_kib(pid), new_threads = std::max(0L, testutil::thread_count(pid) - threads_before);
  ASSERT_GT(before, 0);
  const double per_conn = double(after - before) / kMeasured;
  RecordProperty("kib_per_idle_connection", std::to_string(per_conn));
  std::printf("idle gateway connections: %.2f KiB each (%ld -> %ld KiB RSS over %d, %ld new threads)\n", per_conn,
              before, after, kMeasured, new_threads);
  // Under the sanitizers every buffer carries red zones and freed ones wait in quarantine
  // (about 340 KiB per connection measured): the bound there only catches a gross leak.
  const long bound = (testutil::kSanitized ? 1024L * kMeasured : 7680L * kMeasured / 1024) + 1536L * new_threads;
  EXPECT_LE(after - before, bound)
      << per_conn << " KiB per idle connection";
}

}  // namespace
}  // namespace qirova::ws
