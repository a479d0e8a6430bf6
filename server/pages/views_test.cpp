// Page-view counters: one write per page and day, rows only for existing pages,
// forgotten pages, retries and the drop after the sixth failed flush.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/sqlite.h"
#include "pages/views.h"
#include "testutil/process.h"

using namespace qirova;
using namespace qirova::pages;

namespace {

// Gives each test a fresh database file with just the two tables that Flush uses and the pages a
// and b. The directory is declared before the handle, so the database is destroyed first.
class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::Db::open((dir.path() / "t.db").string());
    ASSERT_TRUE(d);
    db = std::move(*d);
    ASSERT_TRUE(db->exec_script(
        "CREATE TABLE pages (id TEXT PRIMARY KEY);"
        "CREATE TABLE page_view_dailies (page_id TEXT, date TEXT, pv_internal INTEGER DEFAULT 0, "
        "pv_external INTEGER DEFAULT 0, PRIMARY KEY (page_id, date));"
        "INSERT INTO pages (id) VALUES ('a'), ('b');"));
  }
  // Returns -1 for a missing row or a failed query, which tells "no row" apart from a stored 0.
  int64_t views(const std::string& page, const char* col) {
    auto n = db->scalar_int(std::string("SELECT ") + col + " FROM page_view_dailies WHERE page_id = ? AND date = ?", page,
                            TodayUTC());
    return n && *n ? **n : -1;
  }
  testutil::TempDir dir;
  std::unique_ptr<db::Db> db;
};

TEST_F(Views, SummedPerPageAndDay) {
  PageViewBuffer buf(*db);
  // Multiples of 4 below 1000 number 250, hence 250 internal and 750 external views.
  for (int i = 0; i < 1000; ++i) buf.Increment("a", i % 4 == 0);
  buf.Increment("", true);
  buf.Increment("gone", true);  // no such page: no row
  buf.Flush();
  EXPECT_EQ(views("a", "pv_internal"), 250);
  EXPECT_EQ(views("a", "pv_external"), 750);
  EXPECT_EQ(views("gone", "pv_internal"), -1);
  // The row for a exists by now, so this flush takes the UPDATE path: 250 + 1 = 251. Page b does
  // exist, so its missing row is due to ForgetPage alone.
  buf.Increment("a", true);
  buf.Increment("b", false);
  buf.ForgetPage("b");
  buf.Flush();
  EXPECT_EQ(views("a", "pv_internal"), 251);
  EXPECT_EQ(views("b", "pv_external"), -1);
  EXPECT_EQ(UTCDateDaysAgo(0), TodayUTC());
}

TEST_F(Views, FailedWritesAreRetriedFiveTimesThenDropped) {
  PageViewBuffer buf(*db);
  // With the table renamed, the UPDATE fails and the count goes back into the buffer.
  ASSERT_TRUE(db->exec_script("ALTER TABLE page_view_dailies RENAME TO moved;"));
  buf.Increment("a", true);
  for (int i = 0; i < 5; ++i) buf.Flush();
  ASSERT_TRUE(db->exec_script("ALTER TABLE moved RENAME TO page_view_dailies;"));
  buf.Flush();  // the sixth try is the fifth retry: still kept and written
  EXPECT_EQ(views("a", "pv_internal"), 1);
  ASSERT_TRUE(db->exec_script("ALTER TABLE page_view_dailies RENAME TO moved;"));
  // The successful write left nothing pending, so this view starts again at 0 retries. Six
  // failures drop it, and the last flush has nothing to write.
  buf.Increment("a", true);
  for (int i = 0; i < 6; ++i) buf.Flush();
  ASSERT_TRUE(db->exec_script("ALTER TABLE moved RENAME TO page_view_dailies;"));
  buf.Flush();
  EXPECT_EQ(views("a", "pv_internal"), 1);  // dropped after the sixth failure
}

TEST_F(Views, StopWritesTheLastCountsOnce) {
  // The interval is far longer than the test, so the row comes from the final flush in Stop. A
  // value of 1 also shows that the second Stop adds nothing.
  PageViewBuffer buf(*db, PageTimings{std::chrono::milliseconds(60000)});
  buf.Start();
  buf.Increment("a", false);
  buf.Stop();
  buf.Stop();
  EXPECT_EQ(views("a", "pv_external"), 1);
}

}  // namespace
