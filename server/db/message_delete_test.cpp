#include <gtest/gtest.h>

#include "db/attachments_test_fixture.h"
#include "db/audit_log.h"
#include "db/message_delete.h"

using namespace qirova;
using namespace qirova::db;
using qirova::db::testing::StoreFixture;
using V = std::vector<std::string>;

TEST(MessageDelete, ByIdsInRunsWithReactionsAndClaims) {
  StoreFixture f("del-ids");
  std::vector<int64_t> ids;
  for (int i = 0; i < 1200; ++i) ids.push_back(f.message("channel", "c1", "u"));
  int64_t keep = f.message("channel", "c1", "u", "/uploads/keep.png");
  f.attachment(ids[0], 0, "/uploads/a.png", "/uploads/a.png", "/uploads/a_preview.jpg");
  f.attachment(ids[600], 0, "/uploads/b.png", "/uploads/b_thumb.jpg");
  f.attachment(ids[1199], 0, "/uploads/gone.png", "", "", true);
  f.attachment(keep, 0, "/uploads/keep.png");
  ASSERT_TRUE(f.db->exec("UPDATE messages SET attachment_url = '/uploads/gone.png' WHERE id = ?", ids[1199]));
  ASSERT_TRUE(f.db->exec("UPDATE messages SET attachment_url = '/uploads/legacy.png' WHERE id = ?", ids[5]));
  f.upload("a.png", "u", "msg", ids[0]);
  f.upload("b.png", "u", "msg", ids[600]);
  f.upload("keep.png", "u", "msg", keep);
  ASSERT_TRUE(f.db->exec("INSERT INTO message_reactions (message_id, user_id, emoji, created_at) VALUES (?, 'u', 'x', '')",
                         ids[7]));
  ASSERT_TRUE(f.db->exec("INSERT INTO message_reactions (message_id, user_id, emoji, created_at) VALUES (?, 'u', 'x', '')",
                         keep));

  EXPECT_TRUE(delete_messages_with_attachments(*f.db, {})->empty());
  auto names = delete_messages_with_attachments(*f.db, ids);
  ASSERT_TRUE(names) << names.error().message;
  // Per run of 500 ids: attachment rows first, then legacy URLs.
  EXPECT_EQ(*names, (V{"a.png", "a_preview.jpg", "legacy.png", "b.png", "b_thumb.jpg"}));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM message_attachments"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM message_reactions"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM uploads"), 1);

  // Inside a caller's transaction that then fails, nothing is deleted.
  std::vector<int64_t> one{keep};
  auto st = f.db->transaction([&](Tx& tx) -> Status {
    auto r = delete_messages_with_attachments(tx, one);
    if (!r) return fail(r.error());
    EXPECT_EQ(*r, V{"keep.png"});
    return fail("later step failed");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM uploads"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM message_reactions"), 1);
}

TEST(MessageDelete, ByTarget) {
  StoreFixture f("del-target");
  int64_t a = f.message("channel", "c1", "u", "/uploads/a.png");
  f.attachment(a, 0, "/uploads/a.png", "/uploads/a_thumb.jpg");
  int64_t b = f.message("channel", "c1", "u", "/uploads/old.png");  // legacy only
  int64_t other = f.message("channel", "c2", "u");
  f.attachment(other, 0, "/uploads/c.png");
  f.upload("a.png", "u", "msg", a);
  f.upload("c.png", "u", "msg", other);
  ASSERT_TRUE(f.db->exec("INSERT INTO message_reactions (message_id, user_id, emoji, created_at) VALUES (?, 'u', 'x', '')", b));
  ASSERT_TRUE(f.db->exec("INSERT INTO channel_reads (channel_id, user_id, last_read_message_id, updated_at) "
                         "VALUES ('c1', 'u', ?, ''), ('c2', 'u', ?, '')",
                         b, other));
  auto pinned = attachment_file_paths_for_target_pinned_only(*f.db, "channel", "c1");
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->empty());
  ASSERT_TRUE(f.db->exec("UPDATE messages SET is_pinned = 1 WHERE id = ?", a));
  EXPECT_EQ(*attachment_file_paths_for_target_pinned_only(*f.db, "channel", "c1"), (V{"a.png", "a_thumb.jpg"}));
  EXPECT_EQ(*attachment_file_paths_for_target(*f.db, "channel", "c1"), (V{"a.png", "a_thumb.jpg", "old.png"}));

  auto names = delete_messages_for_target(*f.db, "channel", "c1");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (V{"a.png", "a_thumb.jpg", "old.png"}));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM message_attachments"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM uploads"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM message_reactions"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM channel_reads"), 1);
}

