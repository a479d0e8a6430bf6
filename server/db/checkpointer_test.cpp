#include "db/checkpointer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "db/init.h"
#include "db/sqlite.h"

namespace qirova::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CheckpointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qirova-ckpt-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "q.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Db> openWal() {
    auto d = Db::open(path_);
    EXPECT_TRUE(d);
    apply_pragmas(**d);
    // Nothing on this connection may copy the log into the file: only the checkpointer.
    (void)(*d)->exec_script("PRAGMA wal_autocheckpoint=0; CREATE TABLE t (x INTEGER)");
    return std::move(*d);
  }

  // Rows in the database file itself: an immutable open ignores the log.
  int64_t rowsInFile() {
    sqlite3* c = nullptr;
    std::string uri = "file:" + path_ + "?immutable=1";
    int64_t n = -1;
    if (sqlite3_open_v2(uri.c_str(), &c, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(c, "SELECT COUNT(*) FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close_v2(c);
    return n;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(CheckpointerTest, CommitsReachTheFileFromItsOwnConnection) {
  auto d = openWal();
  WalCheckpointer ck(path_, 100ms);
  std::atomic<int> caught_up{0};
  ck.OnCaughtUp([&] { ++caught_up; });
  ASSERT_TRUE(ck.Start());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(d->exec("INSERT INTO t VALUES (?)", i));
  EXPECT_LE(rowsInFile(), 0) << "the rows are only in the log before a checkpoint";
  ck.Dirty();
  auto until = std::chrono::steady_clock::now() + 60s;
  while ((ck.Runs() < 1 || rowsInFile() != 50) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ck.Runs(), 1u);
  EXPECT_EQ(rowsInFile(), 50);
  EXPECT_EQ(caught_up.load(), 1) << "the pass copied the whole log";
}

TEST_F(CheckpointerTest, APassHeldBackByAReaderHasNotCaughtUp) {
  auto d = openWal();
  ASSERT_TRUE(d->exec("INSERT INTO t VALUES (0)"));
  // A reader whose snapshot predates the next commits: the pass may not copy them.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 1; i < 20; ++i) ASSERT_TRUE(d->exec("INSERT INTO t VALUES (?)", i));
  WalCheckpointer ck(path_, 10ms);
  std::atomic<int> caught_up{0};
  ck.OnCaughtUp([&] { ++caught_up; });
  ASSERT_TRUE(ck.Start());
  ck.Dirty();
  auto until = std::chrono::steady_clock::now() + 60s;
  while (ck.Runs() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(ck.Runs(), 1u);
  EXPECT_EQ(caught_up.load(), 0);
  // Once the reader is done, the next pass copies the rest.
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(reader);
  ck.Dirty();
  until = std::chrono::steady_clock::now() + 60s;
  while (caught_up.load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(caught_up.load(), 1);
  EXPECT_EQ(rowsInFile(), 20);
}

TEST_F(CheckpointerTest, ManyCommitsInOnePeriodShareOneCheckpoint) {
  auto d = openWal();
  constexpr auto kPeriod = 3s;  // far longer than the commits below take, on a quiet machine
  WalCheckpointer ck(path_, kPeriod);
  ASSERT_TRUE(ck.Start());
  ASSERT_TRUE(d->exec("INSERT INTO t VALUES (1)"));
  const auto before_first = std::chrono::steady_clock::now();
  ck.Dirty();  // the first runs at once: nothing ran in the last period
  auto until = std::chrono::steady_clock::now() + 60s;
  while (ck.Runs() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(ck.Runs(), 1u);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(d->exec("INSERT INTO t VALUES (?)", i));
    ck.Dirty();
  }
  std::this_thread::sleep_for(100ms);
  // Read before the clock: a busy machine may have let the period pass meanwhile, and
  // then a second run is due.
  const auto runs = ck.Runs();
  if (std::chrono::steady_clock::now() - before_first < kPeriod) {
    EXPECT_EQ(runs, 1u) << "the next checkpoint waits for the period";
  }
  until = std::chrono::steady_clock::now() + 60s;
  while ((ck.Runs() < 2 || rowsInFile() != 201) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rowsInFile(), 201);
  EXPECT_EQ(ck.Runs(), 2u);
}

TEST_F(CheckpointerTest, NothingToDoWithoutALogFile) {
  for (std::string p : {"", ":memory:", "file::memory:?cache=shared", "file:x?mode=memory"}) {
    WalCheckpointer ck(p);
    EXPECT_FALSE(ck.Start()) << p;
    ck.Dirty();  // harmless
    EXPECT_EQ(ck.Runs(), 0u);
  }
  // A database in rollback-journal mode has no log to copy.
  {
    auto d = Db::open(path_);
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->exec_script("CREATE TABLE t (x INTEGER)"));
    WalCheckpointer ck(path_);
    EXPECT_FALSE(ck.Start());
  }
  // Nor is a missing file created.
  WalCheckpointer missing((dir_ / "absent.db").string());
  EXPECT_FALSE(missing.Start());
  EXPECT_FALSE(fs::exists(dir_ / "absent.db"));
}

}  // namespace
}  // namespace qirova::db
