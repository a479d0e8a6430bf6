// The database file's checks before the start: which data directories count as used,
// and PRAGMA quick_check on a whole, a damaged and a long-running file, also when it
// finishes in the background.
#include "db/start_checks.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "common/log_capture.h"
#include "db/test_fixture.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::db;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A database of some pages; `damage` overwrites 4 KiB at 60 % of the file with noise.
void make_db(const fs::path& p, int rows, bool damage) {
  {
    auto d = Db::open(p.string());
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->exec_script("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT); CREATE INDEX t_body ON t(body);"));
    ASSERT_TRUE((*d)->transaction([&](Tx& tx) -> Status {
      for (int i = 0; i < rows; ++i)
        if (auto r = tx.exec("INSERT INTO t (body) VALUES (?)", std::string(200, char('a' + i % 26)) + std::to_string(i)); !r)
          return fail(r.error());
      return {};
    }));
  }
  if (!damage) return;
  auto size = fs::file_size(p);
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(std::streamoff(size * 6 / 10));
  std::string noise(4096, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x);
  }
  f.write(noise.data(), std::streamsize(noise.size()));
}

}  // namespace

TEST(StartChecks, UsedDataDirectoryWithoutItsDatabaseIsRefused) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // made in the data directory ("x/" a folder)
    std::string db;                  // "missing", "empty", "whole"
    bool refused;
  };
  const std::vector<Case> cases = {
      {"fresh directory", {}, "missing", false},
      {".env and log only", {".env", "qiro.log", "qiroPages/", "uploads/", "tmp/x"}, "missing", false},
      {"sealing key", {"secret.key"}, "missing", true},
      {"app folders", {"qiroIO/"}, "empty", true},
      {"an upload", {"uploads/msg_1.png"}, "missing", true},
      {"a backup", {"backup/qiro-backup-20261215-101010.zip"}, "empty", true},
      {"rotated log", {"qiro-2026-12-01T10-00-00.000.log.gz"}, "missing", true},
      {"used, database whole", {"secret.key", "qiroIO/"}, "whole", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = db::testing::fresh_dir("used");
    for (const auto& f : c.files) {
      if (f.ends_with('/')) {
        fs::create_directories(dir / f);
      } else {
        fs::create_directories((dir / f).parent_path());
        std::ofstream(dir / f) << "x";
      }
    }
    const fs::path db = dir / "qiro.db";
    if (c.db == "empty") std::ofstream(db).flush();
    if (c.db == "whole") make_db(db, 10, false);
    auto st = check_database_present(db.string(), dir.string());
    EXPECT_EQ(!st, c.refused);
    if (!st) {
      EXPECT_NE(st.error().message.find(db.string()), std::string::npos) << st.error().message;
      EXPECT_NE(st.error().message.find(c.db == "empty" ? "is empty (0 bytes)" : "is missing"), std::string::npos);
      EXPECT_NE(st.error().message.find("To start a new, empty server on purpose, move the data directory"),
                std::string::npos);
    }
    EXPECT_EQ(fs::exists(db), c.db != "missing");  // nothing made
    if (c.db == "empty") {
      EXPECT_EQ(fs::file_size(db), 0u);
    }
    fs::remove_all(dir);
  }
}

TEST(StartChecks, QuickCheckFindsDamageAndStopsAtItsDeadline) {
  auto dir = db::testing::fresh_dir("qcheck");
  const auto far = std::chrono::steady_clock::now() + 60s;
  make_db(dir / "whole.db", 12000, false);
  make_db(dir / "damaged.db", 12000, true);

  EXPECT_EQ(quick_check_file((dir / "whole.db").string(), far).state, QuickCheck::State::Ok);
  auto bad = quick_check_file((dir / "damaged.db").string(), far);
  EXPECT_EQ(bad.state, QuickCheck::State::Damaged);
  EXPECT_FALSE(bad.report.empty());
  // A deadline already past stops the check before it is done.
  EXPECT_EQ(quick_check_file((dir / "whole.db").string(), std::chrono::steady_clock::now()).state,
            QuickCheck::State::Unfinished);
  // A missing file is neither created nor judged.
  EXPECT_EQ(quick_check_file((dir / "none.db").string(), far).state, QuickCheck::State::NotRun);
  EXPECT_FALSE(fs::exists(dir / "none.db"));
  fs::remove_all(dir);
}

