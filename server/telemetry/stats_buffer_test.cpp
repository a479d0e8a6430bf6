// The records buffer in process over a small database: parsing of stored values,
// tick arithmetic, peaks, the daily message peak, voice sessions, and a load that
// fails (nothing flushed until a load succeeds).
#include <gtest/gtest.h>

#include <filesystem>

#include "common/timeutil.h"
#include "db/record.h"
#include "db/sqlite.h"
#include "telemetry/stats_buffer.h"

using namespace qirova;
using namespace std::chrono_literals;
using telemetry::StatsBuffer;
using S = StatsBuffer;

namespace {

// Each test gets its own database file; the process id and the counter keep parallel runs and
// successive tests apart.
struct Buffer : ::testing::Test {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("stats-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".db");
  std::unique_ptr<db::Db> db;
  static inline int counter = 0;
  // A fixed Monday noon, UTC.
  time::TimePoint t0 = time::from_unix_seconds(1797249600);

  void SetUp() override {
    auto d = db::Db::open(path.string());
    ASSERT_TRUE(d);
    db = std::move(*d);
    // The primary key on `key` is required: the flush relies on it for its ON CONFLICT clause.
    ASSERT_TRUE(db->exec_script(
        "CREATE TABLE server_settings (`key` TEXT PRIMARY KEY, value TEXT, updated_at TEXT);"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, created_at TEXT);"));
  }
  void TearDown() override {
    // Closes the database before its file is removed. Buffers are locals of the test bodies, so
    // they are gone by now and hold no dangling reference.
    db.reset();
    std::filesystem::remove(path);
  }
  std::string stored(std::string_view key) {
    auto v = db->scalar_text("SELECT value FROM server_settings WHERE `key` = ?", std::string(key));
    return v && *v ? **v : "(none)";
  }
};

}  // namespace

TEST_F(Buffer, StoredTextsKeepOnlyTheirDigits) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"1a2", 12}, {"-5", 5}, {"", 0}, {"0", 0}, {" 42 ", 42}};
  for (const auto& c : cases) EXPECT_EQ(S::ParseStored(c.text), c.want) << c.text;
  ASSERT_TRUE(db->exec("INSERT INTO server_settings (`key`, value) VALUES ('server_restart_count', '1a2'), "
                       "('peak_concurrent_online', '4'), ('peak_concurrent_online_at', '77')"));
  S b(*db, {}, t0);
  // 12 read from "1a2", plus 1 for this start.
  EXPECT_EQ(b.ServerRestartCount(), 13);
  EXPECT_EQ(b.Get(S::kPeakConcurrentOnline), 4);
  EXPECT_EQ(b.Get(S::kPeakConcurrentOnlineAt), 77);
  EXPECT_EQ(telemetry::UnixToISO(0), "");
  EXPECT_EQ(telemetry::UnixToISO(1797249600), "2026-12-14T12:00:00Z");
}

// The providers report fixed counts, so each total is the whole seconds elapsed times that count.
TEST_F(Buffer, TicksAccumulateAndRaisePeaksOnlyWhenExceeded) {
  S b(*db, {}, t0);
  b.SetProviders([] { return std::pair<int64_t, int64_t>{3, 1}; }, [] { return int64_t(5); });
  b.Tick(t0 + 60900ms);  // the fraction is dropped
  EXPECT_EQ(b.TotalUptimeSeconds(), 60);
  EXPECT_EQ(b.Get(S::kTotalVoiceSeconds), 180);
  EXPECT_EQ(b.Get(S::kTotalScreenShareSeconds), 60);
  EXPECT_EQ(b.Get(S::kTotalOnlineSeconds), 300);
  EXPECT_EQ(b.Get(S::kPeakConcurrentOnline), 5);
  int64_t at = b.Get(S::kPeakConcurrentOnlineAt);
  b.Tick(t0 + 121s);  // the same count later leaves the peak's time alone
  EXPECT_EQ(b.Get(S::kPeakConcurrentOnlineAt), at);
  EXPECT_EQ(stored("server_restart_count"), "1");
  // The second interval runs from 60.9 s to 121 s and is cut to 60 s as well: 2 * 60 * 5 = 600.
  EXPECT_EQ(stored("total_online_seconds"), "600");

  b.RecordVoiceSessionEnd(120, t0);
  b.RecordVoiceSessionEnd(125, t0 + 1s);
  // Shorter than the 125 s record, so it raises only the session count.
  b.RecordVoiceSessionEnd(100, t0 + 2s);
  EXPECT_EQ(b.Get(S::kLongestVoiceSessionSeconds), 125);
  EXPECT_EQ(b.Get(S::kLongestVoiceSessionAt), time::unix_seconds(t0 + 1s));
  EXPECT_EQ(b.Get(S::kTotalVoiceSessionCount), 3);
}

