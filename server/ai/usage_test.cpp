// Usage rows: interrupted turns closed once at start, error texts redacted and cut,
// a turn without an outcome, and the daily aggregate.
#include "ai/usage.h"

#include <gtest/gtest.h>

#include "db/test_fixture.h"

namespace qirova::ai {
namespace {

std::unique_ptr<db::Db> usageDb(const std::filesystem::path& dir) {
  auto d = db::Db::open((dir / "u.db").string());
  EXPECT_TRUE(d);
  EXPECT_TRUE((*d)->exec_script(R"sql(
CREATE TABLE ai_turns (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, dm_id TEXT, provider TEXT, model TEXT,
  status TEXT NOT NULL, error_code INTEGER DEFAULT 0, error_message TEXT, llm_calls INTEGER DEFAULT 0,
  tool_calls INTEGER DEFAULT 0, input_tokens INTEGER DEFAULT 0, output_tokens INTEGER DEFAULT 0, cost_usd REAL,
  duration_ms INTEGER DEFAULT 0, created_at DATETIME, finished_at DATETIME);
CREATE TABLE ai_calls (id INTEGER PRIMARY KEY AUTOINCREMENT, turn_id INTEGER NOT NULL, seq INTEGER NOT NULL, model TEXT,
  model_returned TEXT, upstream TEXT, response_id TEXT, status TEXT NOT NULL, error_code INTEGER DEFAULT 0,
  error_message TEXT, finish_reason TEXT, input_tokens INTEGER DEFAULT 0, output_tokens INTEGER DEFAULT 0,
  cached_tokens INTEGER DEFAULT 0, reasoning_tokens INTEGER DEFAULT 0, cost_usd REAL, latency_ms INTEGER DEFAULT 0,
  created_at DATETIME);
CREATE TABLE ai_tool_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, tool_name TEXT NOT NULL, args TEXT,
  result TEXT, duration_ms INTEGER DEFAULT 0, created_at DATETIME, turn_id INTEGER);
CREATE TABLE ai_usage_dailies (date TEXT, user_id TEXT, provider TEXT, model TEXT, turns INTEGER DEFAULT 0,
  error_turns INTEGER DEFAULT 0, blocked_turns INTEGER DEFAULT 0, llm_calls INTEGER DEFAULT 0, tool_calls INTEGER DEFAULT 0,
  input_tokens INTEGER DEFAULT 0, output_tokens INTEGER DEFAULT 0, cost_usd REAL DEFAULT 0, cost_turns INTEGER DEFAULT 0,
  PRIMARY KEY (date, user_id, provider, model));
)sql"));
  return std::move(*d);
}

TEST(Usage, InterruptedTurnsAreClosedOnceWithTheirRows) {
  auto dir = db::testing::fresh_dir("aiusage");
  auto d = usageDb(dir);
  ASSERT_TRUE(d->exec_script(R"sql(
INSERT INTO ai_turns (id, user_id, dm_id, provider, model, status, created_at) VALUES
  (1, 'u', 'dm', 'anthropic', 'm', 'running', '2026-03-01T23:59:00Z'), (2, 'u', 'dm', 'anthropic', 'm', 'running', '2026-03-01T10:00:00Z');
INSERT INTO ai_calls (turn_id, seq, status, input_tokens, output_tokens, created_at) VALUES
  (1, 1, 'ok', 10, 5, '2026-03-01T23:59:30Z'), (1, 2, 'ok', 20, 7, '2026-03-02T00:00:10Z');
INSERT INTO ai_tool_logs (user_id, tool_name, created_at, turn_id) VALUES ('u', 'x', '2026-03-02T00:00:05Z', 1);
)sql"));
  RecoverInterruptedTurns(*d);
  RecoverInterruptedTurns(*d);
  auto s = d->scalar_text("SELECT status || ':' || llm_calls || ':' || tool_calls || ':' || input_tokens || ':' || "
                          "duration_ms || ':' || finished_at FROM ai_turns WHERE id = 1");
  EXPECT_EQ(**s, "interrupted:2:1:30:70000:2026-03-02T00:00:10Z");
  EXPECT_EQ(**d->scalar_text("SELECT duration_ms || ':' || finished_at FROM ai_turns WHERE id = 2"),
            "0:2026-03-01T10:00:00Z");
  EXPECT_EQ(**d->scalar_text("SELECT turns || ':' || error_turns || ':' || llm_calls || ':' || output_tokens "
                             "FROM ai_usage_dailies WHERE date = '2026-03-01'"),
            "2:2:2:12");
  {
    TurnRecorder r(*d, "v", "dm", "anthropic", "m");
    r.end("rate_limited");
    r.end("ok");
  }
  { TurnRecorder r(*d, "w", "dm", "anthropic", "m"); }
  EXPECT_EQ(**d->scalar_text("SELECT status FROM ai_turns WHERE user_id = 'v'"), "rate_limited");
  EXPECT_EQ(**d->scalar_text("SELECT status || ':' || error_message FROM ai_turns WHERE user_id = 'w'"),
            "internal_error:the turn ended without an outcome");
  EXPECT_EQ(**d->scalar_int("SELECT blocked_turns FROM ai_usage_dailies WHERE user_id = 'v'"), 1);
  std::filesystem::remove_all(dir);
}

TEST(Usage, ErrorTextsAreRedactedAndCut) {
  EXPECT_EQ(redactQueryKeys("GET https://x/y?KEY=abc&b=1 failed"), "GET https://x/y?KEY=[REDACTED]&b=1 failed");
  EXPECT_EQ(redactQueryKeys("a&api_key=s3cr3t\"x"), "a&api_key=[REDACTED]\"x");
  EXPECT_EQ(redactQueryKeys("?apikey=1 ?monkey=2"), "?apikey=[REDACTED] ?monkey=2");
  auto [code, text] = describeCallError(fromLLM({429, "anthropic", std::string(299, 'a') + "\xc3\xa9", true, 0, ""}));
  EXPECT_EQ(code, 429);
  EXPECT_EQ(text, std::string(299, 'a') + "...");
  EXPECT_EQ(StatusClass("interrupted"), "error");
  EXPECT_EQ(StatusClass("aborted"), "blocked");
}

}  // namespace
}  // namespace qirova::ai
