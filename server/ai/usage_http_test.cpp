// The usage reads from outside: fixture rows straight in the database file.
#include <gtest/gtest.h>

#include "testutil/live_server_fixture.h"

namespace qirova::ai {
namespace {
using namespace testfix;

// The tests share one server and one set of seeded rows. Tests that add rows of their own delete
// them at the end, because the others check exact counts.
class UsageHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    srv->user("mem");
    std::string sql = "INSERT INTO ai_turns (id, user_id, dm_id, provider, model, status, created_at) VALUES ";
    // One more blocked turn than the 50 of a page, so that a second page exists.
    for (int i = 1; i <= 51; ++i)
      sql += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) +
             ", 'mem', 'dm', 'anthropic', 'm', 'rate_limited', '2025-03-01 10:00:00+00:00')";
    // Turns 100 and 101 lie on either side of midnight UTC, which lets a one-day filter prove both
    // of its edges. They also bring in the classes "ok" and "error".
    sql += ", (100, 'own', 'dm', 'anthropic', 'm', 'ok', '2025-03-02 23:30:00+00:00')";
    sql += ", (101, 'own', 'dm', 'anthropic', 'm', 'llm_error', '2025-03-03 00:00:00+00:00')";
    must(srv->db->exec_script(sql + ";"));
    // The calls are stored with seq 2 before seq 1, so a reply in storage order would be noticed.
    // The second tool log has no turn, which is what the legacy filter looks for.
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
  // The first date has the right shape but is not in the calendar, so a check of the format alone
  // would let it through.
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
  // "mem" was created without a role, so this shows that the read is refused and that the message
  // names the missing permission.
  EXPECT_EQ(err_message(get("/api/admin/ai-usage/turns", "mem")), "Missing permission: manage_ai");
}

TEST_F(UsageHttp, TurnsPageByIdAndFilterByClassAndDay) {
  auto r = get("/api/admin/ai-usage/turns?status=blocked");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.at("turns").as_array().size(), 50u);
  EXPECT_EQ(r.at("turns").as_array()[0].at("status_class"), "blocked");
  // Ids 51 down to 2 fill the first page. The cursor is the last id shown and is itself excluded
  // from the next page, which leaves only id 1.
  EXPECT_EQ(r.at("next_before_id"), 2);
  // The conversation's id is stored with the turn but must not appear in the list.
  EXPECT_FALSE(r.at("turns").as_array()[0].as_object().contains("dm_id"));
  r = get("/api/admin/ai-usage/turns?status=blocked&before_id=2");
  EXPECT_EQ(r.at("turns").as_array().size(), 1u);
  EXPECT_TRUE(r.at("next_before_id").is_null());
  // A limit of 101 is not an error: the page falls back to 50 rows, though 53 turns exist.
  EXPECT_EQ(get("/api/admin/ai-usage/turns?limit=101").at("turns").as_array().size(), 50u);
  // The end day counts in full: 23:30 on 2 March is inside, and 00:00 on 3 March is outside.
  r = get("/api/admin/ai-usage/turns?from=2025-03-02&to=2025-03-02");
  ASSERT_EQ(r.at("turns").as_array().size(), 1u);
  EXPECT_EQ(r.at("turns").as_array()[0].at("id"), 100);
  EXPECT_TRUE(r.at("users").as_object().contains("own"));
}

