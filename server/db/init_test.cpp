#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "common/log.h"
#include "common/repeat_log.h"
#include "db/relations_testing.h"
#include "db/init.h"
#include "db/integrity.h"
#include "db/migrate.h"
#include "db/schema.h"

using namespace qirova;
namespace fs = std::filesystem;

namespace {

class Capture : public log::Writer {
 public:
  void write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_ += line;
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qirova-init-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "qiro.db").string();
    capture_ = std::make_shared<Capture>();
    log::set_writer(capture_);
    db::reset_integrity_state();
  }
  void TearDown() override {
    log::set_writer(log::stderr_writer());
    fs::remove_all(dir_);
  }

  Result<std::unique_ptr<db::Db>> start(std::string_view secret = "secret-one", std::string_view prev = "",
                                        bool rotated = false) {
    db::reset_integrity_state();
    auto noop = [](db::Tx&, std::string_view, std::string_view, std::string_view, std::string_view,
                   std::string_view, std::string_view) -> Status { return {}; };
    return db::init(path_, "", secret, prev, rotated, noop);
  }
  std::unique_ptr<db::Db> must_start(std::string_view secret = "secret-one", std::string_view prev = "",
                                     bool rotated = false) {
    auto d = start(secret, prev, rotated);
    EXPECT_TRUE(d) << (d ? "" : d.error().message);
    return d ? std::move(*d) : nullptr;
  }
  // Writes a fixture straight through SQLite, as an older version would have left it.
  void fixture(const std::string& sql) {
    auto d = db::Db::open(path_);
    ASSERT_TRUE(d);
    auto st = (*d)->exec_script(sql);
    ASSERT_TRUE(st) << st.error().message;
  }
  std::string setting(db::Querier& q, const char* key) {
    auto v = db::get_server_setting(q, key);
    return v && *v ? **v : "<absent>";
  }
  std::set<std::string> columns_of(db::Querier& q, const std::string& table) {
    std::set<std::string> out;
    EXPECT_TRUE(q.query("SELECT name FROM pragma_table_info(?)", [&](const db::Row& r) { out.insert(r.text(0)); },
                        table));
    return out;
  }
  bool object_exists(db::Querier& q, const char* type, const std::string& name) {
    auto n = q.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = ? AND name = ?", type, name);
    return n && **n > 0;
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<Capture> capture_;
};

bool is_lower_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

