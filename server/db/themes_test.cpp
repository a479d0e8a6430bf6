/*
 * Tests the theme ownership migration and the reset of references to deleted themes against a
 * database opened by open_fixture. The migration tests load one shared data set whose rows each
 * stand for a case, then compare types, member choices and channel settings through small helpers
 * that turn rows into short strings. Log output is checked by swapping in a capturing writer
 * around the call. Failures are provoked by dropping a table that a later statement needs.
 */
#include "db/themes.h"

#include <gtest/gtest.h>

#include <map>

#include "common/log.h"
#include "db/seed_test_fixture.h"

using namespace qirova;

namespace {
// Keeps its own copy of each line, since the view passed in need not outlive the call.
struct Capture : log::Writer {
  std::vector<std::string> lines;
  void write(std::string_view line) override { lines.emplace_back(line); }
};

// Returns void because ASSERT_TRUE needs that. A failure here is recorded and leaves this helper
// only; the calling test goes on.
void exec(db::Db& d, std::string_view sql) {
  auto st = d.exec_script(sql);
  ASSERT_TRUE(st) << st.error().message << "\n" << sql;
}

std::string user_theme(db::Db& d, const std::string& id) {
  // Stays as it is when no row is found, so an absent user cannot be mistaken for one with empty
  // settings.
  std::string out = "<missing>";
  (void)d.query("SELECT theme_mode, theme_id FROM users WHERE id = ?",
                [&](const db::Row& r) { out = r.text(0) + "/" + r.text(1); }, id);
  return out;
}

// channel id -> "mode/theme", with "-" for a missing row.
std::map<std::string, std::string> channel_themes(db::Db& d) {
  std::map<std::string, std::pair<std::string, std::string>> m;
  (void)d.query("SELECT channel_id, `key`, value FROM channel_settings", [&](const db::Row& r) {
    // try_emplace keeps a pair that is already there, so a channel's two rows may arrive in either
    // order. With only a theme_id row of 'nothing' the result is "-/nothing".
    auto& e = m.try_emplace(r.text(0), "-", "-").first->second;
    (r.text(1) == "theme_mode" ? e.first : e.second) = r.text(2);
  });
  std::map<std::string, std::string> out;
  for (auto& [k, v] : m) out[k] = v.first + "/" + v.second;
  return out;
}

std::string theme_type(db::Db& d, const std::string& id) {
  auto v = d.scalar_text("SELECT type FROM themes WHERE id = ?", id);
  // The outer check is for a failed query, the inner one for no value; both read as "<gone>".
  return v && *v ? **v : "<gone>";
}

// Covers each branch of the migration: themes used by the server, by a custom channel, by a
// channel that follows the server and by a channel that does not exist, as well as themes whose
// author is missing.
void load_migration_fixture(db::Db& d) {
  exec(d, R"sql(
INSERT INTO users (id, username, password_hash, theme_mode, theme_id) VALUES
  ('A', 'a', 'x', 'custom', 'pC'),       -- uses another member's personal theme: reset
  ('B', 'b', 'x', 'custom', 'pA'),       -- uses the personal theme that is the server theme: kept
  ('C', 'c', 'x', 'custom', 'pC'),       -- author of pC: kept
  ('D', 'd', 'x', 'custom', 'deleted'),  -- names a theme that does not exist: reset
  ('E', 'e', 'x', 'custom', 'theme_dark'),
  ('F', 'f', 'x', 'follow_server', '');
INSERT INTO themes (id, name, type, author_id, colors) VALUES
  ('theme_dark', 'Dark', 'builtin', '', '{}'),
  ('pA', 'server one', 'user', 'A', '{}'),
  ('pChan', 'channel one', 'user', 'B', '{}'),
  ('pChan2', 'follow one', 'user', 'C', '{}'),
  ('pC', 'personal', 'user', 'C', '{}'),
  ('orphan', 'orphan', 'user', 'gone', '{}'),
  ('orphanChan', 'orphan on channel', 'user', 'gone2', '{}'),
  ('srv', 'server theme', 'server', '', '{}');
INSERT INTO server_settings (`key`, value) VALUES ('global_theme_id', 'pA');
INSERT INTO channels (id, name, type) VALUES ('ch1', 'one', 'text'), ('ch2', 'two', 'text'),
  ('ch3', 'three', 'text'), ('ch4', 'four', 'text'), ('ch5', 'five', 'text');
INSERT INTO channel_settings (channel_id, `key`, value) VALUES
  ('ch1', 'theme_mode', 'custom'), ('ch1', 'theme_id', 'pChan'),
  ('ch2', 'theme_mode', 'follow_server'), ('ch2', 'theme_id', 'pChan2'),
  ('ch3', 'theme_mode', 'custom'), ('ch3', 'theme_id', 'orphanChan'),
  ('ch4', 'theme_mode', 'custom'), ('ch4', 'theme_id', 'srv'),
  ('ch5', 'theme_id', 'nothing'),
  ('gone_ch', 'theme_mode', 'custom'), ('gone_ch', 'theme_id', 'pC');
INSERT INTO custom_fonts (id, name, family, type, file_paths) VALUES ('f1', 'F1', 'f1', 'user', '[]'), ('f2', 'F2', 'f2', 'builtin', '[]'),
  ('f3', 'F3', 'f3', 'user', '[]');
)sql");
}
}  // namespace

