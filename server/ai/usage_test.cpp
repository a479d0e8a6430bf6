// Usage rows: interrupted turns closed once at start, error texts redacted and cut,
// a turn without an outcome, the daily aggregate, and the retention pass and task.
#include "ai/usage.h"

#include <gtest/gtest.h>

#include "ai/timings.h"
#include "db/record.h"
#include "db/test_fixture.h"

namespace qirova::ai {
namespace {

// Opens a file database in the given directory with the tables these tests touch. The checks are
// EXPECT because gtest's ASSERT macros return without a value, which a function with a result does
// not allow.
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
CREATE TABLE server_settings ("key" TEXT PRIMARY KEY, value TEXT, updated_at DATETIME);
)sql"));
  return std::move(*d);
}

TEST(Usage, InterruptedTurnsAreClosedOnceWithTheirRows) {
  auto dir = db::testing::fresh_dir("aiusage");
  auto d = usageDb(dir);
  // Turn 1 runs past midnight and has two calls and a tool log, while turn 2 has no rows of its
  // own, so both ways of finding an end time are covered.
  ASSERT_TRUE(d->exec_script(R"sql(
INSERT INTO ai_turns (id, user_id, dm_id, provider, model, status, created_at) VALUES
  (1, 'u', 'dm', 'anthropic', 'm', 'running', '2026-03-01T23:59:00Z'), (2, 'u', 'dm', 'anthropic', 'm', 'running', '2026-03-01T10:00:00Z');
INSERT INTO ai_calls (turn_id, seq, status, input_tokens, output_tokens, created_at) VALUES
  (1, 1, 'ok', 10, 5, '2026-03-01T23:59:30Z'), (1, 2, 'ok', 20, 7, '2026-03-02T00:00:10Z');
INSERT INTO ai_tool_logs (user_id, tool_name, created_at, turn_id) VALUES ('u', 'x', '2026-03-02T00:00:05Z', 1);
)sql"));
  RecoverInterruptedTurns(*d);
  // The second run must find nothing left to close. If it closed the turns again, the daily counts
  // below would read 4 instead of 2.
  RecoverInterruptedTurns(*d);
  auto s = d->scalar_text("SELECT status || ':' || llm_calls || ':' || tool_calls || ':' || input_tokens || ':' || "
                          "duration_ms || ':' || finished_at FROM ai_turns WHERE id = 1");
  // The last row of the turn sets its end: from 23:59:00 to 00:00:10 the next day is 70 s, or
  // 70000 ms. The two calls, the one tool log and the 10 + 20 input tokens are gathered from the
  // rows, since the turn itself still held zeros.
  EXPECT_EQ(**s, "interrupted:2:1:30:70000:2026-03-02T00:00:10Z");
  // With no call or tool log to go by, the turn ends at its own start and lasts 0 ms.
  EXPECT_EQ(**d->scalar_text("SELECT duration_ms || ':' || finished_at FROM ai_turns WHERE id = 2"),
            "0:2026-03-01T10:00:00Z");
  // Both turns count under the day they were created, although turn 1 ended on the next one.
  // Interrupted turns are error turns, and 5 + 7 output tokens make 12.
  EXPECT_EQ(**d->scalar_text("SELECT turns || ':' || error_turns || ':' || llm_calls || ':' || output_tokens "
                             "FROM ai_usage_dailies WHERE date = '2026-03-01'"),
            "2:2:2:12");
  {
    TurnRecorder r(*d, "v", "dm", "anthropic", "m");
    r.end("rate_limited");
    // The first outcome stands, so this later "ok" must not replace "rate_limited".
    r.end("ok");
  }
  { TurnRecorder r(*d, "w", "dm", "anthropic", "m"); }
  EXPECT_EQ(**d->scalar_text("SELECT status FROM ai_turns WHERE user_id = 'v'"), "rate_limited");
  // A recorder destroyed without a call to end closes its turn as an internal error, so leaving a
  // scope early does not leave the turn running.
  EXPECT_EQ(**d->scalar_text("SELECT status || ':' || error_message FROM ai_turns WHERE user_id = 'w'"),
            "internal_error:the turn ended without an outcome");
  // A rate-limited turn goes into the day's blocked count.
  EXPECT_EQ(**d->scalar_int("SELECT blocked_turns FROM ai_usage_dailies WHERE user_id = 'v'"), 1);
  std::filesystem::remove_all(dir);
}

TEST(Usage, ErrorTextsAreRedactedAndCut) {
  // The parameter name is matched in either case and kept as written; the value is replaced up to
  // the next ampersand.
  EXPECT_EQ(redactQueryKeys("GET https://x/y?KEY=abc&b=1 failed"), "GET https://x/y?KEY=[REDACTED]&b=1 failed");
  // A double quote ends the value too, so the text behind it survives.
  EXPECT_EQ(redactQueryKeys("a&api_key=s3cr3t\"x"), "a&api_key=[REDACTED]\"x");
  // A space also ends the value, and the name has to match as a whole: monkey ends in key but
  // keeps its value.
  EXPECT_EQ(redactQueryKeys("?apikey=1 ?monkey=2"), "?apikey=[REDACTED] ?monkey=2");
  // The 299 letters and one two-byte character make 301 bytes. The cut has to fall before that
  // character, because half of it would be invalid UTF-8, so the 299 letters and the dots remain.
  auto [code, text] = describeCallError(fromLLM({429, "anthropic", std::string(299, 'a') + "\xc3\xa9", true, 0, ""}));
  EXPECT_EQ(code, 429);
  EXPECT_EQ(text, std::string(299, 'a') + "...");
  EXPECT_EQ(StatusClass("interrupted"), "error");
  EXPECT_EQ(StatusClass("aborted"), "blocked");
}

// Rows of every age around a 30-day retention: `ago` in days before now.
void seedAged(db::Db& d, time::TimePoint now) {
  // Ages count back from the caller's instant in 24-hour steps, so a pass given the same instant
  // sees exactly these ages.
  auto at = [&](int days) { return db::time_text(now - std::chrono::hours(24) * days); };
  // An ASSERT inside a lambda leaves just the lambda, so a failed insert marks the test as failed
  // while the seeding goes on.
  auto must = [](auto r) { ASSERT_TRUE(r) << r.error().message; };
  // 1: closed and old; 2: open and old; 3: closed and recent.
  must(d.exec("INSERT INTO ai_turns (id, user_id, status, created_at) VALUES (1, 'u', 'ok', ?), (2, 'u', 'running', ?), "
              "(3, 'u', 'llm_error', ?)",
              at(31), at(31), at(2)));
  // The call of turn 2 is as old as those of turn 1 but belongs to an open turn, which shows that
  // calls go with their turn and not by age.
  must(d.exec("INSERT INTO ai_calls (turn_id, seq, status, created_at) VALUES (1, 1, 'ok', ?), (1, 2, 'ok', ?), "
              "(2, 1, 'ok', ?), (3, 1, 'ok', ?)",
              at(31), at(31), at(31), at(2)));
  // The closed old turn's log goes whatever its own age; the open turn's old log goes too.
  must(d.exec("INSERT INTO ai_tool_logs (user_id, tool_name, created_at, turn_id) VALUES ('u', 'a', ?, 1), "
              "('u', 'b', ?, 2), ('u', 'c', ?, 2), ('u', 'd', ?, 3), ('u', 'e', ?, NULL)",
              at(10), at(31), at(1), at(2), at(40)));
}

TEST(UsageRetention, APassDeletesOldClosedTurnsWithTheirRows) {
  auto dir = db::testing::fresh_dir("airetention");
  auto d = usageDb(dir);
  const auto now = time::now();
  seedAged(*d, now);
  ASSERT_TRUE(d->exec("INSERT INTO server_settings (\"key\", value) VALUES ('ai_log_retention_days', '30')"));
  auto n = pruneUsageLogs(*d, now);
  ASSERT_TRUE(n) << n.error().message;
  // Turn 2 is just as old but still running, so turn 1 alone goes.
  EXPECT_EQ(n->turns, 1);
  EXPECT_EQ(n->calls, 2);
  // Log a goes with turn 1 at an age of 10 days; b (31 days, open turn) and e (40 days, no turn)
  // go by their own age.
  EXPECT_EQ(n->tool_logs, 3);
  EXPECT_EQ(**d->scalar_text("SELECT group_concat(id) FROM (SELECT id FROM ai_turns ORDER BY id)"), "2,3");
  EXPECT_EQ(**d->scalar_int("SELECT COUNT(*) FROM ai_calls WHERE turn_id = 2"), 1);
  EXPECT_EQ(**d->scalar_text("SELECT group_concat(tool_name) FROM (SELECT tool_name FROM ai_tool_logs ORDER BY id)"),
            "c,d");
  // No counter row was seeded, so the pass has to create it. It counts the 3 tool logs, not the
  // turn or its calls.
  EXPECT_EQ(**d->scalar_text("SELECT value FROM server_settings WHERE \"key\" = 'total_ai_tool_calls_pruned'"), "3");
  // A second pass finds nothing and leaves the counter alone.
  n = pruneUsageLogs(*d, now);
  EXPECT_EQ(n->turns + n->calls + n->tool_logs, 0);
  EXPECT_EQ(**d->scalar_text("SELECT value FROM server_settings WHERE \"key\" = 'total_ai_tool_calls_pruned'"), "3");
  std::filesystem::remove_all(dir);
}

TEST(UsageRetention, UnknownPeriodsActAsNinetyDaysAndTheCounterAdds) {
  auto dir = db::testing::fresh_dir("airetention90");
  auto d = usageDb(dir);
  const auto now = time::now();
  seedAged(*d, now);
  ASSERT_TRUE(d->exec("INSERT INTO server_settings (\"key\", value) VALUES ('ai_log_retention_days', '45'), "
                      "('total_ai_tool_calls_pruned', 'junk')"));
  // The oldest seeded row is 40 days old, so falling back to 30 days would show up here as
  // deletions.
  auto n = pruneUsageLogs(*d, now);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->turns + n->calls + n->tool_logs, 0);  // nothing is 90 days old
  ASSERT_TRUE(d->exec("UPDATE server_settings SET value = '30' WHERE \"key\" = 'ai_log_retention_days'"));
  ASSERT_TRUE(pruneUsageLogs(*d, now));
  // The stored 'junk' counts as 0, and the 3 logs deleted under the 30-day period are added to it.
  EXPECT_EQ(**d->scalar_text("SELECT value FROM server_settings WHERE \"key\" = 'total_ai_tool_calls_pruned'"), "3");
  ASSERT_TRUE(d->exec("UPDATE server_settings SET value = '4' WHERE \"key\" = 'total_ai_tool_calls_pruned'"));
  // This log has no turn, so its own age of 60 days decides, and the next pass takes the counter
  // from 4 to 5.
  ASSERT_TRUE(d->exec("INSERT INTO ai_tool_logs (user_id, tool_name, created_at) VALUES ('u', 'old', ?)",
                      db::time_text(now - std::chrono::hours(24 * 60))));
  ASSERT_TRUE(pruneUsageLogs(*d, now));
  EXPECT_EQ(**d->scalar_text("SELECT value FROM server_settings WHERE \"key\" = 'total_ai_tool_calls_pruned'"), "5");
  std::filesystem::remove_all(dir);
}