TEST_F(InitTest, FreshDatabaseGetsEveryTableColumnIndexAndIdentity) {
  auto d = must_start();
  ASSERT_TRUE(d);
  EXPECT_EQ(**d->scalar_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(**d->scalar_int("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(**d->scalar_int("PRAGMA busy_timeout"), 5000);

  ASSERT_EQ(db::schema_tables().size(), 63u);
  for (const db::Table* t : db::schema_tables()) {
    auto cols = columns_of(*d, t->name);
    for (const auto& c : t->columns) EXPECT_TRUE(cols.count(c.name)) << t->name << "." << c.name;
    for (const auto& ix : t->indexes) EXPECT_TRUE(object_exists(*d, "index", ix.name)) << ix.name;
  }
  for (const char* ix : {"idx_messages_target", "uq_messages_dedupe", "idx_dm_user1", "idx_dm_user2",
                         "idx_forum_post_list", "uq_permission_grants", "idx_uploads_filename_nocase", "uq_dm_pair",
                         "idx_users_username", "idx_notif_user_created", "idx_forum_post_activity", "idx_messages_reply_to", "idx_forum_count_window"})
    EXPECT_TRUE(object_exists(*d, "index", ix)) << ix;
  EXPECT_TRUE(object_exists(*d, "table", "wh_ip_publishers"));
  EXPECT_TRUE(object_exists(*d, "table", "wh_ip_publisher_groups"));

  std::string id = setting(*d, "instance_id");
  EXPECT_TRUE(is_lower_uuid(id)) << id;
  std::string boot = setting(*d, "first_boot_at");
  ASSERT_EQ(boot.size(), 20u) << boot;
  EXPECT_EQ(boot[10], 'T');
  EXPECT_EQ(boot.back(), 'Z');
  EXPECT_TRUE(time::parse_rfc3339(boot));
  std::string sum = setting(*d, "db_integrity_checksum");
  EXPECT_EQ(sum.size(), 64u);
  EXPECT_EQ(sum.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(setting(*d, "db_integrity_status"), "healthy");
  EXPECT_EQ(db::integrity_checked_instance_id(), id);
  auto logs = capture_->text();
  EXPECT_NE(logs.find("Generated instance ID: " + id), std::string::npos);
  EXPECT_NE(logs.find("Recorded first boot timestamp"), std::string::npos);
  EXPECT_NE(logs.find("[integrity] checksum initialized"), std::string::npos);
}

TEST_F(InitTest, DeletedMessagesIndexHoldsOnlyDeletedRows) {
  auto index_sql = [](db::Querier& q) {
    auto sql = q.scalar_text("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_messages_deleted'");
    return sql && *sql ? **sql : std::string("<absent>");
  };
  {
    auto d = must_start();
    ASSERT_TRUE(d);
    EXPECT_NE(index_sql(*d).find("WHERE deleted_at IS NOT NULL"), std::string::npos) << index_sql(*d);
    // As an older version left it: the same name over every row.
    ASSERT_TRUE(d->exec_script("DROP INDEX idx_messages_deleted; CREATE INDEX idx_messages_deleted ON messages(deleted_at)"));
  }
  auto d = must_start();
  ASSERT_TRUE(d);
  EXPECT_NE(index_sql(*d).find("WHERE deleted_at IS NOT NULL"), std::string::npos) << index_sql(*d);
  std::string plan;  // a lookup of deleted rows by date still reads it
  ASSERT_TRUE(d->query("EXPLAIN QUERY PLAN SELECT id FROM messages WHERE deleted_at < ?",
                       [&](const db::Row& r) { plan += r.text(3); }, "2026-01-01"));
  EXPECT_NE(plan.find("idx_messages_deleted"), std::string::npos) << plan;
}

TEST_F(InitTest, RestartKeepsAnchorsAndStaysHealthy) {
  std::string id, boot, sum;
  {
    auto d = must_start();
    ASSERT_TRUE(d);
    id = setting(*d, "instance_id");
    boot = setting(*d, "first_boot_at");
    sum = setting(*d, "db_integrity_checksum");
  }
  auto d = must_start();
  ASSERT_TRUE(d);
  EXPECT_EQ(setting(*d, "instance_id"), id);
  EXPECT_EQ(setting(*d, "first_boot_at"), boot);
  EXPECT_EQ(setting(*d, "db_integrity_checksum"), sum);
  EXPECT_EQ(setting(*d, "db_integrity_status"), "healthy");
  EXPECT_EQ(db::integrity_checked_instance_id(), id);
}

// A restart of a server whose database is up to date only confirms what is stored: it commits
// nothing, so its first commit (and the log's header sync) does not hold up the start.
TEST_F(InitTest, RestartOfAnUpToDateDatabaseWritesNothing) {
  { ASSERT_TRUE(must_start()); }  // the last connection's close folds the log back and removes it
  auto d = must_start();
  ASSERT_TRUE(d);
  EXPECT_EQ(setting(*d, "db_integrity_status"), "healthy");
  std::error_code ec;
  auto wal = fs::file_size(path_ + "-wal", ec);
  EXPECT_TRUE(ec || wal == 0) << "write-ahead log holds " << wal << " bytes after a restart";
}

// Every start runs the whole migration, whatever an older release left: it once skipped it for
// a mark of the schema ("schema_migration_mark": the descriptors' fingerprint and SQLite's schema
// cookie), which did not cover the raw index statements. Indexes and a column dropped in a
// stopped install, behind such a mark, all come back at the next start.
TEST_F(InitTest, EveryStartPutsBackWhatTheMigrationMakes) {
  { ASSERT_TRUE(must_start()); }
  {
    auto d = db::Db::open(path_);
    ASSERT_TRUE(d);
    for (const char* sql : {"DROP INDEX idx_dm_user1", "DROP INDEX uq_messages_dedupe",
                            "ALTER TABLE badges DROP COLUMN show_name"})
      ASSERT_TRUE((*d)->exec_script(sql)) << sql;
    const int64_t cookie = (*d)->scalar_int("PRAGMA schema_version")->value_or(0);
    // As the release that kept the mark left it after its last complete start.
    ASSERT_TRUE((*d)->exec(
        "INSERT OR REPLACE INTO server_settings(\"key\", value) VALUES ('schema_migration_mark', ?)",
        "v1-7d2de328f3789e3a " + std::to_string(cookie)));
  }
  auto d = must_start();
  ASSERT_TRUE(d);
  EXPECT_TRUE(object_exists(*d, "index", "idx_dm_user1"));
  EXPECT_TRUE(object_exists(*d, "index", "uq_messages_dedupe"));
  EXPECT_TRUE(columns_of(*d, "badges").contains("show_name"));
  // The unique index is the real one: a second message with the same author and client id is refused.
  ASSERT_TRUE(db::testing::drop_relations(*d));  // the rows name no channel or account
  const char* insert = "INSERT INTO messages(target_type, target_id, author_id, client_msg_id, content) "
                       "VALUES ('channel', 'c', 'u1', 'm1', ?)";
  ASSERT_TRUE(d->exec(insert, "a"));
  EXPECT_FALSE(d->exec(insert, "b"));
}

TEST_F(InitTest, IntegrityOutcomes) {
  struct Case {
    const char* name;
    std::function<void(db::Db&)> edit;  // applied between the first and the second start
    const char* secret;
    const char* prev;
    bool rotated;
    const char* status;
    const char* log;
    bool checksum_kept;
  };
  const Case cases[] = {
      {"edited first_boot_at", [](db::Db& d) {
         (void)d.exec("UPDATE server_settings SET value = '2001-01-01T00:00:00Z' WHERE \"key\" = 'first_boot_at'");
       }, "secret-one", "", false, "tampered",
       "[integrity] checksum mismatch — possible local DB tamper of anchor keys ([instance_id first_boot_at]). "
       "Integrity-gated actions will be refused.", true},
      {"deleted instance_id", [](db::Db& d) {
         (void)d.exec("DELETE FROM server_settings WHERE \"key\" = 'instance_id'");
       }, "secret-one", "", false, "tampered", "[integrity] checksum mismatch", true},
      {"other secret without rotation", [](db::Db&) {}, "secret-two", "", false, "tampered",
       "[integrity] checksum mismatch", true},
      {"short stored checksum", [](db::Db& d) {
         (void)d.exec("UPDATE server_settings SET value = 'abc' WHERE \"key\" = 'db_integrity_checksum'");
       }, "secret-one", "", false, "tampered", "[integrity] checksum mismatch", true},
      {"deleted checksum row", [](db::Db& d) {
         (void)d.exec("DELETE FROM server_settings WHERE \"key\" = 'db_integrity_checksum'");
       }, "secret-one", "", false, "healthy", "[integrity] checksum initialized", false},
      {"verified rotation", [](db::Db&) {}, "secret-two", "secret-one", true, "healthy",
       "[integrity] checksum re-keyed after verified rotation", false},
      {"rotation after tamper", [](db::Db& d) {
         (void)d.exec("UPDATE server_settings SET value = 'x' || value WHERE \"key\" = 'first_boot_at'");
       }, "secret-two", "secret-one", true, "tampered", "[integrity] rekey REFUSED", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(path_ + "-wal");
    fs::remove(path_ + "-shm");
    std::string sum;
    {
      auto d = must_start("secret-one");
      ASSERT_TRUE(d);
      c.edit(*d);
      sum = setting(*d, "db_integrity_checksum");
    }
    capture_ = std::make_shared<Capture>();
    log::set_writer(capture_);
    auto d = must_start(c.secret, c.prev, c.rotated);
    ASSERT_TRUE(d);
    EXPECT_EQ(setting(*d, "db_integrity_status"), c.status);
    EXPECT_NE(capture_->text().find(c.log), std::string::npos) << capture_->text();
    EXPECT_EQ(setting(*d, "db_integrity_checksum") == sum, c.checksum_kept);
    if (std::string(c.status) == "healthy") EXPECT_EQ(db::integrity_checked_instance_id(), setting(*d, "instance_id"));
    else EXPECT_FALSE(db::integrity_checked_instance_id());
  }
}

TEST_F(InitTest, RotationThenNormalStartIsHealthyAndEarlierSecretHealsMismatch) {
  { ASSERT_TRUE(must_start("secret-one")); }
  {
    auto d = must_start("secret-two");  // wrong secret, no rotation
    EXPECT_EQ(setting(*d, "db_integrity_status"), "tampered");
  }
  {
    auto d = must_start("secret-one");  // the earlier secret again
    EXPECT_EQ(setting(*d, "db_integrity_status"), "healthy");
  }
  { ASSERT_TRUE(must_start("secret-two", "secret-one", true)); }
  auto d = must_start("secret-two");
  EXPECT_EQ(setting(*d, "db_integrity_status"), "healthy");
}

TEST_F(InitTest, OlderTablesAreUpgradedWithEveryRowKept) {
  fixture(
      // users: most columns missing, one column no longer declared.
      "CREATE TABLE users (id text PRIMARY KEY, username text NOT NULL, password_hash text NOT NULL, legacy_flag "
      "integer DEFAULT 7);"
      "INSERT INTO users VALUES ('u1', 'alice', 'h1', 3), ('u2', 'bob', 'h2', NULL);"
      // badges: a changed default and a changed nullability.
      "CREATE TABLE badges (id text PRIMARY KEY, name text, icon text, color text, text_color text DEFAULT "
      "'#000000', show_frame integer DEFAULT 1, show_name integer DEFAULT 1, type text NOT NULL, position integer "
      "DEFAULT 0, is_active integer DEFAULT 1, created_by text, created_at datetime);"
      "INSERT INTO badges (id, name, type, text_color) VALUES ('b1', NULL, 'custom', '#123456');"
      "CREATE INDEX idx_old_badges_color ON badges(color);"
      // The messages' channel, in an older shape.
      "CREATE TABLE channels (id text PRIMARY KEY, name text, type text);"
      "INSERT INTO channels VALUES ('c', 'general', 'text');"
      // messages: not AUTOINCREMENT and missing a NOT NULL column; the newest row was deleted.
      "CREATE TABLE messages (id integer PRIMARY KEY, target_type text NOT NULL, target_id text NOT NULL, "
      "author_id text NOT NULL, content text NOT NULL, created_at datetime);"
      "INSERT INTO messages (id, target_type, target_id, author_id, content) VALUES (1, 'channel', 'c', 'u1', "
      "'hi'), (2, 'channel', 'c', 'u2', 'yo');"
      // channel_reads: a column whose type changed.
      "CREATE TABLE channel_reads (channel_id text, user_id text, last_read_message_id text NOT NULL DEFAULT '0', "
      "updated_at datetime, PRIMARY KEY (channel_id, user_id));"
      "INSERT INTO channel_reads VALUES ('c', 'u1', '42', NULL);"
      // ai_turns: AUTOINCREMENT whose newest row was deleted must not reuse that id after the rebuild.
      "CREATE TABLE ai_turns (id integer PRIMARY KEY AUTOINCREMENT, user_id text NOT NULL, status text);"
      "INSERT INTO ai_turns (user_id, status) VALUES ('u1', 'done'), ('u1', 'done'), ('u1', 'done');"
      "DELETE FROM ai_turns WHERE id = 3;");
  auto d = must_start();
  ASSERT_TRUE(d);

  auto users = db::select<db::User>(*d, "ORDER BY id");
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].username, "alice");
  EXPECT_EQ((*users)[0].password_hash, "h1");
  EXPECT_EQ((*users)[1].role, "member");       // added column takes its default
  EXPECT_EQ((*users)[0].verified, true);
  EXPECT_EQ((*users)[1].theme_mode, "follow_server");
  EXPECT_TRUE(columns_of(*d, "users").count("legacy_flag"));
  EXPECT_EQ(**d->scalar_int("SELECT legacy_flag FROM users WHERE id = 'u1'"), 3);

  EXPECT_EQ(**d->scalar_text("SELECT dflt_value FROM pragma_table_info('badges') WHERE name = 'text_color'"),
            "'#ffffff'");
  EXPECT_EQ(**d->scalar_int("SELECT \"notnull\" FROM pragma_table_info('badges') WHERE name = 'name'"), 1);
  auto badge = db::find<db::Badge>(*d, "b1");
  ASSERT_TRUE(badge && *badge);
  EXPECT_EQ((*badge)->text_color, "#123456");
  EXPECT_EQ((*badge)->name, "");  // NULL in a now NOT NULL column became empty text
  EXPECT_TRUE(object_exists(*d, "index", "idx_old_badges_color"));
  EXPECT_TRUE(object_exists(*d, "index", "idx_badges_type"));

  auto msgs = db::select<db::Message>(*d, "ORDER BY id");
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[1].content, "yo");
  EXPECT_EQ((*msgs)[1].client_msg_id, "");
  EXPECT_NE(**d->scalar_text("SELECT sql FROM sqlite_master WHERE name = 'messages'"), "");
  EXPECT_NE((**d->scalar_text("SELECT sql FROM sqlite_master WHERE name = 'messages'")).find("AUTOINCREMENT"),
            std::string::npos);

  EXPECT_EQ(**d->scalar_text("SELECT lower(type) FROM pragma_table_info('channel_reads') WHERE name = "
                             "'last_read_message_id'"),
            "integer");
  auto read = db::find<db::ChannelRead>(*d, "c", "u1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->last_read_message_id, 42);

  db::AITurn turn;
  turn.user_id = "u1";
  turn.status = "running";
  ASSERT_TRUE(db::insert(*d, turn));
  EXPECT_EQ(turn.id, 4);
  EXPECT_EQ(**d->scalar_int("SELECT COUNT(*) FROM ai_turns"), 3);
}

TEST_F(InitTest, DataBreakingANewUniqueIndexFailsAndMigratesNothing) {
  fixture(
      "CREATE TABLE users (id text PRIMARY KEY, username text NOT NULL, password_hash text NOT NULL);"
      "INSERT INTO users VALUES ('u1', 'same', 'h'), ('u2', 'same', 'h');");
  auto d = start();
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message.find("idx_users_username"), std::string::npos) << d.error().message;
  auto raw = db::Db::open(path_);
  ASSERT_TRUE(raw);
  EXPECT_EQ(columns_of(**raw, "users"), (std::set<std::string>{"id", "username", "password_hash"}));
  EXPECT_FALSE(object_exists(**raw, "table", "channels"));
  EXPECT_FALSE(object_exists(**raw, "table", "server_settings"));
  EXPECT_EQ(**(*raw)->scalar_int("SELECT COUNT(*) FROM users"), 2);
}

// The steps after the tables' migration share one transaction: a start they stop (here the
// owner rule, naming an account that does not exist) leaves none of their writes behind, and
// the next start makes them all.
TEST_F(InitTest, StartStoppedAfterTheMigrationLeavesNoneOfTheLaterStepsWritten) {
  auto noop = [](db::Tx&, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
                 std::string_view) -> Status { return {}; };
  auto refused = db::init(path_, "nobody", "secret-one", "", false, noop);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("nobody"), std::string::npos) << refused.error().message;
  {
    auto raw = db::Db::open(path_);
    ASSERT_TRUE(raw);
    EXPECT_TRUE(object_exists(**raw, "table", "server_settings"));
    EXPECT_EQ(setting(**raw, "instance_id"), "<absent>");
    EXPECT_EQ(setting(**raw, "banned_words"), "<absent>");
    EXPECT_EQ(**(*raw)->scalar_int("SELECT COUNT(*) FROM badges"), 0);
  }
  auto d = must_start();
  ASSERT_TRUE(d);
  EXPECT_TRUE(is_lower_uuid(setting(*d, "instance_id")));
  EXPECT_NE(setting(*d, "banned_words"), "<absent>");
  EXPECT_EQ(**d->scalar_int("SELECT COUNT(*) FROM badges WHERE type = 'system'"), 3);
}

TEST_F(InitTest, DuplicateMessagesFailAtTheDedupeIndex) {
  // The system's own messages: a file with accounts' content and no account is refused before this.
  fixture(
      "CREATE TABLE messages (id integer PRIMARY KEY AUTOINCREMENT, target_type text NOT NULL, target_id text NOT "
      "NULL, author_id text NOT NULL, client_msg_id text NOT NULL, content text NOT NULL);"
      "INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content) VALUES "
      "('dm', 'd', 'system', 'm1', 'a'), ('dm', 'd', 'system', 'm1', 'b');");
  auto d = start();
  ASSERT_FALSE(d);
  EXPECT_TRUE(db::is_unique_violation(d.error())) << d.error().code << " " << d.error().message;
}

TEST_F(InitTest, FailedStatementsAreLoggedWithCallerAndWithoutValues) {
  auto d = must_start();
  ASSERT_TRUE(d);
  capture_ = std::make_shared<Capture>();
  log::set_writer(capture_);
  EXPECT_FALSE(d->exec("INSERT INTO no_such_table (a) VALUES (?)", "very-secret-value"));
  EXPECT_TRUE(d->scalar_int("SELECT COUNT(*) FROM users"));
  auto logs = capture_->text();
  EXPECT_NE(logs.find("init_test.cpp:"), std::string::npos) << logs;
  EXPECT_NE(logs.find("INSERT INTO no_such_table (a) VALUES (?)"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("very-secret-value"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("SELECT COUNT"), std::string::npos) << logs;  // fast, successful: not logged
}

// A full disk fails every write any client asks for: the statement log writes the first in full
// and counts the rest, not one record per failed statement.
TEST_F(InitTest, AFullDiskIsLoggedOncePerSpell) {
  auto d = must_start();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->exec("CREATE TABLE filler (b blob)"));
  // The file may grow no further: SQLite answers every write that needs a page SQLITE_FULL.
  auto pages = d->scalar_int("PRAGMA page_count");
  ASSERT_TRUE(pages && *pages);
  ASSERT_TRUE(d->scalar_int("PRAGMA max_page_count = " + std::to_string(**pages)));
  capture_ = std::make_shared<Capture>();
  log::set_writer(capture_);
  int full = 0;
  for (int i = 0; i < 50; ++i) {
    auto st = d->exec("INSERT INTO filler (b) VALUES (zeroblob(65536))");
    if (!st && st.error().code == "SQLITE_FULL") ++full;
  }
  EXPECT_EQ(full, 50);
  log::RepeatLog::write_all_held();  // as the stop does; nothing is left for a later test's log
  const auto logs = capture_->text();
  size_t lines = 0;
  for (char c : logs) lines += c == '\n';
  EXPECT_LE(lines, 2u) << logs;
  EXPECT_NE(logs.find("database or disk is full"), std::string::npos) << logs;
  EXPECT_NE(logs.find("failed=49"), std::string::npos) << logs;
}

TEST_F(InitTest, UnopenablePathFails) {
  fs::create_directories(path_);  // a directory where the file should be
  EXPECT_FALSE(start());
}

}  // namespace
