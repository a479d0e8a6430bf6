/*
 * Checks where mention bodies are cut, how metadata is stored and how the retention cap is read
 * and applied. The first test needs only strings; the second runs against a database file in its
 * own directory, and its later steps rely on the rows the earlier ones inserted.
 */
#include "chat/notifications.h"

#include <gtest/gtest.h>

#include "db/init.h"
#include "db/test_fixture.h"

namespace qirova::chat {
namespace {

TEST(Notifications, MentionBodyCutsWholeCharacters) {
  // Exactly 100 bytes stays whole; one byte more brings the cut and the dots.
  EXPECT_EQ(MentionBody(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(MentionBody(std::string(101, 'a')), std::string(100, 'a') + "...");
  std::string e(99, 'a');
  e += "\xE2\x82\xAC";  // a three-byte character over the 100th byte
  EXPECT_EQ(MentionBody(e), std::string(99, 'a') + "...");
  std::string fits(98, 'a');
  fits += "\xC3\xA9!";  // the two-byte character ends at byte 100
  EXPECT_EQ(MentionBody(fits), std::string(98, 'a') + "\xC3\xA9...");
}

TEST(Notifications, MetadataAndCap) {
  auto dir = db::testing::fresh_dir("notif");
  auto d = db::init((dir / "t.db").string(), "", "notification-test-secret-0123456789abcdef", "", false, nullptr);
  ASSERT_TRUE(d) << d.error().message;
  db::Db& db = **d;
  auto none = CreateNotification(db, "u1", "system", "T", "", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->metadata, "");
  auto empty = CreateNotification(db, "u1", "system", "T", "", boost::json::object{});
  EXPECT_EQ(empty->metadata, "{}");
  // The keys are given out of order, so the check fails if insertion order were kept.
  auto sorted = CreateNotification(db, "u1", "system", "T", "", boost::json::object{{"z", 1}, {"a", "x"}, {"m", true}});
  EXPECT_EQ(sorted->metadata, R"({"a":"x","m":true,"z":1})");
  // Zero, negative, non-numeric and space-led values must all fall back to 200; only "3" is taken
  // as written.
  for (auto [v, cap] : std::vector<std::pair<const char*, int64_t>>{{"3", 3}, {"0", 200}, {"-4", 200}, {"x", 200}, {" 7", 200}}) {
    ASSERT_TRUE(db.exec("INSERT INTO server_settings (`key`, value) VALUES ('notification_retention_count', ?) "
                        "ON CONFLICT(`key`) DO UPDATE SET value = excluded.value", std::string(v)));
    EXPECT_EQ(NotificationRetentionCap(db), cap) << v;
  }
  ASSERT_TRUE(db.exec("UPDATE server_settings SET value = '2' WHERE `key` = 'notification_retention_count'"));
  // Lowering the setting removes nothing by itself; this creation does the trimming. It makes four
  // rows against a cap of 2, so the first two, `none` and `empty`, go.
  auto last = CreateNotification(db, "u1", "system", "last", "", std::nullopt);
  ASSERT_TRUE(last);
  auto left = db.scalar_int("SELECT COUNT(*) FROM notifications WHERE user_id = 'u1'");
  EXPECT_EQ(**left, 2);
  auto kept = db.scalar_int("SELECT COUNT(*) FROM notifications WHERE id IN (?, ?)", sorted->id, last->id);
  EXPECT_EQ(**kept, 2);  // the newest two, by insertion order within one second
}

}  // namespace
}  // namespace qirova::chat