TEST_F(UsageHttp, OneTurnAndTheToolLog) {
  auto r = get("/api/admin/ai-usage/turns/100");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.at("calls").as_array().size(), 2u);
  // Ordered by seq, although that call was stored second.
  EXPECT_EQ(r.at("calls").as_array()[0].at("seq"), 1);
  EXPECT_EQ(r.at("tools").as_array().size(), 1u);
  EXPECT_EQ(r.at("users").at("own").at("username"), "name-own");
  r = get("/api/admin/ai-tool-logs?limit=500");
  ASSERT_EQ(r.at("logs").as_array().size(), 2u);
  // The log of turn 100 was stored first but has the later time, so the newest comes first.
  EXPECT_EQ(r.at("logs").as_array()[0].at("turn_id"), 100);
  EXPECT_EQ(get("/api/admin/ai-tool-logs?tool=x").at("logs").as_array().size(), 1u);
  EXPECT_EQ(get("/api/admin/ai-tool-logs?legacy=1").at("logs").as_array().size(), 1u);
  // Only "1" switches the filter on; "true" is ignored and both logs come back.
  EXPECT_EQ(get("/api/admin/ai-tool-logs?legacy=true").at("logs").as_array().size(), 2u);
}

TEST_F(UsageHttp, SummaryReadsTheDailyTable) {
  auto r = get("/api/admin/ai-usage/summary");
  ASSERT_EQ(r.status, 200) << r.raw;
  // The seeded turns were inserted directly and never closed by the server, so the daily table is
  // empty. A summary computed from ai_turns would show 53 here.
  EXPECT_EQ(r.at("totals").at("turns"), 0);
  EXPECT_EQ(r.at("daily"), json::array{});
  EXPECT_EQ(r.at("by_user"), json::array{});
  EXPECT_EQ(r.at("users"), json::object{});
  EXPECT_EQ(r.at("filter_options").at("providers"), json::array{});
  // The suite sets no retention period, so this is the default.
  EXPECT_EQ(r.at("retention_days"), 90);
  EXPECT_EQ(err_message(get("/api/admin/ai-usage/summary?status=ok")), "The summary cannot be filtered by status");
  std::string sql = "INSERT INTO ai_usage_dailies (date, user_id, provider, model, turns, input_tokens) VALUES ";
  // Twelve users exceed the ten that by_user lists. User i gets i * 10 tokens, so "u11" with 110
  // must lead, while the totals still count all twelve.
  for (int i = 0; i < 12; ++i)
    sql += (i ? "," : "") + std::string("('2025-03-01', 'u") + std::to_string(i) + "', 'anthropic', 'm', 1, " +
           std::to_string(i * 10) + ")";
  must(srv->db->exec_script(sql + ";"));
  // Rows written by another connection show in a summary asked before them.
  EXPECT_EQ(get("/api/admin/ai-usage/summary").at("totals").at("turns"), 12);
  r = get("/api/admin/ai-usage/summary?from=2025-03-01&to=2025-03-01");
  EXPECT_EQ(r.at("totals").at("turns"), 12);
  EXPECT_EQ(r.at("totals").at("users"), 12);
  ASSERT_EQ(r.at("by_user").as_array().size(), 10u);
  EXPECT_EQ(r.at("by_user").as_array()[0].at("user_id"), "u11");
  EXPECT_EQ(r.at("daily").as_array().size(), 1u);
  // Besides clearing up, this checks that a deletion shows: the same range was answered with 12
  // just before, and a stale answer would repeat that.
  must(srv->db->exec("DELETE FROM ai_usage_dailies WHERE 1"));
  EXPECT_EQ(get("/api/admin/ai-usage/summary?from=2025-03-01&to=2025-03-01").at("totals").at("turns"), 0);
}

