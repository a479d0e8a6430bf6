// The declared relations as the database enforces them: writes naming a missing or
// soft-deleted row, and writes by a removed or banned account, are refused with the
// codes callers answer by; rows that named nothing before the relation are purged
// where the relation says so.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "db/test_fixture.h"
#include "db/migrate.h"
#include "db/relations.h"
#include "db/schema.h"
#include <span>
#include "db/writing_as.h"

using namespace qirova;
namespace fs = std::filesystem;

namespace {

// The schema with channels' `position` declared as text: a migration to it (or back from it)
// rebuilds channels.
struct PositionAsText {
  db::Table channels;
  std::vector<const db::Table*> tables;

  static std::unique_ptr<PositionAsText> make() {
    auto out = std::make_unique<PositionAsText>();
    out->tables.assign(db::schema_tables().begin(), db::schema_tables().end());
    auto it = std::find_if(out->tables.begin(), out->tables.end(),
                           [](const db::Table* t) { return t->name == "channels"; });
    if (it == out->tables.end()) return nullptr;
    out->channels = **it;
    auto col = std::find_if(out->channels.columns.begin(), out->channels.columns.end(),
                            [](const db::Column& c) { return c.name == "position"; });
    if (col == out->channels.columns.end()) return nullptr;
    col->type = "text";
    *it = &out->channels;
    return out;
  }
};


class RelationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = db::testing::fresh_dir("relations");
    auto d = db::Db::open((dir_ / "t.db").string());
    ASSERT_TRUE(d);
    db_ = std::move(*d);
    auto st = db::migrate_tables(*db_, db::schema_tables());
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_TRUE(db_->exec("INSERT INTO users (id, username, password_hash) VALUES ('u1', 'one', 'x'), ('u2', 'two', 'x')"));
    ASSERT_TRUE(db_->exec("INSERT INTO channels (id, name, type) VALUES ('c1', 'general', 'forum')"));
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }
  Result<int64_t> message(const std::string& author, std::optional<int64_t> reply_to = std::nullopt) {
    int64_t id = 0;
    auto r = db_->exec_id_v(
        "INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, reply_to_id) VALUES "
        "('channel', 'c1', ?, ?, 'hi', ?)",
        std::vector<db::Value>{author, "m" + std::to_string(++seq_), reply_to ? db::Value(*reply_to) : db::Value(nullptr)},
        &id);
    if (!r) return std::unexpected(r.error());
    return id;
  }
  int64_t count(const std::string& sql) { return db_->scalar_int(sql).value().value_or(-1); }
  std::string text(const std::string& sql) { return db_->scalar_text(sql).value().value_or("<none>"); }
  // Every trigger of the file and of the connection, by name.
  std::map<std::string, std::string> triggers() {
    std::map<std::string, std::string> out;
    for (std::string schema : {"main", "temp"})
      EXPECT_TRUE(db_->query("SELECT name, sql FROM " + schema + ".sqlite_master WHERE type = 'trigger'",
                             [&](const db::Row& r) { out.emplace(schema + "." + r.text(0), r.text(1)); }));
    return out;
  }
  // The row count of every declared table.
  std::map<std::string, int64_t> rows() {
    std::map<std::string, int64_t> out;
    for (const db::Table* t : db::schema_tables()) out[t->name] = count("SELECT COUNT(*) FROM \"" + t->name + "\"");
    return out;
  }
  fs::path dir_;
  std::unique_ptr<db::Db> db_;
  int seq_ = 0;
};

TEST_F(RelationsTest, RowNamingAMissingRowIsRefused) {
  struct Case {
    const char* what;
    std::string sql;
  } cases[] = {
      {"forum settings of a missing channel", "INSERT INTO forum_channel_settings (channel_id) VALUES ('gone')"},
      {"sticker of a missing pack",
       "INSERT INTO stickers (id, pack_id, name, file_url) VALUES ('s1', 'gone', 'n', '/uploads/x.png')"},
      {"sound of a missing pack", "INSERT INTO sounds (id, pack_id, name, file_url) VALUES ('s1', 'gone', 'n', '/uploads/x.wav')"},
      {"grant of a missing pack", "INSERT INTO sticker_pack_users (pack_id, user_id) VALUES ('gone', 'u1')"},
      {"recent row of a missing sticker", "INSERT INTO user_sticker_usages (user_id, sticker_id) VALUES ('u1', 'gone')"},
      {"reaction on a missing message", "INSERT INTO message_reactions (message_id, user_id, emoji) VALUES (999, 'u1', 'x')"},
      {"message in a missing channel", "INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content) "
                                       "VALUES ('channel', 'gone', 'u1', 'k', 'x')"},
      {"reply to a missing message", "INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, "
                                     "reply_to_id) VALUES ('channel', 'c1', 'u1', 'k', 'x', 999)"},
      {"read marker of a missing channel or conversation",
       "INSERT INTO channel_reads (channel_id, user_id) VALUES ('gone', 'u1')"},
  };
  for (const auto& c : cases) {
    auto r = db_->exec(c.sql);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, db::kNamedRowGoneCode) << c.what << ": " << r.error().message;
  }
  // The same rows naming live rows are stored.
  ASSERT_TRUE(db_->exec("INSERT INTO sticker_packs (id, name, visibility) VALUES ('p1', 'p', 'public')"));
  EXPECT_TRUE(db_->exec("INSERT INTO stickers (id, pack_id, name, file_url) VALUES ('s1', 'p1', 'n', '/uploads/x.png')"));
  EXPECT_TRUE(db_->exec("INSERT INTO user_sticker_usages (user_id, sticker_id) VALUES ('u1', 's1')"));
  EXPECT_TRUE(db_->exec("INSERT INTO forum_channel_settings (channel_id) VALUES ('c1')"));
  // A read marker names a channel or a conversation.
  ASSERT_TRUE(db_->exec("INSERT INTO dm_conversations (id, user1_id, user2_id) VALUES ('d1', 'u1', 'u2')"));
  EXPECT_TRUE(db_->exec("INSERT INTO channel_reads (channel_id, user_id) VALUES ('c1', 'u1'), ('d1', 'u1')"));
  // A conversation's message names no channel.
  EXPECT_TRUE(db_->exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content) VALUES "
                        "('dm', 'gone', 'u1', 'k', 'x')"));
}

