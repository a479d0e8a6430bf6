#include "db/channel_reads.h"

#include <gtest/gtest.h>

#include "db/migrate.h"
#include "db/schema.h"
#include "db/test_fixture.h"

using namespace qirova;

namespace {

std::unique_ptr<db::Db> open_reads_db() {
  auto d = db::Db::open((db::testing::fresh_dir("reads") / "t.db").string());
  EXPECT_TRUE(d);
  const db::Table* tables[] = {&db::User::table(), &db::Channel::table(), &db::DMConversation::table(),
                               &db::ChannelRead::table()};
  EXPECT_TRUE(db::migrate_tables(**d, tables));
  EXPECT_TRUE((*d)->exec("INSERT INTO users (id, username, password_hash, role, created_at) VALUES "
                         "('u', 'u', 'x', 'member', '2026-01-01T00:00:00Z')"));
  EXPECT_TRUE((*d)->exec("INSERT INTO channels (id, name, type, created_at) VALUES "
                         "('c', 'c', 'text', '2026-01-01T00:00:00Z')"));
  EXPECT_TRUE((*d)->exec("INSERT INTO dm_conversations (id, user1_id, user2_id, created_at) VALUES "
                         "('d', 'u', 'v', '2026-01-01T00:00:00Z')"));
  return std::move(*d);
}

int64_t marker(db::Db& d, const char* target, const char* user) {
  auto n = d.scalar_int("SELECT last_read_message_id FROM channel_reads WHERE channel_id = ? AND user_id = ?", target,
                        user);
  return n && *n ? **n : -1;
}

}  // namespace

// The live upsert writes only while the target and the reader exist, raises only,
// and tells a gone target from a gone reader when nothing was written.
TEST(ChannelReads, LiveMarkerNeedsItsTargetAndItsReader) {
  auto d = open_reads_db();
  struct Case {
    const char* target;
    const char* user;
    int64_t id;
    std::string_view error;  // empty: written or left as it was
    int64_t stored;          // the marker afterwards, -1 for none
  } cases[] = {
      {"c", "u", 5, "", 5},
      {"c", "u", 3, "", 5},  // never moves back
      {"c", "u", 5, "", 5},
      {"c", "u", 9, "", 9},
      {"d", "u", 2, "", 2},  // a conversation id serves as well
      {"gone", "u", 4, db::kReadTargetGoneCode, -1},
      {"c", "removed", 4, db::kReadReaderGoneCode, -1},
      {"gone", "removed", 4, db::kReadTargetGoneCode, -1},
  };
  for (const auto& c : cases) {
    auto st = db::upsert_live_channel_read(*d, c.target, c.user, c.id);
    if (c.error.empty()) EXPECT_TRUE(st) << c.target << "/" << c.user << ": " << st.error().message;
    else {
      ASSERT_FALSE(st) << c.target << "/" << c.user;
      EXPECT_EQ(st.error().code, c.error);
    }
    EXPECT_EQ(marker(*d, c.target, c.user), c.stored) << c.target << "/" << c.user << " " << c.id;
  }
}