TEST_F(Buffer, FirstTickOfANewDayCountsThePreviousDay) {
  auto day = time::TimePoint(std::chrono::floor<std::chrono::days>(t0.time_since_epoch()));
  // Two of the five fall outside the day: one a second before it begins, one exactly at the next
  // midnight.
  for (auto t : {day - 1s, day + 1s, day + 12h, day + 24h - 1ms, day + 24h})
    ASSERT_TRUE(db->exec("INSERT INTO messages (created_at) VALUES (?)", db::time_text(t)));
  S b(*db, {}, t0);
  // Still the same UTC day, so no messages are counted yet.
  b.Tick(t0 + 1h);
  EXPECT_EQ(b.Get(S::kPeakDailyMessages), 0);
  b.Tick(day + 24h + 30s);
  EXPECT_EQ(b.Get(S::kPeakDailyMessages), 3);  // the whole previous day, before the start included
  // The peak carries the start of the counted day, not the time of the tick that found it.
  EXPECT_EQ(b.Get(S::kPeakDailyMessagesAt), time::unix_seconds(day));
}

TEST_F(Buffer, NoFlushBeforeTheRecordsWereRead) {
  // With the table renamed away, the constructor's SELECT fails.
  ASSERT_TRUE(db->exec_script("ALTER TABLE server_settings RENAME TO kept"));
  S b(*db, {}, t0);
  EXPECT_FALSE(b.Loaded());
  ASSERT_TRUE(db->exec_script("CREATE TABLE server_settings (`key` TEXT PRIMARY KEY, value TEXT, updated_at TEXT);"
                              "DROP TABLE kept;"
                              "INSERT INTO server_settings (`key`, value) VALUES ('server_restart_count', '7'),"
                              "('total_uptime_seconds', '1000')"));
  // Unreadable at the tick: nothing written over the stored records.
  ASSERT_TRUE(db->exec_script("ALTER TABLE server_settings RENAME TO kept"));
  // The load fails again and Tick returns before Flush, but these 60 seconds stay counted in
  // memory.
  b.Tick(t0 + 60s);
  ASSERT_TRUE(db->exec_script("ALTER TABLE kept RENAME TO server_settings"));
  EXPECT_EQ(stored("server_restart_count"), "7");
  // Readable again: the late load adds the stored records to what this run counted.
  b.Tick(t0 + 120s);
  EXPECT_TRUE(b.Loaded());
  // 7 stored plus this start.
  EXPECT_EQ(stored("server_restart_count"), "8");
  // 1000 stored plus two ticks of 60 s each; the tick that could not flush lost nothing.
  EXPECT_EQ(stored("total_uptime_seconds"), "1120");
}

TEST_F(Buffer, StopRunsAFinalFlush) {
  // With a tick of one hour no regular tick falls within the test, so the stored values come from
  // the flush that Stop causes.
  auto b = std::make_unique<S>(*db, telemetry::StatsTimings{std::chrono::hours(1)});
  b->Start();
  b->RecordStickerSends(4);
  b->Stop();
  EXPECT_EQ(stored("total_sticker_sends"), "4");
  EXPECT_EQ(stored("server_restart_count"), "1");
}