TEST(Themes, OwnershipMigrationRunsOnceOnAFixture) {
  auto d = db::testing::open_fixture("themes");
  ASSERT_TRUE(d);
  load_migration_fixture(*d);
  auto cap = std::make_shared<Capture>();
  auto before = log::writer();
  log::set_writer(cap);
  auto st = db::run_theme_ownership_migration(*d);
  // Put back before the first assertion on the outcome, so a failed migration does not leave the
  // capture installed for later tests.
  log::set_writer(before);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(cap->lines.size(), 1u);
  // pA is the server theme; pChan and orphanChan sit on custom channels; A and D are the members
  // reset; ch2, ch5 and gone_ch are the channels; f1 and f3 are the user fonts; orphan is the one
  // deleted.
  EXPECT_NE(cap->lines[0].find("[themes] ownership migration: 1 personal theme(s) promoted for being the server "
                               "theme, 2 for being a channel theme; 2 member(s) and 3 channel(s) reset to follow the "
                               "server; 2 font(s) moved to server; 1 orphaned personal theme(s) deleted"),
            std::string::npos)
      << cap->lines[0];

  EXPECT_EQ(theme_type(*d, "pA"), "server");
  EXPECT_EQ(theme_type(*d, "pChan"), "server");
  EXPECT_EQ(theme_type(*d, "orphanChan"), "server");  // promoted before the orphan sweep
  // ch2 names it but follows the server, so it is not promoted; it survives the sweep because its
  // author C exists.
  EXPECT_EQ(theme_type(*d, "pChan2"), "user");
  EXPECT_EQ(theme_type(*d, "pC"), "user");
  EXPECT_EQ(theme_type(*d, "orphan"), "<gone>");
  EXPECT_EQ(user_theme(*d, "A"), "follow_server/");
  // B did not write pA, yet keeps it: step 1 had made it a server theme before members were
  // checked.
  EXPECT_EQ(user_theme(*d, "B"), "custom/pA");
  EXPECT_EQ(user_theme(*d, "C"), "custom/pC");
  EXPECT_EQ(user_theme(*d, "D"), "follow_server/");
  EXPECT_EQ(user_theme(*d, "E"), "custom/theme_dark");
  // ch5 had no theme_mode row and still has none, hence the "-". gone_ch is reset although no such
  // channel exists.
  EXPECT_EQ(channel_themes(*d), (std::map<std::string, std::string>{
                                    {"ch1", "custom/pChan"},
                                    {"ch2", "follow_server/"},
                                    {"ch3", "custom/orphanChan"},
                                    {"ch4", "custom/srv"},
                                    {"ch5", "-/"},
                                    {"gone_ch", "follow_server/"},
                                }));
  auto user_fonts = d->scalar_int("SELECT COUNT(*) FROM custom_fonts WHERE type = 'user'");
  EXPECT_EQ(**user_fonts, 0);
  EXPECT_EQ(theme_type(*d, "theme_dark"), "builtin");

  // A second start changes nothing and logs nothing.
  auto again = db::migrate_theme_ownership(*d);
  ASSERT_TRUE(again);
  // Each step's condition excludes the rows it has already changed, so a second run finds no work.
  EXPECT_FALSE(again->any());
  auto cap2 = std::make_shared<Capture>();
  log::set_writer(cap2);
  ASSERT_TRUE(db::run_theme_ownership_migration(*d));
  log::set_writer(before);
  EXPECT_TRUE(cap2->lines.empty());
}

