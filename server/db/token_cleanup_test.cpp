/*
 * Tests both token clean-ups, the move of older password hashes and the background task. The
 * clean-up functions are given a fixed `now`, so cases can sit a second or less from the boundary;
 * the task reads the real clock and is tested with times relative to it. Small helpers insert
 * tokens and read back ids and hashes, and each test opens its own fixture.
 */
#include "db/token_cleanup.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/record.h"
#include "db/seed_test_fixture.h"

using namespace qirova;
using namespace std::chrono_literals;

namespace {
// A fixed instant, so results do not depend on when the tests run.
const time::TimePoint kNow = time::from_unix_seconds(1'800'000'000);

void add_refresh(db::Db& d, const std::string& id, time::TimePoint expires, std::optional<time::TimePoint> revoked) {
  // Stays empty for a token that was not revoked, which the clean-up must see as NULL in
  // revoked_at.
  std::optional<std::string> rev;
  if (revoked) rev = db::time_text(*revoked);
  ASSERT_TRUE(d.exec(
      "INSERT INTO refresh_tokens (id, user_id, token_hash, family_id, expires_at, revoked_at) VALUES (?, 'u', ?, 'f', ?, ?)",
      id, "h-" + id, db::time_text(expires), rev));
}

void add_email_token(db::Db& d, const std::string& id, const std::string& kind, time::TimePoint expires,
                     const std::string& pending) {
  ASSERT_TRUE(d.exec(
      "INSERT INTO email_verification_tokens (id, user_id, token, kind, expires_at, pending_password_hash) "
      "VALUES (?, 'u', ?, ?, ?, ?)",
      id, "t-" + id, kind, db::time_text(expires), pending));
}

// Returns the first column of every row as text, so a COUNT(*) comes back as a one-element list
// such as {"5"}.
std::vector<std::string> ids(db::Db& d, const char* sql) {
  std::vector<std::string> out;
  EXPECT_TRUE(d.query(sql, [&](const db::Row& r) { out.push_back(r.text(0)); }));
  return out;
}

std::string pending(db::Db& d, const std::string& id) {
  auto v = d.scalar_text("SELECT pending_password_hash FROM email_verification_tokens WHERE id = ?", id);
  // Tells a missing token from one whose hash is empty.
  return v && *v ? **v : "<missing>";
}
}  // namespace

TEST(TokenCleanup, DeletesExpiredAndLongRevokedRefreshTokens) {
  auto d = db::testing::open_fixture("tokens");
  ASSERT_TRUE(d);
  add_refresh(*d, "expired", kNow - 1s, std::nullopt);
  // Revoked only an hour ago, but expiry alone is enough to delete it; the grace does not prolong
  // an expired token.
  add_refresh(*d, "expired-revoked", kNow - 1s, kNow - 1h);
  add_refresh(*d, "revoked-6d", kNow + 24h * 30, kNow - 24h * 6);
  add_refresh(*d, "revoked-8d", kNow + 24h * 30, kNow - 24h * 8);
  add_refresh(*d, "live", kNow + 1s, std::nullopt);
  // Half a second ahead of `now`: it survives only if the stored and compared times keep fractions
  // of a second in order.
  add_refresh(*d, "fraction", kNow + 500ms, std::nullopt);
  auto n = db::delete_stale_refresh_tokens(*d, kNow);
  ASSERT_TRUE(n);
  // The two expired ones and the one revoked 8 days ago; 6 days is still within the grace.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(ids(*d, "SELECT id FROM refresh_tokens ORDER BY id"),
            (std::vector<std::string>{"fraction", "live", "revoked-6d"}));
}

TEST(TokenCleanup, ErasesOnlyExpiredPasswordChangeHashes) {
  auto d = db::testing::open_fixture("tokens");
  ASSERT_TRUE(d);
  add_email_token(*d, "pc-expired", "password_change", kNow - 1s, "hash1");
  add_email_token(*d, "pc-live", "password_change", kNow + 1h, "hash2");
  // Expired, but with nothing to erase, so it must not add to the count.
  add_email_token(*d, "pc-empty", "password_change", kNow - 1h, "");
  // The next two are expired and hold a hash, but are of other kinds and must keep it.
  add_email_token(*d, "verify", "verify", kNow - 1h, "hash3");
  add_email_token(*d, "reset", "password_reset", kNow - 1h, "hash4");
  auto n = db::clear_expired_pending_password_hashes(*d, kNow);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(pending(*d, "pc-expired"), "");
  EXPECT_EQ(pending(*d, "pc-live"), "hash2");
  EXPECT_EQ(pending(*d, "verify"), "hash3");
  EXPECT_EQ(pending(*d, "reset"), "hash4");
  // The clean-up blanks a column and deletes no row, so all five tokens remain.
  EXPECT_EQ(ids(*d, "SELECT COUNT(*) FROM email_verification_tokens"), std::vector<std::string>{"5"});
}

