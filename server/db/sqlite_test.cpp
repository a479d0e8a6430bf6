#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <unistd.h>
#include <thread>
#include <vector>

#include "db/sqlite.h"

using namespace qirova;

namespace {
std::unique_ptr<db::Db> open_temp() {
  auto dir = std::filesystem::temp_directory_path() / ("qirova-sqlite-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "t.db").string();
  std::filesystem::remove(path);
  auto d = db::Db::open(path);
  EXPECT_TRUE(d);
  return std::move(*d);
}
}  // namespace

TEST(Sqlite, BindsReadsAndRollsBackFailedTransactions) {
  auto d = open_temp();
  ASSERT_TRUE(d->exec_script("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER)"));
  ASSERT_TRUE(d->exec("INSERT INTO t (name, n) VALUES (?, ?)", "a'; DROP TABLE t; --", 1));
  auto st = d->transaction([](db::Tx& tx) -> Status {
    if (auto r = tx.exec("INSERT INTO t (name, n) VALUES (?, ?)", "b", 2); !r) return fail(r.error());
    if (auto r = tx.exec("INSERT INTO t (name, n) VALUES (?, ?)", "b", 3); !r) return fail(r.error());
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(db::is_unique_violation(st.error()));
  auto count = d->scalar_int("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count);
  EXPECT_EQ(**count, 1);
  auto name = d->scalar_text("SELECT name FROM t WHERE n = ?", 1);
  EXPECT_EQ(**name, "a'; DROP TABLE t; --");
}

TEST(Sqlite, SavepointFailureKeepsOuterWork) {
  auto d = open_temp();
  ASSERT_TRUE(d->exec_script("CREATE TABLE t (v TEXT)"));
  auto st = d->transaction([](db::Tx& tx) -> Status {
    (void)tx.exec("INSERT INTO t VALUES ('outer')");
    auto inner = db::atomically(tx, [](db::Tx& t2) -> Status {
      (void)t2.exec("INSERT INTO t VALUES ('inner')");
      return fail("boom");
    });
    EXPECT_FALSE(inner);
    return {};
  });
  ASSERT_TRUE(st);
  std::vector<std::string> vals;
  ASSERT_TRUE(d->query("SELECT v FROM t", [&](const db::Row& r) { vals.push_back(r.text(0)); }));
  EXPECT_EQ(vals, std::vector<std::string>{"outer"});
}

// A failure after which SQLite rolled the whole transaction back itself (a trigger's
// RAISE(ROLLBACK) here; SQLITE_FULL, IOERR or NOMEM may do the same): a caller that goes on past
// it writes nothing more, not one statement at a time outside any transaction, and the
// transaction reports the failure.
TEST(Sqlite, ATransactionSqliteRolledBackRunsNothingMoreAndFails) {
  auto d = open_temp();
  ASSERT_TRUE(d->exec_script("CREATE TABLE t (v TEXT); CREATE TABLE gone (v TEXT);"
                             "CREATE TRIGGER gone_rolls_back BEFORE INSERT ON gone "
                             "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END;"));
  std::optional<Status> later_exec, later_query, later_nested, later_script;
  auto st = d->transaction([&](db::Tx& tx) -> Status {
    (void)tx.exec("INSERT INTO t VALUES ('before')");
    EXPECT_FALSE(tx.exec("INSERT INTO gone VALUES ('x')"));  // taken for a statement's own failure
    auto r = tx.exec("INSERT INTO t VALUES ('after')");
    later_exec = r ? Status{} : Status(fail(r.error()));
    later_query = tx.query("SELECT v FROM t", [](const db::Row&) {});
    later_nested = db::atomically(tx, [](db::Tx& t2) -> Status {
      if (auto r2 = t2.exec("INSERT INTO t VALUES ('nested')"); !r2) return fail(r2.error());
      return {};
    });
    later_script = tx.exec_script("INSERT INTO t VALUES ('script')");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, "SQLITE_ABORT");
  for (const auto* later : {&later_exec, &later_query, &later_nested, &later_script}) {
    ASSERT_TRUE(later->has_value());
    EXPECT_FALSE(**later);
  }
  std::vector<std::string> vals;
  ASSERT_TRUE(d->query("SELECT v FROM t", [&](const db::Row& r) { vals.push_back(r.text(0)); }));
  EXPECT_TRUE(vals.empty()) << vals.size() << " rows written outside the transaction";
  // The connection serves the next transaction as usual.
  ASSERT_TRUE(d->transaction([](db::Tx& tx) -> Status {
    if (auto r = tx.exec("INSERT INTO t VALUES ('next')"); !r) return fail(r.error());
    return {};
  }));
  EXPECT_EQ(**d->scalar_int("SELECT COUNT(*) FROM t"), 1);
}

TEST(Sqlite, ReadTransactionSeesOneMomentAndNests) {
  auto d = open_temp();
  ASSERT_TRUE(d->exec_script("PRAGMA journal_mode=WAL; CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('a')"));
  auto other = db::Db::open(d->path());
  ASSERT_TRUE(other);
  auto count = [](db::Querier& q) { return q.scalar_int("SELECT COUNT(*) FROM t")->value_or(-1); };

  // A write committed by another connection between two reads is not seen by the second.
  int64_t first = 0, second = 0;
  auto st = d->read_transaction([&](db::Tx& tx) -> Status {
    first = count(tx);
    EXPECT_TRUE((*other)->exec("INSERT INTO t VALUES ('b')"));
    second = count(tx);
    return {};
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(count(*d), 2);

  // The reader's failure is returned and leaves no transaction open.
  st = d->read_transaction([](db::Tx&) -> Status { return fail("boom"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "boom");
  EXPECT_TRUE(d->exec("INSERT INTO t VALUES ('c')"));

  // Inside a write transaction it reads the uncommitted rows of that transaction.
  st = d->transaction([&](db::Tx& tx) -> Status {
    (void)tx.exec("INSERT INTO t VALUES ('d')");
    return d->read_transaction([&](db::Tx& inner) -> Status {
      EXPECT_EQ(count(inner), 4);
      return {};
    });
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(count(*d), 4);
}

// A cache keyed on a watch's generation must see every change of its tables: the
// count rises when the row changes and again when its transaction ends, and
// other tables leave it alone.
TEST(Sqlite, TableWatchRisesOnChangeAndAgainAtTheEndOfItsTransaction) {
  auto d = open_temp();
  ASSERT_TRUE(d->exec_script("CREATE TABLE w (id INTEGER PRIMARY KEY, v TEXT); CREATE TABLE other (x INTEGER)"));
  auto watch = d->watch_tables({"w"});
  uint64_t g0 = watch->generation();
  ASSERT_TRUE(d->exec("INSERT INTO other (x) VALUES (1)"));
  EXPECT_EQ(watch->generation(), g0);
  ASSERT_TRUE(d->exec("INSERT INTO w (v) VALUES ('a')"));  // autocommit: made and ended
  uint64_t g1 = watch->generation();
  EXPECT_GE(g1, g0 + 2);

  uint64_t inside = 0;
  ASSERT_TRUE(d->transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.exec("UPDATE w SET v = 'b'"); !r) return fail(r.error());
    inside = watch->generation();
    return {};
  }));
  EXPECT_GT(inside, g1);                    // the change itself
  EXPECT_GT(watch->generation(), inside);  // and its commit
  uint64_t g2 = watch->generation();
  auto st = d->transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.exec("DELETE FROM w WHERE id = 1"); !r) return fail(r.error());
    return fail("undo");
  });
  EXPECT_FALSE(st);
  EXPECT_GT(watch->generation(), g2);  // a rolled-back change only costs a rebuild
  auto n = d->scalar_int("SELECT COUNT(*) FROM w");
  EXPECT_EQ(**n, 1);
  uint64_t g3 = watch->generation();
  ASSERT_TRUE(d->scalar_int("SELECT COUNT(*) FROM w"));
  EXPECT_EQ(watch->generation(), g3);  // reads change nothing
}

TEST(Sqlite, BoundValuesAreUsedOnlyDuringTheirCall) {
  auto d = open_temp();
  ASSERT_TRUE(d->exec_script("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, data BLOB)"));
  // Temporaries bound and gone after each call; the rows keep their own copies.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(d->exec("INSERT INTO t (name, data) VALUES (?, ?)", std::string(40, char('a' + i % 26)) + "-" +
                                                                       std::to_string(i),
                        db::Blob{std::string(300, char(i))}));
  auto name = d->scalar_text("SELECT name FROM t WHERE id = ?", 30);
  EXPECT_EQ(**name, std::string(40, 'd') + "-29");
  auto blob_len = d->scalar_int("SELECT length(data) FROM t WHERE data = ?", db::Blob{std::string(300, char(29))});
  EXPECT_EQ(**blob_len, 300);

  // A row callback that throws leaves the statement ready for the next call.
  const std::string sql = "SELECT name FROM t WHERE name > ? ORDER BY id";
  EXPECT_THROW((void)d->query(sql, [](const db::Row&) { throw std::runtime_error("stop"); }, std::string("a")),
               std::runtime_error);
  int rows = 0;
  ASSERT_TRUE(d->query(sql, [&](const db::Row&) { ++rows; }, std::string(40, 'y')));
  EXPECT_EQ(rows, 2);  // rows 24 ("yyy...") and 25 ("zzz...")
}

// The start's ways to open a file, on a name with characters a URI gives meaning to: a
// snapshot of a file in WAL mode reads it as it is and makes no -wal or -shm beside it (with a
// log there, it reads the log's rows too); Existing never makes a file; a file this process
// cannot write opens read-only and says so.
TEST(Sqlite, TheAccessModesOpenTheFileAsTheySay) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qirova-sqlite-modes-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "odd %2F?x=#y dir");
  const std::string path = (dir / "odd %2F?x=#y dir" / "a%41 b?.db").string();
  {
    auto d = db::Db::open(path, db::Db::Access::Create);
    ASSERT_TRUE(d) << d.error().message;
    ASSERT_TRUE((*d)->exec_script("PRAGMA journal_mode=WAL; CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept')"));
    EXPECT_FALSE((*d)->read_only());
  }
  ASSERT_FALSE(fs::exists(path + "-wal"));
  {
    auto snap = db::Db::open(path, db::Db::Access::Snapshot);
    ASSERT_TRUE(snap) << snap.error().message;
    auto v = (*snap)->scalar_text("SELECT v FROM t");
    ASSERT_TRUE(v && *v) << (v ? "no row" : v.error().message);
    EXPECT_EQ(**v, "kept");
    EXPECT_TRUE((*snap)->read_only());
    EXPECT_FALSE(fs::exists(path + "-wal"));
    EXPECT_FALSE(fs::exists(path + "-shm"));
  }
  {
    // A row only in the log, as a killed server leaves it.
    auto writer = db::Db::open(path, db::Db::Access::Existing);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->exec_script("PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES ('logged')"));
    auto snap = db::Db::open(path, db::Db::Access::Snapshot);
    ASSERT_TRUE(snap) << snap.error().message;
    auto n = (*snap)->scalar_int("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(**n, 2);
  }
  auto missing = db::Db::open((dir / "none.db").string(), db::Db::Access::Existing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "SQLITE_CANTOPEN");
  EXPECT_FALSE(fs::exists(dir / "none.db"));
  if (::geteuid() != 0) {
    fs::permissions(path, fs::perms(0444));
    auto ro = db::Db::open(path, db::Db::Access::Existing);
    ASSERT_TRUE(ro);
    EXPECT_TRUE((*ro)->read_only());
  }
  fs::remove_all(dir);
}

// A unique-key failure is told to the statement observer as expected only while its caller
// says it expects that key, on its own thread; any other failure stays a fault.
TEST(Sqlite, AnExpectedUniqueFailureIsMarkedForTheObserver) {
  auto d = open_temp();
  ASSERT_TRUE(d->exec_script("CREATE TABLE m (id INTEGER PRIMARY KEY, a TEXT, c TEXT, k TEXT UNIQUE, UNIQUE (a, c))"));
  ASSERT_TRUE(d->exec("INSERT INTO m (a, c, k) VALUES ('x', '1', 'k1')"));
  std::vector<bool> expected;
  d->set_statement_observer([&](const db::StatementTrace& t) {
    if (t.error) expected.push_back(t.expected);
  });
  struct Case {
    const char* what;
    const char* guard;  // nullptr: none
    const char* insert;
    bool expected;
  } cases[] = {
      {"the key the caller expects", "m.a, m.c", "INSERT INTO m (a, c, k) VALUES ('x', '1', 'k2')", true},
      {"another key under the guard", "m.a, m.c", "INSERT INTO m (a, c, k) VALUES ('y', '1', 'k1')", false},
      {"the key without a guard", nullptr, "INSERT INTO m (a, c, k) VALUES ('x', '1', 'k3')", false},
      {"not a unique failure", "m.a, m.c", "INSERT INTO nothere (a) VALUES (1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expected.clear();
    {
      std::optional<db::ExpectedUnique> g;
      if (c.guard) g.emplace(c.guard);
      EXPECT_FALSE(d->exec(c.insert));
    }
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(expected[0], c.expected);
  }
  // Another thread's statement is not covered by this thread's guard.
  db::ExpectedUnique g("m.a, m.c");
  expected.clear();
  std::thread([&] { EXPECT_FALSE(d->exec("INSERT INTO m (a, c, k) VALUES ('x', '1', 'k4')")); }).join();
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_FALSE(expected[0]);
  d->set_statement_observer({});
}
