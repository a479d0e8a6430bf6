// The usage reads from outside: fixture rows straight in the database file.
#include <gtest/gtest.h>

#include "api/live_server_fixture.h"

namespace qirova::ai {
namespace {
using namespace testfix;

class UsageHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    srv->user("mem");
    std::string sql = "INSERT INTO ai_turns (id, user_id, dm_id, provider, model, status, created_at) VALUES ";
    for (int i = 1; i <= 51; ++i)
      sql += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) +
             ", 'mem', 'dm', 'anthropic', 'm', 'rate_limited', '2025-03-01 10:00:00+00:00')";
    sql += ", (100, 'own', 'dm', 'anthropic', 'm', 'ok', '2025-03-02 23:30:00+00:00')";
    sql += ", (101, 'own', 'dm', 'anthropic', 'm', 'llm_error', '2025-03-03 00:00:00+00:00')";
    must(srv->db->exec_script(sql + ";"));
    must(srv->db->exec_script(
        "INSERT INTO ai_calls (turn_id, seq, model, status, created_at) VALUES (100, 2, 'm', 'ok', '2025-03-02 23:30:02+00:00'),"
        " (100, 1, 'm', 'ok', '2025-03-02 23:30:01+00:00');"
        "INSERT INTO ai_tool_logs (user_id, tool_name, args, result, created_at, turn_id) VALUES "
        "('own', 'list_users', '{}', 'r', '2025-03-02 23:30:01+00:00', 100),"
        "('own', 'x', '{}', 'r', '2025-03-01 00:00:00+00:00', NULL);"));
  }
  static void TearDownTestSuite() { delete srv; }
  static Reply get(const std::string& path, const std::string& uid = "own") { return srv->call("GET", path, uid); }
  static LiveServer* srv;
};
LiveServer* UsageHttp::srv = nullptr;

TEST_F(UsageHttp, BadInputIsRefused) {
  struct Case {
    const char *path, *message;
    int status;
  };
  for (auto c : {Case{"/api/admin/ai-usage/turns?from=2025-02-30", "Dates must be YYYY-MM-DD", 400},
                 Case{"/api/admin/ai-usage/turns?from=2025-03-02&to=2025-03-01", "from is after to", 400},
                 Case{"/api/admin/ai-usage/turns?status=bogus", "Unknown status", 400},
                 Case{"/api/admin/ai-usage/turns?before_id=x", "before_id must be a number", 400},
                 Case{"/api/admin/ai-usage/turns/abc", "Invalid turn id", 400},
                 Case{"/api/admin/ai-usage/turns/999999", "Turn not found", 404}}) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(err_message(r), c.message) << c.path;
  }
  EXPECT_EQ(err_message(get("/api/admin/ai-usage/turns", "mem")), "Missing permission: manage_ai");
}

TEST_F(UsageHttp, TurnsPageByIdAndFilterByClassAndDay) {
  auto r = get("/api/admin/ai-usage/turns?status=blocked");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.at("turns").as_array().size(), 50u);
  EXPECT_EQ(r.at("turns").as_array()[0].at("status_class"), "blocked");
  EXPECT_EQ(r.at("next_before_id"), 2);
  EXPECT_FALSE(r.at("turns").as_array()[0].as_object().contains("dm_id"));
  r = get("/api/admin/ai-usage/turns?status=blocked&before_id=2");
  EXPECT_EQ(r.at("turns").as_array().size(), 1u);
  EXPECT_TRUE(r.at("next_before_id").is_null());
  EXPECT_EQ(get("/api/admin/ai-usage/turns?limit=101").at("turns").as_array().size(), 50u);
  r = get("/api/admin/ai-usage/turns?from=2025-03-02&to=2025-03-02");
  ASSERT_EQ(r.at("turns").as_array().size(), 1u);
  EXPECT_EQ(r.at("turns").as_array()[0].at("id"), 100);
  EXPECT_TRUE(r.at("users").as_object().contains("own"));
}

TEST_F(UsageHttp, OneTurnAndTheToolLog) {
  auto r = get("/api/admin/ai-usage/turns/100");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.at("calls").as_array().size(), 2u);
  EXPECT_EQ(r.at("calls").as_array()[0].at("seq"), 1);
  EXPECT_EQ(r.at("tools").as_array().size(), 1u);
  EXPECT_EQ(r.at("users").at("own").at("username"), "name-own");
  r = get("/api/admin/ai-tool-logs?limit=500");
  ASSERT_EQ(r.at("logs").as_array().size(), 2u);
  EXPECT_EQ(r.at("logs").as_array()[0].at("turn_id"), 100);
  EXPECT_EQ(get("/api/admin/ai-tool-logs?tool=x").at("logs").as_array().size(), 1u);
  EXPECT_EQ(get("/api/admin/ai-tool-logs?legacy=1").at("logs").as_array().size(), 1u);
  EXPECT_EQ(get("/api/admin/ai-tool-logs?legacy=true").at("logs").as_array().size(), 2u);
}

}  // namespace
}  // namespace qirova::ai