TEST(MessageDelete, EvictionOldestFirstAndNeverPinned) {
  StoreFixture f("evict");
  // Oldest: its file is also used by a pinned message -> never evictable.
  int64_t m1 = f.message("channel", "c1", "u");
  f.attachment(m1, 0, "/uploads/shared_pin.png");
  int64_t pin = f.message("channel", "c1", "u", "", 1);
  f.attachment(pin, 0, "/uploads/shared_pin.png");
  f.attachment(pin, 1, "/uploads/pinned_own.png");
  // Used by another channel (attachment row, then legacy URL) -> never evictable.
  int64_t m2 = f.message("channel", "c1", "u");
  f.attachment(m2, 0, "/uploads/cross.png");
  f.attachment(f.message("channel", "c2", "u"), 0, "/uploads/cross.png");
  int64_t m3 = f.message("channel", "c1", "u");
  f.attachment(m3, 0, "/uploads/cross_legacy.png");
  f.message("channel", "c2", "u", "/uploads/cross_legacy.png");
  // Outside the uploads directory -> never evictable.
  int64_t m4 = f.message("channel", "c1", "u");
  f.attachment(m4, 0, "https://cdn.example/x.png");
  // The evictable ones: m5 (two rows with the same URL over two messages), then m6.
  int64_t m5 = f.message("channel", "c1", "u");
  f.attachment(m5, 1, "/uploads/e1.png", "/uploads/e1_thumb.jpg");
  f.attachment(m5, 0, "/uploads/e0.png");
  int64_t m6 = f.message("channel", "c1", "u");
  f.attachment(m6, 0, "/uploads/e0.png");
  f.upload("e0.png", "u", "msg", m5);
  f.upload("e1.png", "u", "msg", m5);
  f.upload("shared_pin.png", "u", "msg", m1);

  EXPECT_EQ(*evictable_file_paths_for_target(*f.db, "channel", "c1"), (V{"e0.png", "e1.png", "e1_thumb.jpg"}));
  auto now = time::from_unix_seconds(1800000000);
  std::vector<EvictedAttachment> got;
  for (int i = 0; i < 5; ++i) {
    Result<EvictedAttachment> r;
    ASSERT_TRUE(f.db->transaction([&](Tx& tx) -> Status {
      r = evict_oldest_attachment(tx, "channel", "c1", now);
      return {};
    }));
    if (!r) {
      EXPECT_TRUE(is_record_not_found(r.error()));
      break;
    }
    got.push_back(*r);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message_id, m5);
  EXPECT_EQ(got[0].rows, 2);
  EXPECT_EQ(got[0].files, V{"e0.png"});
  EXPECT_EQ(got[1].message_id, m5);
  EXPECT_EQ(got[1].rows, 1);
  EXPECT_EQ(got[1].files, (V{"e1.png", "e1_thumb.jpg"}));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM uploads"), 1);  // shared_pin.png stays
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM message_attachments WHERE evicted_at IS NOT NULL"), 3);
  EXPECT_EQ(*f.db->scalar_text("SELECT evicted_at FROM message_attachments WHERE message_id = ?", m6),
            "2027-01-15 08:00:00+00:00");
  // Evicted rows and their legacy URL no longer count as files of the messages.
  ASSERT_TRUE(f.db->exec("UPDATE messages SET attachment_url = '/uploads/e0.png' WHERE id = ?", m6));
  std::vector<int64_t> ids{m6};
  EXPECT_TRUE(attachment_file_paths_for_messages(*f.db, ids)->empty());
  EXPECT_TRUE(evictable_file_paths_for_target(*f.db, "channel", "c1")->empty());
}

TEST(MessageDelete, HistoryTrimmedMarker) {
  StoreFixture f("trimmed");
  EXPECT_FALSE(get_history_trimmed(*f.db, "c1").value().has_value());
  ASSERT_TRUE(add_history_trimmed(*f.db, "c1", 0, time::now()));
  ASSERT_TRUE(add_history_trimmed(*f.db, "c1", -3, time::now()));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM channel_settings"), 0);
  ASSERT_TRUE(add_history_trimmed(*f.db, "c1", 40, time::from_unix_seconds(1700000000)));
  ASSERT_TRUE(add_history_trimmed(*f.db, "c1", 60, time::from_unix_seconds(1700000100)));
  auto h = get_history_trimmed(*f.db, "c1");
  ASSERT_TRUE(h && *h);
  EXPECT_EQ(**h, (HistoryTrimmed{100, "2023-11-14T22:15:00Z"}));
  // A damaged count: the stored number part is kept; text without one counts as 0.
  ASSERT_TRUE(f.db->exec("UPDATE channel_settings SET value = 'x' WHERE \"key\" = 'history_trimmed_count'"));
  EXPECT_FALSE(get_history_trimmed(*f.db, "c1").value().has_value());
  ASSERT_TRUE(add_history_trimmed(*f.db, "c1", 5, time::now()));
  EXPECT_EQ((*get_history_trimmed(*f.db, "c1"))->count, 5);
  // Inside a transaction it nests.
  ASSERT_TRUE(f.db->transaction([&](Tx& tx) { return add_history_trimmed(tx, "c2", 1, time::now()); }));
  EXPECT_EQ((*get_history_trimmed(*f.db, "c2"))->count, 1);
}

TEST(MessageDelete, AuditRowsInTheCallersTransaction) {
  StoreFixture f("audit");
  ASSERT_TRUE(f.db->transaction([](Tx& tx) {
    return write_audit_log_tx(tx, "system", "retention_trim", "channel", "c1", "deleted 5");
  }));
  (void)f.db->transaction([](Tx& tx) -> Status {
    (void)write_audit_log_tx_ip(tx, "u", "x", "", "", "", "10.0.0.1");
    return fail("rolled back");
  });
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM audit_logs"), 1);
  EXPECT_EQ(*f.db->scalar_text("SELECT action FROM audit_logs"), "retention_trim");
}