TEST_F(RelationsTest, DeleteBeforeInsertInOneTransactionOrderIsRefused) {
  // The order a race produces, written out: the channel's delete commits, then the
  // create that checked the channel before it stores its rows.
  auto st = db_->transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.exec("DELETE FROM channels WHERE id = 'c1'"); !r) return std::unexpected(r.error());
    auto r = tx.exec("INSERT INTO forum_channel_settings (channel_id) VALUES ('c1')");
    if (!r) return std::unexpected(r.error());
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(db::is_named_row_gone(st.error()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels"), 1);  // the transaction rolled back whole
}

TEST_F(RelationsTest, SoftDeletedRowsCountAsGone) {
  auto root = message("u1");
  ASSERT_TRUE(root);
  ASSERT_TRUE(db_->exec("INSERT INTO forum_posts (id, message_id, channel_id, author_id, title) VALUES ('p1', ?, 'c1', "
                        "'u1', 't')",
                        *root));
  EXPECT_TRUE(message("u2", *root));
  ASSERT_TRUE(db_->exec("UPDATE forum_posts SET deleted_at = '2026-01-01 00:00:00+00:00' WHERE id = 'p1'"));
  ASSERT_TRUE(db_->exec("UPDATE messages SET deleted_at = '2026-01-01 00:00:00+00:00' WHERE id = ?", *root));

  auto reply = message("u2", *root);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(db::is_named_row_gone(reply.error())) << reply.error().message;
  auto react = db_->exec("INSERT INTO message_reactions (message_id, user_id, emoji) VALUES (?, 'u2', 'x')", *root);
  ASSERT_FALSE(react);
  EXPECT_TRUE(db::is_named_row_gone(react.error()));
  // A soft-deleted post takes no further write (lock, edit) ...
  auto lock = db_->exec("UPDATE forum_posts SET locked = 1, updated_at = '2026-02-01' WHERE id = 'p1'");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(db::is_named_row_gone(lock.error()));
  // ... but may be restored, and rows that named it before keep their other columns writable.
  EXPECT_TRUE(db_->exec("UPDATE messages SET content = 'kept' WHERE reply_to_id = ?", *root));
  EXPECT_TRUE(db_->exec("UPDATE forum_posts SET deleted_at = NULL WHERE id = 'p1'"));
}

TEST_F(RelationsTest, WriterMustBeLiveAndNotBanned) {
  EXPECT_TRUE(message("u1"));
  EXPECT_TRUE(message("system"));  // the system's own messages name no account

  ASSERT_TRUE(db_->exec("UPDATE users SET banned_at = '2026-01-01 00:00:00+00:00' WHERE id = 'u1'"));
  auto banned = message("u1");
  ASSERT_FALSE(banned);
  EXPECT_EQ(banned.error().code, db::kWriterBannedCode);
  EXPECT_TRUE(db::is_writer_refused(banned.error()));

  ASSERT_TRUE(db_->exec("DELETE FROM users WHERE id = 'u2'"));
  struct Case {
    const char* what;
    std::string sql;
  } cases[] = {
      {"theme", "INSERT INTO themes (id, name, type, author_id, colors) VALUES ('t1', 'n', 'user', 'u2', '{}')"},
      {"personal pack", "INSERT INTO sticker_packs (id, name, visibility, created_by) VALUES ('u2', 'p', 'personal', 'u2')"},
      {"message", "INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content) VALUES ('dm', 'd', "
                  "'u2', 'x', 'y')"},
  };
  for (const auto& c : cases) {
    auto r = db_->exec(c.sql);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, db::kWriterRemovedCode) << c.what << ": " << r.error().message;
  }
  // Rows the account wrote before stay writable: history outlives its author.
  EXPECT_TRUE(db_->exec("UPDATE messages SET content = 'x' WHERE author_id = 'u1'"));
}