TEST(UsageRetention, TheTaskWaitsThenPassesAndStopsOnRequest) {
  auto dir = db::testing::fresh_dir("airetentiontask");
  auto d = usageDb(dir);
  seedAged(*d, time::now());
  ASSERT_TRUE(d->exec("INSERT INTO server_settings (\"key\", value) VALUES ('ai_log_retention_days', '30')"));
  // This must be a copy: timings() gives access to shared values that the test overwrites and has
  // to put back at the end.
  const Timings saved = timings();
  // Stopped before the first pass: nothing is deleted and the task ends at once.
  timings().retention_first = std::chrono::hours(1);
  {
    std::stop_source src;
    auto t = StartUsageLogRetention(*d, src.get_token());
    auto t0 = std::chrono::steady_clock::now();
    // The task has an hour to wait before its first pass, so the join below returns soon only if
    // that wait heeds the stop request.
    src.request_stop();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));  // not the hour
  }
  EXPECT_EQ(**d->scalar_int("SELECT COUNT(*) FROM ai_turns"), 3);
  timings().retention_first = std::chrono::milliseconds(20);
  // With an hour until the next pass, the deletion seen below comes from the first one.
  timings().retention_every = std::chrono::hours(1);
  std::stop_source src;
  auto t = StartUsageLogRetention(*d, src.get_token());
  // A failed read gives -1, which is not the count the loop waits for, so it simply tries again.
  auto turns = [&] {
    auto n = d->scalar_int("SELECT COUNT(*) FROM ai_turns");
    return n && *n ? **n : -1;
  };
  // Polls every 10 ms, for about 60 s at most (6000 rounds), and goes on as soon as turn 1 is
  // deleted.
  for (int i = 0; i < 6000 && turns() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(**d->scalar_int("SELECT COUNT(*) FROM ai_turns"), 2);
  // The task works on the database that d owns, so it has to be stopped and joined before d goes
  // away and before the shared timings are written again.
  src.request_stop();
  t.join();
  timings() = saved;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qirova::ai
