// The aggregator's schedule, dates, hashes and the reply-count repair, in process.
#include <gtest/gtest.h>

#include "db/relations_testing.h"
#include "db/migrate.h"
#include "db/schema.h"
#include "db/test_fixture.h"
#include "forum/stats.h"

namespace qirova::forum {
namespace {
using namespace std::chrono_literals;

// The run time must lie strictly after the given moment: 03:29:59 still gets 03:30 of the same
// day, exactly 03:30:00 gets the next day, and 23:00 on 31 December rolls over into the new year.
TEST(ForumAggregator, NextRunAndDates) {
  auto at = [](const char* s) { return *time::parse_rfc3339(s); };
  EXPECT_EQ(NextAggregatorRun(at("2026-03-01T03:29:59Z")), at("2026-03-01T03:30:00Z"));
  EXPECT_EQ(NextAggregatorRun(at("2026-03-01T03:30:00Z")), at("2026-03-02T03:30:00Z"));
  EXPECT_EQ(NextAggregatorRun(at("2026-12-31T23:00:00Z")), at("2027-01-01T03:30:00Z"));
  // 2024 is a leap year and 2025 is not, so 29 February passes only here. The refused texts below
  // also cover a month or day without its zero, month 13, missing dashes and a trailing space.
  EXPECT_TRUE(ParseDate("2024-02-29"));
  for (auto bad : {"2025-02-29", "2025-2-03", "2025-02-3", "2025-13-01", "20250203", "2025-02-03 "})
    EXPECT_FALSE(ParseDate(bad)) << bad;
  EXPECT_EQ(HashChannelID("c", "s").size(), 16u);
  // The same channel under another salt must hash differently, so counts stored under an old salt
  // no longer match.
  EXPECT_NE(HashChannelID("c", "s"), HashChannelID("c", "t"));
  EXPECT_EQ(kFallbackSalt.size(), 23u);
}

TEST(ForumAggregator, ReplyRepairCountsTheLiveTree) {
  auto d = db::Db::open((db::testing::fresh_dir("forum-stats") / "t.db").string());
  ASSERT_TRUE(d);
  db::Db& db = **d;
  ASSERT_TRUE(db::migrate_tables(db, db::schema_tables()));
  ASSERT_TRUE(db::testing::drop_relations(db));  // rows name authors and channels not stored
  auto msg = [&](const char* cmid, std::optional<int64_t> to) {
    EXPECT_TRUE(db.exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, reply_to_id, "
                        "created_at) VALUES ('channel', 'c', 'u', ?, 'x', ?, '2026-01-01')", cmid, to));
    return db.last_insert_id();
  };
  // The replies form a chain, b under a under the root, so a right count is 2 and a count of
  // direct replies alone would give 1.
  int64_t root = msg("root", std::nullopt), a = msg("a", root), b = msg("b", a);
  // The stored count of 7 is wrong on purpose, so the first repair has one post to correct.
  ASSERT_TRUE(db.exec("INSERT INTO forum_posts (id, message_id, channel_id, author_id, title, reply_count, "
                      "last_activity_at, created_at, updated_at) VALUES ('p', ?, 'c', 'u', 't', 7, '2026-01-01', "
                      "'2026-01-01', '2026-01-01')", root));
  auto count = [&] { return **db.scalar_int("SELECT reply_count FROM forum_posts WHERE id = 'p'"); };
  EXPECT_EQ(*RecomputeForumReplyCounters(db), 1);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(*RecomputeForumReplyCounters(db), 0);  // nothing drifted
  ASSERT_TRUE(db.exec("UPDATE messages SET deleted_at = '2026-01-02' WHERE id = ?", b));
  RecomputeForumReplyCounters(db);
  EXPECT_EQ(count(), 1);
  // With b live again but its parent a deleted, the count is 0 and not 1: the walk stops at a
  // deleted message and never reaches what hangs below it.
  ASSERT_TRUE(db.exec("UPDATE messages SET deleted_at = NULL WHERE id = ?", b));
  ASSERT_TRUE(db.exec("UPDATE messages SET deleted_at = '2026-01-02' WHERE id = ?", a));
  RecomputeForumReplyCounters(db);
  EXPECT_EQ(count(), 0);
}

TEST(ForumAggregator, AggregationReplacesTheDaysRows) {
  auto d = db::Db::open((db::testing::fresh_dir("forum-agg") / "t.db").string());
  ASSERT_TRUE(d);
  db::Db& db = **d;
  ASSERT_TRUE(db::migrate_tables(db, db::schema_tables()));
  ASSERT_TRUE(db::testing::drop_relations(db));  // rows name authors and channels not stored
  ASSERT_TRUE(db.exec("INSERT INTO server_settings (key, value, updated_at) VALUES ('forum_post_count_hash_salt', '', '2026-01-01')"));
  // The day includes its first midnight (p3) and excludes the next one (p4), leaving two posts in
  // c1 and one in c2. The second character of the id serves as a distinct message id, '1' being
  // 49.
  for (auto [id, ch, created] : {std::tuple{"p1", "c1", "2026-03-01 10:00:00+00:00"}, {"p2", "c1", "2026-03-01 23:59:59+00:00"},
                                 {"p3", "c2", "2026-03-01 00:00:00+00:00"}, {"p4", "c2", "2026-03-02 00:00:00+00:00"}})
    ASSERT_TRUE(db.exec("INSERT INTO forum_posts (id, message_id, channel_id, author_id, title, last_activity_at, "
                        "created_at, updated_at) VALUES (?, ?, ?, 'u', 't', ?, ?, ?)",
                        id, int64_t(id[1]), ch, created, created, created));
  // The result is the number of channel rows written, not of posts: three posts in two channels
  // give 2.
  EXPECT_EQ(*AggregateForumPostsForDate(db, "2026-03-01"), 2);
  const std::string salt = GetForumHashSalt(db);
  EXPECT_EQ(salt.size(), 51u);  // an empty salt was replaced by a random one
  EXPECT_EQ(**db.scalar_int("SELECT post_count FROM forum_post_count_dailies WHERE channel_id_hash = ?",
                            HashChannelID("c1", salt)), 2);
  // Posts deleted before a second run: that channel's row goes.
  ASSERT_TRUE(db.exec("UPDATE forum_posts SET deleted_at = '2026-03-03' WHERE channel_id = 'c2'"));
  EXPECT_EQ(*AggregateForumPostsForDate(db, "2026-03-01"), 1);
  EXPECT_EQ(**db.scalar_int("SELECT COUNT(*) FROM forum_post_count_dailies WHERE date = '2026-03-01'"), 1);
  // 365 days before 1 March 2027 is 1 March 2026, and a row dated on the cutoff stays. One day
  // later the cutoff has passed it and the row goes.
  EXPECT_EQ(*PruneForumPostCountDaily(db, 365, *time::parse_rfc3339("2027-03-01T12:00:00Z")), 0);
  EXPECT_EQ(*PruneForumPostCountDaily(db, 365, *time::parse_rfc3339("2027-03-02T12:00:00Z")), 1);
}

}  // namespace
}  // namespace qirova::forum