TEST(TokenCleanup, LegacyHashesMoveOnceIntoEmptyPasswordChangeTokens) {
  auto d = db::testing::open_fixture("tokens");
  ASSERT_TRUE(d);
  add_email_token(*d, "T", "password_change", kNow + 1h, "");
  add_email_token(*d, "Full", "password_change", kNow + 1h, "kept");
  add_email_token(*d, "V", "verify", kNow + 1h, "");
  // Three keys name existing tokens and one names none. The last two differ from the prefix in
  // case or in place of the underscores, so GLOB must not match them.
  for (auto [k, v] : {std::pair{"pw_change_hash_T", "legacyT"}, {"pw_change_hash_Full", "legacyFull"},
                      {"pw_change_hash_V", "legacyV"}, {"pw_change_hash_gone", "x"}, {"PW_CHANGE_HASH_T", "upper"},
                      {"pwXchangeXhashXT", "lookalike"}})
    ASSERT_TRUE(d->exec("INSERT INTO server_settings (`key`, value) VALUES (?, ?)", k, v));

  // The second run finds no matching settings and must leave the tokens as the first run did.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(d->transaction([](db::Tx& tx) { return db::migrate_legacy_pending_hashes(tx); }));
    EXPECT_EQ(pending(*d, "T"), "legacyT");
    EXPECT_EQ(pending(*d, "Full"), "kept");
    EXPECT_EQ(pending(*d, "V"), "");
    // The settings for Full, V and gone are removed too, although their values were not moved
    // anywhere.
    EXPECT_EQ(ids(*d, "SELECT `key` FROM server_settings ORDER BY `key`"),
              (std::vector<std::string>{"PW_CHANGE_HASH_T", "pwXchangeXhashXT"}));
  }
}

TEST(TokenCleanup, LegacyMigrationFailureRollsBack) {
  auto d = db::testing::open_fixture("tokens");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->exec("INSERT INTO server_settings (`key`, value) VALUES ('pw_change_hash_T', 'h')"));
  // The setting can still be read, but copying it into a token fails, before the delete is
  // reached.
  ASSERT_TRUE(d->exec_script("DROP TABLE email_verification_tokens"));
  EXPECT_FALSE(d->transaction([](db::Tx& tx) { return db::migrate_legacy_pending_hashes(tx); }));
  // The setting is still there, so the hash is not lost and a later run can try again.
  EXPECT_EQ(ids(*d, "SELECT `key` FROM server_settings"), std::vector<std::string>{"pw_change_hash_T"});
}

TEST(TokenCleanup, DailyTaskWaitsAnIntervalThenRunsAndStopsPromptly) {
  auto d = db::testing::open_fixture("tokens");
  ASSERT_TRUE(d);
  // The real clock, because the task calls time::now() itself.
  auto now = time::now();
  add_refresh(*d, "stale", now - 1h, std::nullopt);
  add_email_token(*d, "pc", "password_change", now - 1h, "h");
  {
    // A long interval: nothing runs at start, and stopping does not wait for it.
    auto started = std::chrono::steady_clock::now();
    db::TokenCleanupTask task(*d, {std::chrono::hours(24)});
    std::this_thread::sleep_for(50ms);
    task.stop();
    // Generous for a slow machine, yet far below the 24 hours a stop that waited out the interval
    // would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // not the day
    EXPECT_EQ(ids(*d, "SELECT id FROM refresh_tokens"), std::vector<std::string>{"stale"});
  }
  db::TokenCleanupTask task(*d, {20ms});
  bool cleaned = false;
  // Polls for up to about 60 seconds (6000 times 10 ms) and ends as soon as both clean-ups show.
  for (int i = 0; i < 6000 && !cleaned; ++i) {
    std::this_thread::sleep_for(10ms);
    // An empty hash means the token row is still there, since a missing one would read
    // "<missing>".
    cleaned = ids(*d, "SELECT id FROM refresh_tokens").empty() && pending(*d, "pc").empty();
  }
  EXPECT_TRUE(cleaned);
}