TEST(Themes, MigrationFailureRollsBackEveryStep) {
  auto d = db::testing::open_fixture("themes");
  ASSERT_TRUE(d);
  load_migration_fixture(*d);
  // Steps 1 to 4 have written their changes by then, which gives the rollback something to undo.
  exec(*d, "DROP TABLE custom_fonts");  // step 5 fails
  auto st = db::run_theme_ownership_migration(*d);
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(st.error().message.rfind("theme ownership migration: ", 0), 0u) << st.error().message;
  // One check each for steps 1, 3 and 4: the type, the member and the channel are back at their
  // loaded values.
  EXPECT_EQ(theme_type(*d, "pA"), "user");
  EXPECT_EQ(user_theme(*d, "A"), "custom/pC");
  EXPECT_EQ(channel_themes(*d)["ch2"], "follow_server/pChan2");
}

TEST(Themes, ResetReferencesOfDeletedThemes) {
  auto d = db::testing::open_fixture("themes");
  ASSERT_TRUE(d);
  // X and Y are about to be reset, while Z is the control. c2 has no theme_mode row.
  exec(*d, R"sql(
INSERT INTO users (id, username, password_hash, theme_mode, theme_id) VALUES ('u1', 'u1', 'x', 'custom', 'X'), ('u2', 'u2', 'x', 'custom', 'Y'),
  ('u3', 'u3', 'x', 'custom', 'Z');
INSERT INTO channel_settings (channel_id, `key`, value) VALUES
  ('c1', 'theme_mode', 'custom'), ('c1', 'theme_id', 'X'),
  ('c2', 'theme_id', 'Y'),
  ('c3', 'theme_mode', 'custom'), ('c3', 'theme_id', 'Z');
)sql");
  // An empty list succeeds with zero counts and leaves the rows alone for the larger call below.
  std::vector<std::string> none;
  auto zero = db::reset_theme_references(*d, none);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->users, 0);

  // More ids than one IN list takes.
  std::vector<std::string> ids{"X"};
  // X is at index 0 and Y at index 601, so of the 602 ids they fall into different runs of at most
  // 500; losing the second run would leave u2 and c2 unchanged.
  for (int i = 0; i < 600; ++i) ids.push_back("filler-" + std::to_string(i));
  ids.push_back("Y");
  auto counts = db::reset_theme_references(*d, ids);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->users, 2);
  // c1 and c2. Although c1 has two rows changed, it counts once.
  EXPECT_EQ(counts->channels, 2);
  EXPECT_EQ(user_theme(*d, "u1"), "follow_server/");
  EXPECT_EQ(user_theme(*d, "u2"), "follow_server/");
  EXPECT_EQ(user_theme(*d, "u3"), "custom/Z");
  EXPECT_EQ(channel_themes(*d), (std::map<std::string, std::string>{
                                    {"c1", "follow_server/"}, {"c2", "-/"}, {"c3", "custom/Z"}}));

  // The users update comes first and still works; the channel lookup after it fails, and that
  // error must reach the caller.
  exec(*d, "DROP TABLE channel_settings");
  std::vector<std::string> z{"Z"};
  auto failed = db::reset_theme_references(*d, z);
  EXPECT_FALSE(failed);
}
