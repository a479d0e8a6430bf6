/*
 * Runs the backfill queries against a fixture database: which rows are picked, which updates take
 * hold, and how the progress settings are stored and read. The expected ids rely on attachments
 * being numbered from 1 in the order they are inserted, so adding or moving an insert shifts the
 * numbers used further down.
 */
#include <gtest/gtest.h>

#include "db/attachments_test_fixture.h"
#include "db/derivatives.h"

using namespace qirova;
using namespace qirova::db;
using qirova::db::testing::StoreFixture;

TEST(Derivatives, CandidatesAfterCursor) {
  StoreFixture f("deriv-cand");
  int64_t m = f.message("channel", "c", "u");
  f.attachment(m, 0, "/uploads/a.PNG");                        // 1: candidate (capital extension)
  f.attachment(m, 1, "/uploads/b.jpg", "", "", true);          // 2: evicted
  f.attachment(m, 2, "/uploads/c.pdf");                        // 3: not an image
  f.attachment(m, 3, "/uploads/d.webp", "", "/uploads/d_preview.jpg");  // 4: preview but no size
  f.attachment(m, 4, "/uploads/e.gif", "", "/uploads/e_preview.jpg");   // 5: complete
  // With the preview already set, the size is the last thing missing; without this update row 5
  // would be listed too.
  ASSERT_TRUE(f.db->exec("UPDATE message_attachments SET width = 10, height = 10 WHERE id = 5"));
  f.attachment(m, 5, "/uploads/f.jpeg");  // 6
  auto rows = attachments_needing_backfill(*f.db, 0, 10);
  ASSERT_TRUE(rows);
  std::vector<int64_t> ids;
  for (auto& r : *rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 4, 6}));
  // Row 4 has a preview and is picked for its zero size alone, since one missing value is enough.
  EXPECT_EQ((*rows)[1], (AttachmentBackfillRow{4, "/uploads/d.webp", "/uploads/d_preview.jpg", 0, 0}));
  // Rows 4 and 6 both lie after id 1, so the limit of 1 is what leaves only row 4.
  auto after = attachments_needing_backfill(*f.db, 1, 1);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].id, 4);
}

TEST(Derivatives, ApplyChecksPreviewsAndSkipsChangedRows) {
  StoreFixture f("deriv-apply");
  int64_t m = f.message("channel", "c", "u");
  f.attachment(m, 0, "/uploads/a.png");  // 1
  f.attachment(m, 1, "/uploads/b.png");  // 2
  f.attachment(m, 2, "/uploads/c.png", "", "", true);  // 3: evicted meanwhile
  // Yields an empty string and zeros if the query finds no row, the same as an attachment without
  // derivatives.
  auto row = [&](int id) {
    std::tuple<std::string, int64_t, int64_t> t;
    (void)f.db->query("SELECT preview_url, width, height FROM message_attachments WHERE id = ?",
                      [&](const Row& r) { t = {r.text(0), r.i64(1), r.i64(2)}; }, id);
    return t;
  };
  // Row 1 gets its own file as preview but no size, as the width is 0. The fourth update names
  // another URL and matches nothing, so 9 by 9 is never stored. The last has nothing to set and is
  // skipped, which keeps row 2 at 640 by 480.
  ASSERT_TRUE(apply_attachment_derivatives(*f.db, {{1, "/uploads/a.png", "/uploads/a.png", 0, 300},
                                                   {2, "/uploads/b.png", "/uploads/b_preview.jpg", 640, 480},
                                                   {3, "/uploads/c.png", "/uploads/c_preview.jpg", 5, 5},
                                                   {1, "/uploads/other.png", "", 9, 9},
                                                   {2, "/uploads/b.png", "", 0, 0}}));
  EXPECT_EQ(row(1), std::make_tuple(std::string("/uploads/a.png"), int64_t(0), int64_t(0)));
  EXPECT_EQ(row(2), std::make_tuple(std::string("/uploads/b_preview.jpg"), int64_t(640), int64_t(480)));
  EXPECT_EQ(row(3), std::make_tuple(std::string(""), int64_t(0), int64_t(0)));

  // A preview of another upload fails the batch; in the writer's transaction nothing stays.
  auto st = f.db->transaction([&](Tx& tx) -> Status {
    // Written before the failing batch on purpose: the cursor reading 0 afterwards shows that the
    // rollback covers it as well.
    if (auto s = set_attachment_backfill_cursor(tx, 2); !s) return s;
    return apply_attachment_derivatives(tx, {{1, "/uploads/a.png", "", 7, 7},
                                             {2, "/uploads/b.png", "/uploads/x_preview.jpg", 0, 0}});
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, R"(preview "/uploads/x_preview.jpg" does not belong to "/uploads/b.png")");
  // The 7 by 7 update ran before the second one failed, so a width of 0 here proves it was undone.
  EXPECT_EQ(std::get<1>(row(1)), 0);
  EXPECT_EQ(attachment_backfill_cursor(*f.db), 0);
}

TEST(Derivatives, ProgressSettings) {
  StoreFixture f("deriv-settings");
  EXPECT_EQ(attachment_backfill_cursor(*f.db), 0);
  ASSERT_TRUE(set_attachment_backfill_cursor(*f.db, 42));
  // The first save inserted the row and this one updates it, hence two settings rows in the count
  // below, not three.
  ASSERT_TRUE(set_attachment_backfill_cursor(*f.db, 50));
  ASSERT_TRUE(set_attachment_backfill_stalled(*f.db, 7));
  EXPECT_EQ(attachment_backfill_cursor(*f.db), 50);
  EXPECT_EQ(attachment_backfill_stalled(*f.db), 7);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM server_settings"), 2);
  // "-5" parses as a number and is turned away by the check for positive values, while "abc" does
  // not parse.
  for (const char* bad : {"-5", "abc", ""}) {
    ASSERT_TRUE(f.db->exec("UPDATE server_settings SET value = ? WHERE \"key\" = 'attachment_backfill_cursor'", bad));
    EXPECT_EQ(attachment_backfill_cursor(*f.db), 0) << bad;
  }
  EXPECT_TRUE(is_conventional_preview_of("/uploads/a_preview.jpg", "/uploads/a.png"));
  EXPECT_FALSE(is_conventional_preview_of("/uploads/a_thumb.jpg", "/uploads/a.png"));
  // The last path segment would match; the part before it makes the check fail.
  EXPECT_FALSE(is_conventional_preview_of("https://x/a_preview.jpg", "/uploads/a.png"));
}
