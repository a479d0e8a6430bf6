/*
 * Runs the record helpers and the schema migration against a real SQLite file. The fixture gives
 * each test a freshly migrated database in its own directory, and tests that store rows naming
 * absent rows first call drop_relations(). The tests then write through db::insert and db::update
 * and compare the stored text, the record written back and the JSON object with expected values.
 * Together they pin down the declared defaults, the stored time format, the payload shapes and the
 * unique indexes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <filesystem>

#include "db/migrate.h"
#include "db/schema.h"

using namespace qirova;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

class RecordTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the setup, and GoogleTest then skips the test body but still runs
  // TearDown.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qirova-record-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can be reused, so a directory left by an earlier run is cleared before the
    // database is opened.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto d = db::Db::open((dir_ / "t.db").string());
    ASSERT_TRUE(d);
    db_ = std::move(*d);
    auto st = db::migrate_tables(*db_, db::schema_tables());
    ASSERT_TRUE(st) << st.error().message;
  }
  // The record helpers alone: rows of these tests name rows that are not there, and
  // the declared relations have their own test (relations_test.cpp).
  void drop_relations() {
    // The names are collected first, so that no trigger is dropped while the query is still
    // stepping through sqlite_master.
    std::vector<std::string> triggers;
    ASSERT_TRUE(db_->query("SELECT name FROM sqlite_master WHERE type = 'trigger'",
                           [&](const db::Row& r) { triggers.push_back(r.text(0)); }));
    // A failed ASSERT returns from this helper only; the calling test carries on.
    for (const auto& n : triggers) ASSERT_TRUE(db_->exec_script("DROP TRIGGER \"" + n + "\""));
  }
  void TearDown() override {
    // The database is closed before its files are deleted.
    db_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(RecordTest, SecondMigrationChangesNothing) {
  // SQLite raises schema_version whenever the schema changes, so an equal number shows that the
  // second run issued no effective DDL, not merely that it ended with the same tables.
  auto before = db_->scalar_int("PRAGMA schema_version");
  ASSERT_TRUE(db::migrate_tables(*db_, db::schema_tables()));
  EXPECT_EQ(**db_->scalar_int("PRAGMA schema_version"), **before);
  // Every table's stored declaration is exactly what the descriptor makes.
  for (const db::Table* t : db::schema_tables()) {
    auto sql = db_->scalar_text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", t->name);
    // The outer check is for a failed query, the inner one for a missing row or a NULL.
    ASSERT_TRUE(sql && *sql) << t->name;
    EXPECT_EQ(**sql, db::create_table_sql(*t));
  }
}

// A table that needs nothing else still gets back an index it lost, and one that lost a
// column gets it again, with its indexes kept.
TEST_F(RecordTest, LostIndexesAndColumnsComeBackInTheNextMigration) {
  // The first table with an index loses its last index; a different table loses a column, so the
  // two repairs are tested apart.
  const db::Table* indexed = nullptr;
  for (const db::Table* t : db::schema_tables())
    if (!t->indexes.empty() && !indexed) indexed = t;
  ASSERT_NE(indexed, nullptr);
  const std::string lost_index = indexed->indexes.back().name;
  ASSERT_TRUE(db_->exec_script("DROP INDEX \"" + lost_index + "\""));
  // A column no index or key names, in another table.
  const db::Table* other = nullptr;
  std::string lost_column;
  for (const db::Table* t : db::schema_tables()) {
    // The second condition ends the search in effect: once a column is chosen, the remaining
    // tables are passed over.
    if (t == indexed || !lost_column.empty()) continue;
    for (const auto& c : t->columns) {
      bool named = c.has(db::kKey) || c.has(db::kAutoId);
      // An index entry may carry " DESC" after the name, hence the prefix match. It may also rule
      // out a column whose name merely begins another's, which only narrows the choice. SQLite
      // refuses to drop a column that an index or the primary key uses.
      for (const auto& ix : t->indexes)
        for (const auto& col : ix.columns) named = named || col.starts_with(c.name);
      // NOT NULL columns are left out because SQLite can add such a column back only with a
      // non-null default.
      if (!named && !c.has(db::kNotNull)) {
        other = t;
        lost_column = c.name;
        break;
      }
    }
  }
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(db_->exec_script("ALTER TABLE \"" + other->name + "\" DROP COLUMN \"" + lost_column + "\""));

  ASSERT_TRUE(db::migrate_tables(*db_, db::schema_tables()));
  EXPECT_EQ(**db_->scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", lost_index), 1)
      << lost_index;
  EXPECT_EQ(**db_->scalar_int("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", other->name, lost_column), 1)
      << other->name << "." << lost_column;
  // The repaired table must still have its own indexes, which would be lost if the table were
  // rebuilt without them.
  for (const auto& ix : other->indexes)
    EXPECT_EQ(**db_->scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", ix.name), 1)
        << ix.name;
}

TEST_F(RecordTest, ZeroFieldsWithDeclaredDefaultsStoreTheDefault) {
  drop_relations();
  db::User u;
  u.id = "u1";
  u.username = "alice";
  u.password_hash = "h";
  ASSERT_TRUE(db::insert(*db_, u));
  // The copy is taken after the insert, so it already carries the defaults written back into `u`;
  // only the fields changed below differ.
  db::User v = u;
  v.id = "u2";
  v.username = "bob";
  v.role = "admin";
  // `verified` is an optional field, so false counts as a value and is stored as 0, whereas the
  // unset one in `u` takes the default 1.
  v.verified = false;
  // std::as_const selects the overload that inserts a copy and leaves `v` untouched.
  ASSERT_TRUE(db::insert(*db_, std::as_const(v)));

  struct Case {
    const char* sql;
    const char* want;
  };
  db::Badge b;
  b.id = "b";
  b.name = "B";
  b.type = "custom";
  ASSERT_TRUE(db::insert(*db_, b));
  db::Sticker s;
  s.id = "s";
  s.pack_id = "p";
  s.name = "S";
  s.file_url = "/x";
  ASSERT_TRUE(db::insert(*db_, s));
  db::Theme th;
  th.id = "t";
  th.name = "T";
  th.colors = "{}";
  ASSERT_TRUE(db::insert(*db_, th));
  db::CustomFont f;
  f.id = "f";
  f.name = "F";
  f.family = "Fam";
  f.file_paths = "[]";
  ASSERT_TRUE(db::insert(*db_, f));
  // The trailing underscore keeps the variable apart from the namespace alias `fs`.
  db::ForumChannelSettings fs_;
  fs_.channel_id = "c";
  ASSERT_TRUE(db::insert(*db_, fs_));
  db::NoteContent note;
  note.channel_id = "n";
  ASSERT_TRUE(db::insert(*db_, note));
  db::EmailVerificationToken tok;
  tok.id = "e";
  tok.user_id = "u1";
  tok.token = "digest";
  tok.expires_at = time::now();
  ASSERT_TRUE(db::insert(*db_, tok));

  // Joining columns with || checks several at once: "#ffffff/111" is a colour and three flags. One
  // NULL makes the whole text NULL, so "verify/" also proves that the pending hash is stored as
  // empty text.
  const Case cases[] = {
      {"SELECT role || '/' || status || '/' || theme_mode || '/' || verified FROM users WHERE id = 'u1'",
       "member/offline/follow_server/1"},
      {"SELECT role || '/' || verified FROM users WHERE id = 'u2'", "admin/0"},
      {"SELECT signed_eula_version IS NULL FROM users WHERE id = 'u1'", "1"},
      {"SELECT text_color || '/' || show_frame || show_name || is_active FROM badges", "#ffffff/111"},
      {"SELECT is_active FROM stickers", "1"},
      {"SELECT type FROM themes", "builtin"},
      {"SELECT type || '/' || category FROM custom_fonts", "server/sans-serif"},
      {"SELECT rate_limit_per_user_interval_sec || '/' || rate_limit_per_user_daily_max || '/' || "
       "rate_limit_per_channel_per_min_max || who_can_post || forum_admins FROM forum_channel_settings",
       R"(60/50/10{"mode":"all","members":[],"groups":[]}{"members":[],"groups":[]})"},
      {"SELECT version FROM note_contents", "1"},
      {"SELECT kind || '/' || pending_password_hash FROM email_verification_tokens", "verify/"},
  };
  for (const auto& c : cases) {
    auto got = db_->scalar_text(c.sql);
    ASSERT_TRUE(got) << c.sql;
    // The "<null>" fallback makes a NULL result fail with a readable message.
    EXPECT_EQ(got->value_or("<null>"), c.want) << c.sql;
  }
  // The record reflects what was stored.
  EXPECT_EQ(u.role, "member");
  EXPECT_EQ(u.verified, true);
  EXPECT_NE(u.created_at, time::TimePoint{});
  EXPECT_EQ(b.is_active, 1);
  // A later update may store the zero value.
  b.is_active = 0;
  ASSERT_TRUE(db::update(*db_, b));
  EXPECT_EQ(**db_->scalar_int("SELECT is_active FROM badges"), 0);
}

TEST_F(RecordTest, AutoIdsTimesAndReadsRoundTrip) {
  drop_relations();
  db::Message m;
  m.target_type = "channel";
  m.target_id = "c";
  m.author_id = "u";
  m.client_msg_id = "k1";
  m.content = "hello";
  ASSERT_TRUE(db::insert(*db_, m));
  // The record started with id 0, so a positive id is the one the database assigned and insert
  // wrote back.
  EXPECT_GT(m.id, 0);
  auto got = db::find<db::Message>(*db_, m.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->content, "hello");
  // Exact equality holds because the stored text keeps the fraction down to nanoseconds.
  EXPECT_EQ((*got)->created_at, m.created_at);
  EXPECT_FALSE((*got)->deleted_at);

  // Times are stored as UTC text with a "+00:00" offset.
  auto stored = db_->scalar_text("SELECT created_at FROM messages WHERE id = ?", m.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->ends_with("+00:00")) << **stored;
  // The date takes up positions 0 to 9, so position 10 holds the separator, a space rather than
  // "T".
  EXPECT_EQ((*stored)->at(10), ' ');

  // The select list lets hand-written queries read whole records.
  std::vector<db::Message> rows;
  // The alias has to be the one used in FROM, since every selected column is prefixed with it.
  ASSERT_TRUE(db_->query("SELECT " + db::columns<db::Message>("m") + " FROM messages m WHERE m.author_id = ?",
                         [&](const db::Row& r) { rows.push_back(db::scan<db::Message>(r)); }, "u"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].client_msg_id, "k1");

  // update() moves set-on-write times; insert-or-ignore leaves an existing row alone.
  db::ServerSetting s{"k", "v1", {}};
  ASSERT_TRUE(db::insert(*db_, s));
  auto first = s.updated_at;
  s.value = "v2";
  auto n = db::update(*db_, s);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // Two clock reads may give the same instant, so a strictly later time cannot be demanded.
  EXPECT_GE(s.updated_at, first);
  // The temporary binds to the const overload, and the existing key "k" makes this insert a no-op
  // that still reports success.
  ASSERT_TRUE(db::insert(*db_, db::ServerSetting{"k", "v3", {}}, db::OnConflict::Ignore));
  EXPECT_EQ(**db::get_server_setting(*db_, "k"), "v2");
  ASSERT_TRUE(db::put_server_setting(*db_, "k", "v4"));
  EXPECT_EQ(**db::get_server_setting(*db_, "k"), "v4");
}

TEST_F(RecordTest, StoredTimeFormsAreRead) {
  using std::chrono::seconds;
  // The cases are offsets from this instant: a missing seconds part means 22:13:00, 20 seconds
  // earlier, and a bare date means midnight, 80000 seconds earlier. With "+02:00", 00:13:20 on the
  // 15th is the same instant.
  auto base = time::from_unix_seconds(1700000000);  // 2023-11-14 22:13:20 UTC
  struct Case {
    const char* text;
    time::TimePoint want;
  };
  const Case cases[] = {
      {"2023-11-14 22:13:20+00:00", base},
      {"2023-11-14 22:13:20.5+00:00", base + std::chrono::milliseconds(500)},
      {"2023-11-15 00:13:20+02:00", base},
      {"2023-11-14T22:13:20Z", base},
      {"2023-11-14 22:13:20", base},
      {"2023-11-14 22:13", base - seconds(20)},
      {"2023-11-14", base - seconds(22 * 3600 + 13 * 60 + 20)},
      {"yesterday", time::TimePoint{}},
      {"", time::TimePoint{}},
  };
  for (const auto& c : cases) EXPECT_EQ(db::parse_time(c.text), c.want) << c.text;
  EXPECT_EQ(db::time_text(base), "2023-11-14 22:13:20+00:00");
  // 1500 microseconds are 0.0015 seconds; the zeros after the 5 are trimmed.
  EXPECT_EQ(db::time_text(base + std::chrono::microseconds(1500)), "2023-11-14 22:13:20.0015+00:00");
  EXPECT_EQ(db::time_json(base), "2023-11-14T22:13:20Z");
}

TEST_F(RecordTest, JsonShapes) {
  db::User u;
  u.id = "u";
  u.username = "a";
  u.password_hash = "secret-hash";
  // This field and the next are filled so that their absence from the payload cannot be put down
  // to being empty.
  u.credentials_changed_at = time::now();
  u.signed_eula_version = "1";
  auto uj = db::to_json(u);
  for (const char* hidden : {"password_hash", "credentials_changed_at", "signed_eula_version",
                             "signed_privacy_version", "signed_eula_at", "signed_privacy_at"})
    EXPECT_FALSE(uj.contains(hidden)) << hidden;
  EXPECT_TRUE(uj.contains("username"));
  // An unset optional column in Normal mode is sent as null rather than left out.
  EXPECT_TRUE(uj.at("banned_at").is_null());
  EXPECT_TRUE(uj.at("verified").is_null());

  EXPECT_FALSE(db::to_json(db::RefreshToken{}).contains("token_hash"));
  EXPECT_FALSE(db::to_json(db::EmailVerificationToken{}).contains("pending_password_hash"));
  EXPECT_FALSE(db::to_json(db::AITurn{}).contains("dm_id"));
  EXPECT_TRUE(db::to_json(db::AITurn{}).at("cost_usd").is_null());
  auto hub = db::to_json(db::HubCredential{});
  for (const char* hidden : {"id", "probe_key", "prev_icon_path", "icon_reason"}) EXPECT_FALSE(hub.contains(hidden));

  db::Message m;
  // deleted_at is missing while unset and appears in payload form, with "T" and "Z", once it has a
  // value.
  EXPECT_FALSE(db::to_json(m).contains("deleted_at"));
  m.deleted_at = time::from_unix_seconds(1700000000);
  EXPECT_EQ(db::to_json(m).at("deleted_at").as_string(), "2023-11-14T22:13:20Z");
  EXPECT_TRUE(db::to_json(m).at("reply_to_id").is_null());
  EXPECT_EQ(db::to_json(m).at("is_pinned").as_int64(), 0);

  db::MessageAttachment a;
  // The id, message id and position are nonzero and still must not appear, so these columns are
  // never sent.
  a.id = 5;
  a.message_id = 9;
  a.position = 1;
  a.url = "/uploads/x.png";
  // Comparing the serialized text also fixes the key order: boost::json::object keeps insertion
  // order, which is the declared column order. That is why mime_type precedes width below although
  // it is set later.
  EXPECT_EQ(json::serialize(db::to_json(a)), R"({"url":"/uploads/x.png"})");
  a.width = 10;
  a.mime_type = "image/png";
  a.evicted_at = time::now();
  EXPECT_EQ(json::serialize(db::to_json(a)), R"({"url":"/uploads/x.png","mime_type":"image/png","width":10})");

  db::Theme t;
  EXPECT_TRUE(db::to_json(t).at("inherit_colors").is_bool());
  // A default Upload has nothing to send, since its columns are either never sent or omitted when
  // empty.
  EXPECT_TRUE(db::to_json(db::Upload{}).empty());
}

TEST_F(RecordTest, UniqueRulesRefuseSecondRows) {
  drop_relations();
  // Both calls insert rows that differ in id but agree on the unique columns, so the primary key
  // cannot be what refuses the second.
  struct Case {
    const char* name;
    std::function<Status()> first, second;
  };
  // Each factory returns a closure, so nothing is inserted until the loop below calls it. The
  // closure copies the `id` pointer, which stays valid because the callers pass string literals.
  auto user = [&](const char* id) {
    return [this, id]() -> Status {
      db::User u;
      u.id = id;
      u.username = "same";
      u.password_hash = "h";
      return db::insert(*db_, u);
    };
  };
  auto dm = [&](const char* id) {
    return [this, id]() -> Status { return db::insert(*db_, db::DMConversation{id, "a", "b", {}}); };
  };
  auto post = [&](const char* id) {
    return [this, id]() -> Status {
      db::ForumPost p;
      p.id = id;
      // The shared message id is what collides; no message 7 exists, which is why the relation
      // triggers were dropped.
      p.message_id = 7;
      p.channel_id = "c";
      p.author_id = "u";
      p.title = "t";
      return db::insert(*db_, p);
    };
  };
  auto page = [&](const char* id) {
    return [this, id]() -> Status {
      db::Page p;
      p.id = id;
      p.slug = "home";
      p.title = "t";
      p.created_by = "u";
      return db::insert(*db_, p);
    };
  };
  const Case cases[] = {
      {"username", user("u1"), user("u2")},
      {"dm pair", dm("d1"), dm("d2")},
      {"forum post per message", post("p1"), post("p2")},
      {"page slug", page("g1"), page("g2")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.first()) << c.name;
    auto st = c.second();
    ASSERT_FALSE(st) << c.name;
    // The error kind is checked too, so that a row refused for another reason, such as a missing
    // NOT NULL value, does not pass.
    EXPECT_TRUE(db::is_unique_violation(st.error())) << c.name << ": " << st.error().message;
  }
  // Insert-or-ignore reports no error and changes nothing.
  EXPECT_TRUE(db::insert(*db_, db::DMConversation{"d3", "a", "b", {}}, db::OnConflict::Ignore));
  // Only d1 remains: d2 was refused in the loop and d3 was ignored.
  EXPECT_EQ(**db_->scalar_int("SELECT COUNT(*) FROM dm_conversations"), 1);
}

}  // namespace