TEST_F(UsageHttp, ExportWritesSafeCSV) {
  // A spreadsheet would run a cell starting with '=' as a formula. The export must put a quote
  // before it, as in '=1+1 below.
  must(srv->db->exec("UPDATE users SET nickname = '=1+1' WHERE id = 'own'"));
  testutil::HttpRequest req;
  req.method = "GET";
  req.url = srv->server->url("/api/admin/ai-usage/export?from=2025-01-01");
  req.headers = {{"Authorization", "Bearer " + LiveServer::token("own")}};
  auto r = testutil::http_do(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/csv; charset=utf-8");
  // Without an end date, the file name carries only the start date.
  EXPECT_EQ(r->header("Content-Disposition"), "attachment; filename=\"ai-usage-2025-01-01.csv\"");
  EXPECT_TRUE(r->body.starts_with("\xEF\xBB\xBFtime_utc,user_id,username,nickname,provider,model,status,error_code,"
                                  "error_message,llm_calls,tool_calls,input_tokens,output_tokens,cost_usd,duration_ms\n"));
  // A cost that was never stored leaves its field empty, while the token counts print 0. The error
  // code is empty here too.
  EXPECT_NE(r->body.find("2025-03-03T00:00:00Z,own,name-own,'=1+1,anthropic,m,llm_error,,,0,0,0,0,,0\n"),
            std::string::npos)
      << r->body.substr(0, 400);
  EXPECT_FALSE(r->header("X-Export-Truncated"));
  EXPECT_EQ(r->header("Transfer-Encoding"), "chunked") << "the export is sent as it is read";
  // Two days: the whole file, byte for byte.
  req.url = srv->server->url("/api/admin/ai-usage/export?from=2025-03-02&to=2025-03-03");
  r = testutil::http_do(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Disposition"), "attachment; filename=\"ai-usage-2025-03-02-2025-03-03.csv\"");
  EXPECT_EQ(r->body,
            "\xEF\xBB\xBFtime_utc,user_id,username,nickname,provider,model,status,error_code,error_message,llm_calls,"
            "tool_calls,input_tokens,output_tokens,cost_usd,duration_ms\n"
            "2025-03-03T00:00:00Z,own,name-own,'=1+1,anthropic,m,llm_error,,,0,0,0,0,,0\n"
            "2025-03-02T23:30:00Z,own,name-own,'=1+1,anthropic,m,ok,,,0,0,0,0,,0\n");
  // Exactly the cap: every row, no truncation mark; one more: the newest 10,000 and the mark.
  // duration_ms numbers the rows in the order they were stored.
  must(srv->db->exec_script(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO ai_turns (user_id, dm_id, provider, model, status, created_at, cost_usd, duration_ms) "
      "SELECT 'bulk', 'dm', 'anthropic', 'm', 'ok', '2024-06-01 00:00:00+00:00', 0.1, i FROM n;"));
  // The 10,000 rows just stored share one time, so only the order in which they were stored can
  // rank them.
  req.url = srv->server->url("/api/admin/ai-usage/export?user_id=bulk");
  r = testutil::http_do(req);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->header("X-Export-Truncated"));
  // One line for the header and 10,000 for the rows.
  EXPECT_EQ(std::count(r->body.begin(), r->body.end(), '\n'), 10001);
  must(srv->db->exec("INSERT INTO ai_turns (user_id, dm_id, provider, model, status, created_at, cost_usd, duration_ms) "
                     "VALUES ('bulk', 'dm', 'anthropic', 'm', 'ok', '2024-06-01 00:00:00+00:00', 0.1, 10001)"));
  r = testutil::http_do(req);
  ASSERT_TRUE(r);
  // The header gives the number of rows kept, not the number found, which is 10,001.
  EXPECT_EQ(r->header("X-Export-Truncated"), "10000");
  EXPECT_EQ(std::count(r->body.begin(), r->body.end(), '\n'), 10001);
  // "bulk" has no account, so username and nickname stay empty and the row is still exported.
  EXPECT_NE(r->body.find("\n2024-06-01T00:00:00Z,bulk,,,anthropic,m,ok,,,0,0,0,0,0.1,10001\n"), std::string::npos)
      << r->body.substr(0, 400);
  // The newest come first, so the file ends at row 2 and row 1 was dropped.
  EXPECT_TRUE(r->body.ends_with(",0.1,2\n")) << "the oldest row is the one left out";
  must(srv->db->exec("DELETE FROM ai_turns WHERE user_id = 'bulk'"));
}

}  // namespace
}  // namespace qirova::ai
