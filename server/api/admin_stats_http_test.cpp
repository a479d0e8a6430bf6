// The dashboard's statistics and metrics routes against the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testutil/live_server_fixture.h"
#include "testutil/sanitizer.h"
#include "db/record.h"

namespace qirova::api {
namespace {
using namespace testfix;
namespace fs = std::filesystem;

// Both tests read from one server. The statistics test checks exact user counts, so a new test
// that adds users has to run after it or use a server of its own.
class AdminStatsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The blanks and the capital letter are deliberate: stats() expects "docker" in the reply, so
    // the value has to be trimmed and compared without regard to case.
    srv = new LiveServer(std::map<std::string, std::string>{{"QIRO_RUNTIME", " Docker "}});
    srv->user("own", "owner");
    srv->user("mem");
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // Returns a copy of the figures, so a snapshot taken earlier stays unchanged for comparison
  // after the data has been altered. The managed flag is checked here because it sits beside
  // "stats", not inside it.
  static json::object stats() {
    auto r = srv->call("GET", "/api/admin/stats", "own");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.at("managed"), "docker");
    return r.body.at("stats").as_object();
  }
  static LiveServer* srv;
};
LiveServer* AdminStatsTest::srv = nullptr;

TEST_F(AdminStatsTest, StatisticsFollowTheData) {
  auto before = stats();
  const char* members[] = {"total_users", "online_users", "banned_users", "total_messages", "today_messages",
                           "total_channels", "text_channels", "voice_channels", "forum_channels", "page_channels",
                           "forum_messages", "forum_files", "forum_files_size", "dm_conversations", "dm_messages",
                           "dm_files", "dm_files_size", "db_size_bytes", "uploads_size_bytes", "io_apps_size_bytes",
                           "io_storage_size_bytes", "io_logs_size_bytes", "pages_size_bytes", "total_pages",
                           "uptime_seconds", "memory_alloc", "memory_sys", "live_tasks"};
  // With the size equal and each name present, an added member fails the test just as a missing
  // one does.
  EXPECT_EQ(before.size(), std::size(members));
  for (auto m : members) EXPECT_TRUE(before.contains(m) && before.at(m).is_int64()) << m;
  // The two users created in the suite's setup.
  EXPECT_EQ(before.at("total_users"), 2);
  EXPECT_EQ(before.at("banned_users"), 0);
  EXPECT_GT(before.at("live_tasks").as_int64(), 1);
  // The sanitizers' allocator answers mallinfo with zeros.
  if (!testutil::kSanitized) {
    EXPECT_GT(before.at("memory_sys").as_int64(), 0);
  }

  srv->user("b1");
  // A banned user still counts in the total, which is why 3 users and 1 banned are expected below.
  must(srv->db->exec("UPDATE users SET banned_at = ? WHERE id = 'b1'", db::time_text(time::now())));
  auto channel = srv->channel("own", {{"name", "counted"}, {"type", "text"}});
  const auto now = time::now();
  // One message is from now and one from 72 hours ago, so the total must grow by 2 and today's
  // count by 1. Three full days put the older one outside today at any hour.
  for (auto when : {now, now - std::chrono::hours(24 * 3)})
    must(srv->db->exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at) "
                       "VALUES ('channel', ?, 'own', ?, 'x', ?)",
                       channel, "c" + std::to_string(when.time_since_epoch().count()), db::time_text(when)));
  // Two folder levels below uploads, so the file is counted only if the size is summed
  // recursively.
  const fs::path nested = srv->server->data_dir() / "uploads" / "deep" / "er";
  fs::create_directories(nested);
  // The temporary stream closes at the end of the statement, so the 1234 bytes are on disk before
  // the figures are read.
  std::ofstream(nested / "f.bin") << std::string(1234, 'x');

  auto after = stats();
  EXPECT_EQ(after.at("total_users"), 3);
  EXPECT_EQ(after.at("banned_users"), 1);
  // Compared with the earlier snapshot and not with fixed numbers, so whatever a new server
  // already contains does not matter.
  EXPECT_EQ(after.at("text_channels").as_int64(), before.at("text_channels").as_int64() + 1);
  EXPECT_EQ(after.at("total_messages").as_int64(), before.at("total_messages").as_int64() + 2);
  EXPECT_EQ(after.at("today_messages").as_int64(), before.at("today_messages").as_int64() + 1);
  EXPECT_EQ(after.at("uploads_size_bytes").as_int64(), before.at("uploads_size_bytes").as_int64() + 1234);
  EXPECT_GT(after.at("db_size_bytes").as_int64(), 0);
  // An upper bound only: the reported size may be smaller than the database file but not larger.
  EXPECT_LE(after.at("db_size_bytes").as_int64(), int64_t(fs::file_size(srv->server->data_dir() / "qiro.db")));
  EXPECT_EQ(err_message(srv->call("GET", "/api/admin/stats", "mem")), "Missing permission: manage_server");
}

TEST_F(AdminStatsTest, MetricsCarryTheHostCounters) {
  auto r = srv->call("GET", "/api/admin/system-metrics", "own");
  ASSERT_EQ(r.status, 200);
  const auto& m = r.body.at("metrics").as_object();
  // The parser stores an integer as signed or unsigned depending on its size, so both kinds are
  // accepted.
  for (auto k : {"uptime_seconds", "live_tasks", "num_cpu", "memory_alloc", "memory_sys", "cpu_total", "cpu_idle",
                 "mem_total_bytes", "mem_available_bytes", "net_rx_bytes", "net_tx_bytes"})
    EXPECT_TRUE(m.contains(k) && (m.at(k).is_int64() || m.at(k).is_uint64())) << k;
  EXPECT_TRUE(m.at("runtime_version").is_string());
  // Idle time is part of the total, so it can equal the total but not exceed it.
  EXPECT_GE(json::value_to<uint64_t>(m.at("cpu_total")), json::value_to<uint64_t>(m.at("cpu_idle")));
  std::ifstream info("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  // Takes the label and the number from the first line: "MemTotal: 16384 kB" gives 16384, which
  // times 1024 is the 16777216 bytes the route must report.
  info >> key >> kib;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(json::value_to<uint64_t>(m.at("mem_total_bytes")), kib * 1024);
  EXPECT_EQ(err_message(srv->call("GET", "/api/admin/system-metrics", "mem")), "Missing permission: manage_system");
}

}  // namespace
}  // namespace qirova::api