// Once the account is banned or removed, its own edits, deletions and reactions taken back
// are refused while a thread writes for it; others (a moderator, the system) still change
// its rows, and a program that opens the file without the server's function is not hindered.
TEST_F(RelationsTest, WriterChangesToItsOwnRowsStopAtTheLockOut) {
  auto m1 = message("u1"), m2 = message("u2");
  ASSERT_TRUE(m1 && m2);
  for (auto [m, u] : {std::pair{*m1, "u1"}, std::pair{*m2, "u2"}})
    ASSERT_TRUE(db_->exec("INSERT INTO message_reactions (message_id, user_id, emoji) VALUES (?, ?, 'x')", m, u));
  {
    db::WritingAs as("u1");  // live: its own writes pass
    EXPECT_TRUE(db_->exec("UPDATE messages SET content = 'edited' WHERE id = ?", *m1));
  }
  ASSERT_TRUE(db_->exec("UPDATE users SET banned_at = '2026-01-01 00:00:00+00:00' WHERE id = 'u1'"));
  ASSERT_TRUE(db_->exec("DELETE FROM users WHERE id = 'u2'"));

  struct Case {
    std::string user, sql;
    int64_t id;
    std::string_view code;
  } cases[] = {
      {"u1", "UPDATE messages SET content = 'late' WHERE id = ?", *m1, db::kWriterBannedCode},
      {"u1", "DELETE FROM message_reactions WHERE message_id = ?", *m1, db::kWriterBannedCode},
      {"u2", "UPDATE messages SET deleted_at = '2026-01-02 00:00:00+00:00' WHERE id = ?", *m2, db::kWriterRemovedCode},
      {"u2", "DELETE FROM message_reactions WHERE message_id = ?", *m2, db::kWriterRemovedCode},
  };
  for (const auto& c : cases) {
    db::WritingAs as(c.user);
    auto r = db_->exec(c.sql, c.id);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().code, c.code) << c.sql;
    EXPECT_EQ(as.refusal(), c.code);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_reactions"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE content = 'late' OR deleted_at IS NOT NULL"), 0);

  {
    db::WritingAs moderator("u3");
    EXPECT_TRUE(db_->exec("UPDATE messages SET content = 'redacted' WHERE id = ?", *m1));
    EXPECT_TRUE(moderator.refusal().empty());
  }
  EXPECT_TRUE(db_->exec("DELETE FROM message_reactions WHERE message_id = ?", *m2));  // the system's own work

  // Another connection (an operator's sqlite3) has neither the function nor the triggers.
  auto outside = db::Db::open((dir_ / "t.db").string());
  ASSERT_TRUE(outside);
  EXPECT_TRUE((*outside)->exec("UPDATE messages SET content = 'by hand' WHERE id = ?", *m1));
}