// A write-ahead log left by a server that stopped abruptly is read, never copied into the file.
TEST(StartChecks, QuickCheckWritesNothing) {
  auto dir = db::testing::fresh_dir("qcheck-wal");
  const fs::path p = dir / "wal.db";
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &c), SQLITE_OK);
  sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_EQ(sqlite3_exec(c, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (x TEXT); "
                            "INSERT INTO t VALUES ('in the log only');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(c);
  auto read = [](const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string file = read(p), wal = read(dir / "wal.db-wal");
  ASSERT_FALSE(wal.empty());
  EXPECT_EQ(quick_check_file(p.string(), std::chrono::steady_clock::now() + 60s).state, QuickCheck::State::Ok);
  EXPECT_TRUE(read(p) == file);
  EXPECT_TRUE(read(dir / "wal.db-wal") == wal);
  fs::remove_all(dir);
}

// The start's check on the connection it then keeps: a whole file gives a connection set back as
// a fresh one is (its mapping size, a checkpoint when it closes); damage, a stopped check and a
// missing file give what quick_check_file says, and a damaged file no connection.
TEST(StartChecks, CheckedConnectionIsKeptOnlyWithoutDamageAndAsAFreshOne) {
  auto dir = db::testing::fresh_dir("qcheck-keep");
  const auto far = std::chrono::steady_clock::now() + 60s;
  make_db(dir / "whole.db", 3000, false);
  make_db(dir / "damaged.db", 3000, true);

  auto bad = quick_check_and_keep((dir / "damaged.db").string(), far);
  EXPECT_EQ(bad.check.state, QuickCheck::State::Damaged);
  EXPECT_FALSE(bad.check.report.empty());
  EXPECT_EQ(bad.db, nullptr);
  auto none = quick_check_and_keep((dir / "none.db").string(), far);
  EXPECT_EQ(none.check.state, QuickCheck::State::NotRun);
  EXPECT_EQ(none.db, nullptr);
  EXPECT_FALSE(fs::exists(dir / "none.db"));
  auto late = quick_check_and_keep((dir / "whole.db").string(), std::chrono::steady_clock::now());
  EXPECT_EQ(late.check.state, QuickCheck::State::Unfinished);
  EXPECT_NE(late.db, nullptr);
  late.db.reset();

  auto number = [](Db& d, const char* sql) -> int64_t {
    auto r = d.scalar_int(sql);
    return r && *r ? **r : -1;
  };
  auto fresh = Db::open((dir / "whole.db").string());
  ASSERT_TRUE(fresh);
  const int64_t fresh_map = number(**fresh, "PRAGMA mmap_size");
  fresh->reset();
  auto kept = quick_check_and_keep((dir / "whole.db").string(), far);
  EXPECT_EQ(kept.check.state, QuickCheck::State::Ok);
  ASSERT_NE(kept.db, nullptr);
  EXPECT_EQ(kept.fresh_mapping, fresh_map);
  EXPECT_GT(number(*kept.db, "PRAGMA mmap_size"), fresh_map);  // still the check's, for the opening's reads
  end_check_mapping(*kept.db, kept.fresh_mapping);
  EXPECT_EQ(number(*kept.db, "PRAGMA mmap_size"), fresh_map);
  ASSERT_TRUE(kept.db->exec_script("PRAGMA journal_mode=WAL; INSERT INTO t (body) VALUES ('after the check')"));
  EXPECT_EQ(number(*kept.db, "SELECT count(*) FROM t"), 3001);
  kept.db.reset();
  // The last connection to close copies the log into the file and removes it.
  EXPECT_FALSE(fs::exists(dir / "whole.db-wal"));
  fs::remove_all(dir);
}

TEST(StartChecks, BackgroundCheckReportsDamageInTheLogAndTheStatus) {
  auto dir = db::testing::fresh_dir("qcheck-bg");
  make_db(dir / "damaged.db", 12000, true);
  make_db(dir / "whole.db", 200, false);
  auto logs = log::LogCapture::install();
  struct Case {
    std::string file, state;
    bool error_record;
  };
  for (const auto& c : std::vector<Case>{{"damaged.db", "damaged", true}, {"whole.db", "passed", false}}) {
    SCOPED_TRACE(c.file);
    logs->clear();
    BackgroundQuickCheck check((dir / c.file).string());
    EXPECT_TRUE(testutil::eventually([] { return database_check_status().state != "running"; }));
    auto s = database_check_status();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.detail.empty(), !c.error_record);
    auto msgs = logs->msgs();
    bool error = std::any_of(msgs.begin(), msgs.end(), [](const std::string& m) {
      return m.starts_with("[db] PRAGMA quick_check found damage in the database");
    });
    EXPECT_EQ(error, c.error_record);
  }
  log::set_writer(nullptr);
  fs::remove_all(dir);
}
