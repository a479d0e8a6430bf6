// The settings snapshot on a real SQLite file: own writes through any statement,
// writes of another connection, transactions that roll back, readers on many threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "db/schema_accounts.h"
#include "db/settings_cache.h"

using namespace qirova;

namespace {

// Gives each test a folder named after the process id and the test, so parallel runs do not share
// a database file. A cache made in a test body is gone before TearDown closes the connection it
// refers to.
struct SettingsCacheTest : ::testing::Test {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("qirova-settings-cache-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<db::Db> d;
  void SetUp() override {
    // An earlier process with the same id may have left its folder behind.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto o = db::Db::open((dir / "t.db").string());
    ASSERT_TRUE(o);
    d = std::move(*o);
    // In WAL mode the cache's side connection and a second connection can read while another one
    // writes.
    ASSERT_TRUE(d->exec_script("PRAGMA journal_mode=WAL; CREATE TABLE server_settings "
                               "(\"key\" TEXT PRIMARY KEY, value TEXT, updated_at DATETIME)"));
    ASSERT_TRUE(db::put_server_setting(*d, "server_name", "one"));
  }
  void TearDown() override {
    d.reset();
    std::filesystem::remove_all(dir);
  }
  static std::string value(db::SettingsCache& c, std::string_view key) {
    auto v = c.get(key);
    return v && *v ? **v : "<none>";
  }
};

TEST_F(SettingsCacheTest, OwnWritesShowAtOnceAndRolledBackOnesNever) {
  db::SettingsCache c(*d);
  EXPECT_EQ(value(c, "server_name"), "one");
  auto first = c.snapshot();
  ASSERT_TRUE(first);
  // Compares addresses: an equal but rebuilt snapshot would fail here.
  EXPECT_EQ(c.snapshot()->get(), first->get()) << "an unchanged table keeps its snapshot";

  ASSERT_TRUE(db::put_server_setting(*d, "server_name", "two"));
  EXPECT_EQ(value(c, "server_name"), "two");
  ASSERT_TRUE(d->exec("DELETE FROM server_settings WHERE \"key\" = ?", "server_name"));
  EXPECT_EQ(value(c, "server_name"), "<none>");

  // Read from inside the transaction (same thread, same connection), then rolled back.
  auto st = d->transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.exec("INSERT INTO server_settings (\"key\", value) VALUES ('server_name', 'ghost')"); !r)
      return fail(r.error());
    // The insert raised the watch's generation at once, and the cache reads through the same
    // connection, so it picks up the uncommitted row.
    EXPECT_EQ(value(c, "server_name"), "ghost");
    return fail("roll back");
  });
  ASSERT_FALSE(st);
  // The rollback raises the generation a second time; without that, the snapshot holding "ghost"
  // would still count as current.
  EXPECT_EQ(value(c, "server_name"), "<none>");
}

TEST_F(SettingsCacheTest, AnotherConnectionsCommitShowsWithinTheCheckInterval) {
  db::SettingsCache c(*d);
  EXPECT_EQ(value(c, "server_name"), "one");
  auto other = db::Db::open((dir / "t.db").string());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->exec("UPDATE server_settings SET value = 'outside' WHERE \"key\" = 'server_name'"));
  const auto committed = std::chrono::steady_clock::now();
  std::string seen;
  // The 30 seconds only bound a failing run; the loop ends at the first read that returns
  // "outside".
  while (std::chrono::steady_clock::now() - committed < std::chrono::seconds(30)) {
    seen = value(c, "server_name");
    if (seen == "outside") break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(seen, "outside");
  // A read that starts after the interval never sees the old value.
  ASSERT_TRUE((*other)->exec("UPDATE server_settings SET value = 'again' WHERE \"key\" = 'server_name'"));
  // Three milliseconds exceed the default check interval of 1000 microseconds, so the next read
  // has to ask for data_version again.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_EQ(value(c, "server_name"), "again");
}

TEST_F(SettingsCacheTest, ReadersOnManyThreadsEndOnTheLastWrite) {
  db::SettingsCache c(*d);
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto v = value(c, "server_name");
        if (v != "one" && !v.starts_with("v")) odd.fetch_add(1);
      }
    });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(db::put_server_setting(*d, "server_name", "v" + std::to_string(i)));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(odd.load(), 0);
  // The last loop value is i = 199, and this read starts after that write has returned.
  EXPECT_EQ(value(c, "server_name"), "v199");
}

TEST_F(SettingsCacheTest, BoundCacheAnswersGetServerSettingForItsConnectionOnly) {
  db::SettingsCache c(*d);
  db::BindSettingsCache(&c);
  auto v = db::get_server_setting(*d, "server_name");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, "one");
  auto st = d->transaction([&](db::Tx& tx) -> Status {
    // Writing and reading through the Tx checks that a bound cache does not hide the transaction's
    // own uncommitted value.
    EXPECT_TRUE(db::put_server_setting(tx, "server_name", "in-tx"));
    auto inside = db::get_server_setting(tx, "server_name");
    EXPECT_TRUE(inside && *inside && **inside == "in-tx");
    return {};
  });
  ASSERT_TRUE(st);
  v = db::get_server_setting(*d, "server_name");
  EXPECT_EQ(**v, "in-tx");
  // Unbinds while the cache still exists; if an ASSERT returns early, the cache's destructor does
  // it.
  db::BindSettingsCache(nullptr);
}

}  // namespace