// What an account writes for itself (its profile, the conversations it opens, read
// markers, pins, an answer written for it) stops at its ban or removal while a thread
// writes for it; the same rows stay writable for other accounts and for the system.
TEST_F(RelationsTest, WritesAnAccountMakesForItselfStopAtTheLockOut) {
  ASSERT_TRUE(db_->exec("INSERT INTO users (id, username, password_hash) VALUES ('u3', 'three', 'x')"));
  ASSERT_TRUE(db_->exec("UPDATE users SET banned_at = '2026-01-01 00:00:00+00:00' WHERE id = 'u1'"));
  ASSERT_TRUE(db_->exec("DELETE FROM users WHERE id = 'u2'"));
  const std::string answer = "INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content) "
                             "VALUES ('dm', 'd', 'u3', ";
  struct Case {
    const char* what;
    std::string as;  // "" for the system
    std::string sql;
    std::string_view code;  // "" when the write stands
  } cases[] = {
      {"profile", "u1", "UPDATE users SET bio = 'late' WHERE id = 'u1'", db::kWriterBannedCode},
      {"theme choice", "u1", "UPDATE users SET theme_mode = 'custom' WHERE id = 'u1'", db::kWriterBannedCode},
      {"conversation opened", "u1", "INSERT INTO dm_conversations (id, user1_id, user2_id) VALUES ('d1', 'u1', 'u3')",
       db::kWriterBannedCode},
      {"conversation opened, second", "u1",
       "INSERT INTO dm_conversations (id, user1_id, user2_id) VALUES ('d2', 'u3', 'u1')", db::kWriterBannedCode},
      {"read marker", "u1", "INSERT INTO channel_reads (channel_id, user_id) VALUES ('c1', 'u1')", db::kWriterBannedCode},
      {"pack pin", "u1", "INSERT INTO user_sticker_favorites (user_id, pack_id) VALUES ('u1', 'p')", db::kWriterBannedCode},
      {"answer written for it", "u1", answer + "'a1', 'y')", db::kWriterBannedCode},
      {"item pin, removed", "u2", "INSERT INTO user_favorite_sounds (user_id, sound_id) VALUES ('u2', 's')",
       db::kWriterRemovedCode},
      {"answer written for it, removed", "u2", answer + "'a2', 'y')", db::kWriterRemovedCode},
      {"a conversation another opens with it", "u3",
       "INSERT INTO dm_conversations (id, user1_id, user2_id) VALUES ('d3', 'u1', 'u3')", ""},
      {"its row changed by another", "u3", "UPDATE users SET role = 'member' WHERE id = 'u1'", ""},
      {"its row changed by the system", "", "UPDATE users SET status = 'offline' WHERE id = 'u1'", ""},
      {"an answer with no account", "", answer + "'a3', 'y')", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<db::WritingAs> as;
    if (!c.as.empty()) as.emplace(c.as);
    auto r = db_->exec(c.sql);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error().message;
    EXPECT_EQ(as->refusal(), c.code);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE bio = 'late' OR theme_mode = 'custom'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_conversations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE client_msg_id IN ('a1', 'a2')"), 0);
}

// A pin is the pinning account's write to a message another wrote: once that account is
// banned or removed, its pins and unpins are refused while a thread writes for it, and no
// write stores it as the pinner; others still pin, and the system still unpins its pins.
TEST_F(RelationsTest, APinStopsAtThePinnersLockOut) {
  ASSERT_TRUE(db_->exec("INSERT INTO users (id, username, password_hash) VALUES ('u3', 'three', 'x')"));
  auto pinned = message("u3"), other = message("u3");
  ASSERT_TRUE(pinned && other);
  const std::string pin = "UPDATE messages SET is_pinned = 1, pinned_by = ?, pinned_at = '2026-01-01' WHERE id = ?";
  const std::string unpin = "UPDATE messages SET is_pinned = 0, pinned_by = '', pinned_at = NULL WHERE id = ?";
  {
    db::WritingAs as("u1");
    ASSERT_TRUE(db_->exec(pin, "u1", *pinned));  // live: its pin passes
  }
  ASSERT_TRUE(db_->exec("UPDATE users SET banned_at = '2026-01-01 00:00:00+00:00' WHERE id = 'u1'"));
  ASSERT_TRUE(db_->exec("DELETE FROM users WHERE id = 'u2'"));
  struct Case {
    const char* what;
    std::string as;  // "" for the system
    std::string sql, pinner;
    int64_t id;
    std::string_view code;  // "" when the write stands
  } cases[] = {
      {"pin by the banned", "u1", pin, "u1", *other, db::kWriterBannedCode},
      {"unpin by the banned", "u1", unpin, "", *pinned, db::kWriterBannedCode},
      {"pin by the removed", "u2", pin, "u2", *other, db::kWriterRemovedCode},
      {"the banned stored as pinner by the system", "", pin, "u1", *other, db::kWriterBannedCode},
      {"a live member's pin", "u3", pin, "u3", *other, ""},
      {"the system unpins the banned's pin", "", unpin, "", *pinned, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<db::WritingAs> as;
    if (!c.as.empty()) as.emplace(c.as);
    auto r = c.pinner.empty() ? db_->exec(c.sql, c.id) : db_->exec(c.sql, c.pinner, c.id);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error().message;
    if (as) {
      EXPECT_EQ(as->refusal(), c.code);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE pinned_by IN ('u1', 'u2')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE pinned_by = 'u3'"), 1);
}

TEST_F(RelationsTest, MigrationPurgesOrphansOnlyWhereDeclared) {
  // A file from before the relations: drop the triggers, leave orphans, migrate again.
  std::vector<std::string> names;
  ASSERT_TRUE(db_->query("SELECT name FROM sqlite_master WHERE type = 'trigger'",
                         [&](const db::Row& r) { names.push_back(r.text(0)); }));
  ASSERT_FALSE(names.empty());
  for (const auto& n : names) ASSERT_TRUE(db_->exec_script("DROP TRIGGER \"" + n + "\""));
  auto root = message("u1");
  ASSERT_TRUE(root);
  ASSERT_TRUE(db_->exec("INSERT INTO forum_channel_settings (channel_id) VALUES ('gone')"));
  ASSERT_TRUE(db_->exec("INSERT INTO stickers (id, pack_id, name, file_url) VALUES ('s1', 'gone', 'n', '/uploads/x.png')"));
  ASSERT_TRUE(message("removed-author", 424242));  // history: kept

  db::MigrationReport report;
  ASSERT_TRUE(db::migrate_tables(*db_, db::schema_tables(), &report));
  std::set<std::tuple<std::string, std::string, int64_t>> removed;
  for (const auto& r : report.relations.removed) removed.emplace(r.table, r.column, r.rows);
  EXPECT_EQ(removed, (std::set<std::tuple<std::string, std::string, int64_t>>{{"forum_channel_settings", "channel_id", 1},
                                                                               {"stickers", "pack_id", 1}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM forum_channel_settings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stickers"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE author_id = 'removed-author'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), int64_t(names.size()));
  // A second migration finds every trigger as declared and changes nothing.
  auto cookie = count("PRAGMA schema_version");
  ASSERT_TRUE(db::migrate_tables(*db_, db::schema_tables()));
  EXPECT_EQ(count("PRAGMA schema_version"), cookie);
}

// Every table that some relation names is rebuilt (a column declared otherwise, then as it
// is again) with its rows and the relations as they were: SQLite checks every trigger when
// a rebuilt table is renamed into place, and the triggers name those tables.
TEST_F(RelationsTest, EveryTableARelationNamesCanBeRebuilt) {
  ASSERT_TRUE(message("u1"));
  ASSERT_TRUE(db_->exec("INSERT INTO sticker_packs (id, name, visibility) VALUES ('p1', 'p', 'public')"));
  ASSERT_TRUE(db_->exec("INSERT INTO stickers (id, pack_id, name, file_url) VALUES ('s1', 'p1', 'n', '/uploads/x.png')"));
  ASSERT_TRUE(db_->exec("INSERT INTO forum_channel_settings (channel_id) VALUES ('c1')"));
  const auto triggers_before = triggers();
  const auto rows_before = rows();

  std::set<std::string> named;
  for (const db::Table* t : db::schema_tables())
    for (const auto& r : t->relations) named.insert(r.kind == db::RelationKind::Writer ? "users" : r.table);
  ASSERT_TRUE(named.contains("channels") && named.contains("users") && named.contains("messages"));

  for (const auto& name : named) {
    SCOPED_TRACE(name);
    // The same descriptors, with the table's first column that is no key stored as blob.
    std::vector<const db::Table*> altered(db::schema_tables().begin(), db::schema_tables().end());
    auto it = std::find_if(altered.begin(), altered.end(), [&](const db::Table* t) { return t->name == name; });
    ASSERT_NE(it, altered.end());
    db::Table changed = **it;
    auto col = std::find_if(changed.columns.begin(), changed.columns.end(),
                            [](const db::Column& c) { return !c.has(db::kKey) && !c.has(db::kAutoId); });
    ASSERT_NE(col, changed.columns.end());
    const std::string declared_type = col->type;
    col->type = "blob";
    *it = &changed;
    const std::string type_sql =
        "SELECT lower(type) FROM pragma_table_info('" + name + "') WHERE name = '" + col->name + "'";

    db::MigrationReport there, back;
    auto st = db::migrate_tables(*db_, altered, &there);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(text(type_sql), "blob");
    st = db::migrate_tables(*db_, db::schema_tables(), &back);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(text(type_sql), declared_type);

    for (const auto* report : {&there, &back}) {
      ASSERT_EQ(report->tables.size(), 1u);
      EXPECT_EQ(report->tables[0].table, name);
      EXPECT_TRUE(report->tables[0].rebuilt);
      // The triggers came back as they were: none new, changed or dropped, no rows purged.
      EXPECT_TRUE(report->relations.installed.empty() && report->relations.replaced.empty() &&
                  report->relations.dropped.empty() && report->relations.removed.empty());
    }
    EXPECT_EQ(triggers(), triggers_before);
    EXPECT_EQ(rows(), rows_before);
  }
  auto r = db_->exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content) VALUES "
                     "('channel', 'gone', 'u1', 'k', 'x')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(db::is_named_row_gone(r.error())) << r.error().message;
}

// A file made anew from the rows a damaged one still held (sqlite3's .dump into a new file): its
// rows went in before the relation triggers, and the file lacks the mark a migration leaves in
// its header. The next migration removes every row naming the lost channel, and the rows that
// named those, as at the relations' first installation; a marked file is not searched again.
TEST_F(RelationsTest, AFileWithoutTheMarkIsCheckedAsAtTheRelationsFirstInstallation) {
  auto m1 = message("u1");
  ASSERT_TRUE(m1 && message("u1") && message("u2", *m1));
  ASSERT_TRUE(db_->exec("INSERT INTO message_reactions (message_id, user_id, emoji) VALUES (?, 'u2', 'x')", *m1));
  ASSERT_TRUE(db_->exec("INSERT INTO forum_posts (id, message_id, channel_id, author_id, title) VALUES ('fp', ?, 'c1', "
                        "'u1', 't')",
                        *m1));
  ASSERT_TRUE(db_->exec("INSERT INTO forum_channel_settings (channel_id) VALUES ('c1')"));
  ASSERT_TRUE(db_->exec("INSERT INTO dm_conversations (id, user1_id, user2_id) VALUES ('d1', 'u1', 'u2')"));
  ASSERT_TRUE(db_->exec("INSERT INTO channel_reads (channel_id, user_id) VALUES ('c1', 'u1'), ('c1', 'u2'), ('d1', "
                        "'u1')"));
  ASSERT_TRUE(db_->exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content) VALUES "
                        "('dm', 'd1', 'u1', 'dm1', 'kept')"));
  EXPECT_EQ(count("PRAGMA application_id"), db::kCheckedFileMark);
  // The channel's row lost, as a damaged page loses it: its delete passes no trigger.
  ASSERT_TRUE(db_->exec("DELETE FROM channels WHERE id = 'c1'"));

  db::MigrationReport marked;
  ASSERT_TRUE(db::migrate_tables(*db_, db::schema_tables(), &marked));
  EXPECT_TRUE(marked.relations.removed.empty());
  EXPECT_FALSE(marked.relations.rechecked);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE target_type = 'channel'"), 3);

  ASSERT_TRUE(db_->exec_script("PRAGMA application_id = 0"));
  db::MigrationReport rebuilt;
  ASSERT_TRUE(db::migrate_tables(*db_, db::schema_tables(), &rebuilt));
  EXPECT_TRUE(rebuilt.relations.rechecked);
  std::set<std::tuple<std::string, std::string, int64_t>> removed;
  for (const auto& r : rebuilt.relations.removed) removed.emplace(r.table, r.column, r.rows);
  EXPECT_EQ(removed, (std::set<std::tuple<std::string, std::string, int64_t>>{{"messages", "target_id", 3},
                                                                               {"message_reactions", "message_id", 1},
                                                                               {"forum_posts", "channel_id", 1},
                                                                               {"forum_channel_settings", "channel_id", 1},
                                                                               {"channel_reads", "channel_id", 2}}));
  EXPECT_TRUE(rebuilt.relations.installed.empty() && rebuilt.relations.replaced.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);  // the conversation's
  EXPECT_EQ(text("SELECT group_concat(channel_id) FROM channel_reads"), "d1");
  EXPECT_EQ(count("PRAGMA application_id"), db::kCheckedFileMark);

  db::MigrationReport again;
  ASSERT_TRUE(db::migrate_tables(*db_, db::schema_tables(), &again));
  EXPECT_FALSE(again.relations.rechecked);
  EXPECT_TRUE(again.relations.removed.empty() && again.tables.empty());
}

// The check of a file without the mark only reads where nothing names a missing row: no
// statement of it is a delete (a slow one's log record would read as messages deleted), and
// its statements say what they are.
TEST_F(RelationsTest, TheCheckOfACleanFileDeletesNothingAndNamesItsQueries) {
  auto m1 = message("u1");
  ASSERT_TRUE(m1 && message("u2", *m1));
  ASSERT_TRUE(db_->exec("INSERT INTO message_reactions (message_id, user_id, emoji) VALUES (?, 'u2', 'x')", *m1));
  ASSERT_TRUE(db_->exec_script("PRAGMA application_id = 0"));
  std::vector<std::string> deletes;
  int checks = 0;
  db_->set_statement_observer([&](const db::StatementTrace& t) {
    if (t.sql.starts_with("DELETE")) deletes.emplace_back(t.sql);
    if (t.sql.find("AS orphan_check") != std::string_view::npos) ++checks;
  });
  db::MigrationReport report;
  ASSERT_TRUE(db::migrate_tables(*db_, db::schema_tables(), &report));
  db_->set_statement_observer(nullptr);
  EXPECT_TRUE(report.relations.rechecked);
  EXPECT_TRUE(report.relations.removed.empty());
  EXPECT_EQ(deletes, std::vector<std::string>{});
  EXPECT_GE(checks, 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_reactions"), 1);
}

// What an operator adds around a table the migration rebuilds is there after it and works:
// a view over the table, a trigger of another table that reads it, a trigger on the table
// itself, a column of their own with its CHECK and a table CHECK.
TEST_F(RelationsTest, ARebuildKeepsTheOperatorsViewsTriggersAndConstraints) {
  ASSERT_TRUE(db_->exec_script(
      "ALTER TABLE channels ADD COLUMN op_note text CHECK (op_note IS NULL OR length(op_note) <= 5);"
      "CREATE TABLE op_log (what text);"
      "CREATE VIEW op_view AS SELECT id, name, op_note FROM channels;"
      "CREATE TRIGGER op_msg AFTER INSERT ON messages BEGIN INSERT INTO op_log SELECT 'message in ' || name FROM "
      "channels WHERE id = NEW.target_id; END;"
      "CREATE TRIGGER op_chan AFTER UPDATE OF name ON channels BEGIN INSERT INTO op_log VALUES ('renamed ' || "
      "NEW.name); END;"));
  ASSERT_TRUE(db_->exec("UPDATE channels SET op_note = 'ok' WHERE id = 'c1'"));
  ASSERT_TRUE(db_->exec("DELETE FROM op_log WHERE 1"));
  const auto triggers_before = triggers();

  // Stored with `position` as text, then migrated back as declared: two rebuilds of channels.
  const auto as_text = PositionAsText::make();
  ASSERT_TRUE(as_text);
  const std::vector<const db::Table*>& altered = as_text->tables;
  for (const auto& tables : {std::span<const db::Table* const>(altered), db::schema_tables()}) {
    db::MigrationReport report;
    auto st = db::migrate_tables(*db_, tables, &report);
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_EQ(report.tables.size(), 1u);
    EXPECT_TRUE(report.tables[0].rebuilt);
    EXPECT_TRUE(report.tables[0].not_kept.empty()) << report.tables[0].not_kept[0].object;
  }
  EXPECT_EQ(text("SELECT lower(type) FROM pragma_table_info('channels') WHERE name = 'position'"), "integer");
  EXPECT_EQ(triggers(), triggers_before);
  EXPECT_EQ(text("SELECT id || ' ' || op_note FROM op_view"), "c1 ok");
  ASSERT_TRUE(message("u1"));
  ASSERT_TRUE(db_->exec("UPDATE channels SET name = 'renamed' WHERE id = 'c1'"));
  EXPECT_EQ(text("SELECT group_concat(what, '; ') FROM op_log"), "message in general; renamed renamed");
  auto refused = db_->exec("UPDATE channels SET op_note = 'too long' WHERE id = 'c1'");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("CHECK"), std::string::npos) << refused.error().message;
}

// What a rebuild cannot carry over is named, one report per object, and the start goes on: a
// clause added to a declared column, and a table CHECK the stored rows break.
TEST_F(RelationsTest, WhatARebuildCannotKeepIsReportedOneByOne) {
  ASSERT_TRUE(db_->exec("UPDATE channels SET position = 7 WHERE id = 'c1'"));
  ASSERT_TRUE(db_->exec_script(
      "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, '\"position\" integer', "
      "'\"position\" text CHECK (position <> ''x'')') WHERE type = 'table' AND name = 'channels'; UPDATE sqlite_master "
      "SET sql = substr(sql, 1, length(sql) - 1) || ', CONSTRAINT small CHECK (position < 5))' WHERE type = 'table' "
      "AND name = 'channels'; PRAGMA writable_schema = OFF;"));
  db_.reset();
  auto d = db::Db::open((dir_ / "t.db").string());
  ASSERT_TRUE(d);
  db_ = std::move(*d);

  db::MigrationReport report;
  auto st = db::migrate_tables(*db_, db::schema_tables(), &report);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(report.tables.size(), 1u);
  std::vector<std::string> objects;
  for (const auto& n : report.tables[0].not_kept) objects.push_back(n.object + ": " + n.sql);
  EXPECT_EQ(objects, (std::vector<std::string>{"column position: \"position\" text CHECK (position <> 'x')",
                                               "table constraint: CONSTRAINT small CHECK (position < 5)"}));
  EXPECT_EQ(text("SELECT lower(type) || ' ' || (SELECT position FROM channels) FROM pragma_table_info('channels') "
                 "WHERE name = 'position'"),
            "integer 7");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'channels' AND sql LIKE '%CHECK%'"), 0);
}

namespace {
// op_key(x): x, or an I/O error once `g_op_key_fails` is set (an index made again meeting a
// failing disk).
bool g_op_key_fails = false;
void op_key(sqlite3_context* c, int, sqlite3_value** v) {
  if (g_op_key_fails) return sqlite3_result_error_code(c, SQLITE_IOERR);
  sqlite3_result_value(c, v[0]);
}
}  // namespace

// An index that cannot be made again for a reason other than its own statement (an I/O error, a
// full disk) fails the migration, which then changes nothing; it is not reported as not kept.
TEST_F(RelationsTest, ARebuildFailsWhenAnIndexCannotBeMadeAgainForAnotherReason) {
  ASSERT_EQ(sqlite3_create_function(db_->raw(), "op_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, op_key,
                                    nullptr, nullptr),
            SQLITE_OK);
  g_op_key_fails = false;
  ASSERT_TRUE(db_->exec_script("CREATE INDEX op_ix ON channels (op_key(name))"));
  const auto as_text = PositionAsText::make();
  ASSERT_TRUE(as_text);
  const std::vector<const db::Table*>& altered = as_text->tables;

  g_op_key_fails = true;
  db::MigrationReport report;
  auto st = db::migrate_tables(*db_, altered, &report);
  g_op_key_fails = false;
  ASSERT_FALSE(st) << (report.tables.empty() || report.tables[0].not_kept.empty()
                           ? std::string("migrated")
                           : "reported as not kept: " + report.tables[0].not_kept[0].object);
  EXPECT_EQ(st.error().code, "SQLITE_IOERR") << st.error().message;
  EXPECT_EQ(text("SELECT lower(type) FROM pragma_table_info('channels') WHERE name = 'position'"), "integer");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'op_ix'"), 1);
  EXPECT_EQ(text("SELECT name FROM channels WHERE id = 'c1'"), "general");
}

// A rebuild under foreign keys: none of another table's REFERENCES fires (no row deleted,
// nulled or refused), the setting is back on after the migration, and what the check after
// it finds is reported and left in place.
TEST_F(RelationsTest, ARebuildAppliesNoForeignKeyAndReportsWhatTheCheckFinds) {
  ASSERT_TRUE(db_->exec_script(
      "CREATE TABLE op_cascade (channel_id text REFERENCES channels(id) ON DELETE CASCADE);"
      "CREATE TABLE op_setnull (channel_id text REFERENCES channels(id) ON DELETE SET NULL);"
      "CREATE TABLE op_plain (channel_id text REFERENCES channels(id));"
      "INSERT INTO op_cascade VALUES ('c1'); INSERT INTO op_setnull VALUES ('c1');"
      "INSERT INTO op_plain VALUES ('c1'), ('gone');"
      "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, '\"position\" integer', "
      "'\"position\" text') WHERE type = 'table' AND name = 'channels'; PRAGMA writable_schema = OFF;"));
  db_.reset();
  auto d = db::Db::open((dir_ / "t.db").string());
  ASSERT_TRUE(d);
  db_ = std::move(*d);
  ASSERT_TRUE(db_->exec_script("PRAGMA foreign_keys = ON"));

  db::MigrationReport report;
  auto st = db::migrate_tables(*db_, db::schema_tables(), &report);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(report.tables.size(), 1u);
  EXPECT_TRUE(report.tables[0].rebuilt);
  EXPECT_EQ(text("SELECT (SELECT group_concat(channel_id) FROM op_cascade) || '/' || (SELECT group_concat(channel_id) "
                 "FROM op_setnull) || '/' || (SELECT group_concat(channel_id) FROM (SELECT channel_id FROM op_plain "
                 "ORDER BY 1))"),
            "c1/c1/c1,gone");
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
  ASSERT_EQ(report.broken_references.size(), 1u);
  const auto& broken = report.broken_references[0];
  EXPECT_EQ(broken.table + " -> " + broken.parent, "op_plain -> channels");
  EXPECT_EQ(broken.rows, 1);
  EXPECT_EQ(broken.rowids, std::vector<int64_t>{2});
  EXPECT_TRUE(report.reference_check_error.empty());

  // Enforced again: the delete of a channel a plain reference names is refused.
  auto refused = db_->exec("DELETE FROM channels WHERE id = 'c1'");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("FOREIGN KEY"), std::string::npos) << refused.error().message;
  // A migration that changes nothing runs no check.
  db::MigrationReport quiet;
  ASSERT_TRUE(db::migrate_tables(*db_, db::schema_tables(), &quiet));
  EXPECT_TRUE(quiet.broken_references.empty());
}

// A declared table made WITHOUT ROWID, STRICT by hand: the next migration makes it a rowid
// table again and names that, keeps STRICT where the declared types allow it, and keeps its
// rows; the one after it finds the table as declared.
TEST_F(RelationsTest, ARebuildKeepsStrictAndNamesWithoutRowid) {
  ASSERT_TRUE(db_->exec("INSERT INTO channel_settings (channel_id, key, value) VALUES ('c1', 'k', 'v')"));
  const std::string sql = text("SELECT sql FROM sqlite_master WHERE name = 'channel_settings'");
  const std::string head = "CREATE TABLE \"channel_settings\"";
  ASSERT_EQ(sql.rfind(head, 0), 0u) << sql;
  ASSERT_TRUE(db_->exec_script("CREATE TABLE cs_new" + sql.substr(head.size()) +
                               " WITHOUT ROWID, STRICT; INSERT INTO cs_new SELECT * FROM channel_settings; DROP TABLE "
                               "channel_settings; ALTER TABLE cs_new RENAME TO channel_settings"));
  ASSERT_EQ(text("SELECT wr || strict FROM pragma_table_list('channel_settings')"), "11");

  db::MigrationReport report;
  auto st = db::migrate_tables(*db_, db::schema_tables(), &report);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(report.tables.size(), 1u);
  EXPECT_EQ(report.tables[0].table, "channel_settings");
  std::vector<std::string> objects;
  for (const auto& n : report.tables[0].not_kept) objects.push_back(n.object);
  EXPECT_EQ(objects, std::vector<std::string>{"table option WITHOUT ROWID"});
  EXPECT_EQ(text("SELECT wr || strict FROM pragma_table_list('channel_settings')"), "01");
  EXPECT_EQ(text("SELECT channel_id || key || value FROM channel_settings"), "c1kv");

  db::MigrationReport again;
  ASSERT_TRUE(db::migrate_tables(*db_, db::schema_tables(), &again));
  EXPECT_TRUE(again.tables.empty()) << text("SELECT sql FROM sqlite_master WHERE name = 'channel_settings'");
}

// A migration over a file as declared changes nothing and says so; over one an older release
// left it replaces the trigger that changed, drops the one no descriptor declares, adds the
// missing column and index, and reports each.
TEST_F(RelationsTest, MigrationReplacesChangedTriggersDropsUndeclaredOnesAndReportsItsChanges) {
  db::MigrationReport unchanged;
  ASSERT_TRUE(db::migrate_tables(*db_, db::schema_tables(), &unchanged));
  EXPECT_TRUE(unchanged.tables.empty());
  EXPECT_TRUE(unchanged.relations.installed.empty() && unchanged.relations.replaced.empty() &&
              unchanged.relations.dropped.empty() && unchanged.relations.removed.empty());

  const std::string replaced = "rel_stickers_pack_id_ins";
  const std::string declared = text("SELECT sql FROM sqlite_master WHERE name = '" + replaced + "'");
  ASSERT_TRUE(db_->exec_script(
      "DROP TRIGGER " + replaced + "; CREATE TRIGGER " + replaced +
      " BEFORE INSERT ON stickers BEGIN SELECT 1; END; CREATE TRIGGER rel_stickers_retired BEFORE INSERT ON stickers "
      "BEGIN SELECT RAISE(ABORT, 'retired'); END; DROP INDEX idx_channels_position; ALTER TABLE users DROP COLUMN bio"));
  ASSERT_TRUE(db_->exec("INSERT INTO sticker_packs (id, name, visibility) VALUES ('p1', 'p', 'public')"));

  db::MigrationReport report;
  ASSERT_TRUE(db::migrate_tables(*db_, db::schema_tables(), &report));
  EXPECT_EQ(report.relations.replaced, std::vector<std::string>{replaced});
  EXPECT_EQ(report.relations.dropped, std::vector<std::string>{"rel_stickers_retired"});
  EXPECT_TRUE(report.relations.installed.empty());
  EXPECT_TRUE(report.relations.removed.empty());  // a replaced trigger's rows are not purged again
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> changed;
  for (const auto& t : report.tables) {
    EXPECT_FALSE(t.created || t.rebuilt) << t.table;
    changed[t.table] = {t.columns_added, t.indexes_added};
  }
  using Names = std::vector<std::string>;
  EXPECT_EQ(changed, (std::map<std::string, std::pair<Names, Names>>{{"channels", {{}, {"idx_channels_position"}}},
                                                                    {"users", {{"bio"}, {}}}}));

  EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name = '" + replaced + "'"), declared);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'rel_stickers_retired'"), 0);
  auto gone = db_->exec("INSERT INTO stickers (id, pack_id, name, file_url) VALUES ('s1', 'gone', 'n', '/uploads/x.png')");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(db::is_named_row_gone(gone.error())) << gone.error().message;
  EXPECT_TRUE(db_->exec("INSERT INTO stickers (id, pack_id, name, file_url) VALUES ('s1', 'p1', 'n', '/uploads/x.png')"));
}

}  // namespace
