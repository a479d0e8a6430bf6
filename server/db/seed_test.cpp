/*
 * Checks what start-up leaves in the database: the seeded rows, the one-time migrations, and what
 * happens to both when the same file is started again. The restart tests start once, close that
 * handle, change rows as an operator or an older database would, then start on the same path and
 * compare. They go through db::init, so the seeds run in their real order together with the rest
 * of start-up. The last test opens a bare database instead and calls the seed functions directly,
 * to reach failures that a complete schema would hide.
 */
#include "db/seed.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>

#include "db/init.h"
#include "db/seed_test_fixture.h"

using namespace qirova;

namespace {
constexpr std::string_view kSecret = "a-test-signing-secret-that-is-long-enough-0123456789";

// Returns null after recording the error message, so each test follows it with ASSERT_TRUE to stop
// before using the handle. The default owner is empty, which means no owner is named.
std::unique_ptr<db::Db> start(const std::string& path, std::string_view owner = "") {
  auto d = db::init(path, owner, kSecret, "", false, nullptr);
  EXPECT_TRUE(d) << (d ? "" : d.error().message);
  return d ? std::move(*d) : nullptr;
}

// Gives -1 when the query fails or yields no value. No expected count is negative, so such a case
// can't pass for a real result, not even where 0 is expected.
int64_t count(db::Db& d, const std::string& sql) {
  auto n = d.scalar_int(sql);
  EXPECT_TRUE(n) << sql;
  return n && *n ? **n : -1;
}

std::string text(db::Db& d, const std::string& sql) {
  auto v = d.scalar_text(sql);
  return v && *v ? **v : "<none>";
}

std::string setting(db::Db& d, const std::string& key) {
  auto v = d.scalar_text("SELECT value FROM server_settings WHERE `key` = ?", key);
  return v && *v ? **v : "<none>";
}

// Every row of a table as text, in a stable order.
std::vector<std::string> dump(db::Db& d, const std::string& table, const std::string& where = "") {
  std::vector<std::string> rows;
  // Selects every column, so a row that was rewritten with only a new timestamp still shows as a
  // difference. Sorting by the first two columns keeps the order stable where the first one
  // repeats.
  EXPECT_TRUE(d.query("SELECT * FROM " + table + " " + where + " ORDER BY 1, 2", [&](const db::Row& r) {
    std::string line;
    for (int i = 0; i < r.columns(); ++i) line += std::string(r.name(i)) + "=" + r.text(i) + "|";
    rows.push_back(line);
  }));
  return rows;
}

// The defaults are written out again rather than taken from seed.cpp, so changing one there fails
// here until both agree. The word list and the forum salt are missing because they are checked by
// shape, not by a fixed value. The migration marker is included since a fresh database gets it
// too.
const std::map<std::string, std::string> kDefaultSettings = {
    {"banned_words_enabled", "false"},
    {"banned_words_action", "replace"},
    {"banned_words_replacement", "***"},
    {"global_theme_id", "theme_dark"},
    {"personal_themes_enabled", "true"},
    {"max_personal_themes", "10"},
    {"max_theme_background_size_kb", "5120"},
    {"max_sticker_size_kb", "2048"},
    {"max_sticker_pack_icon_size_kb", "512"},
    {"personal_sticker_quota_mb", "50"},
    {"max_stickers_per_message", "10"},
    {"max_stickers_per_pack", "500"},
    {"max_sound_size_kb", "1024"},
    {"max_sound_duration_ms", "5000"},
    {"max_sound_pack_icon_size_kb", "512"},
    {"personal_sound_quota_mb", "30"},
    {"max_sounds_per_pack", "200"},
    {"sound_max_overlap", "3"},
    {"sound_cooldown_ms", "2000"},
    {"sound_min_interval_ms", "200"},
    {"rate_limit_sounds_per_minute", "20"},
    {"forum_rate_limit_max_per_user_interval_sec_floor", "30"},
    {"forum_rate_limit_max_per_user_daily_ceiling", "100"},
    {"forum_rate_limit_max_per_channel_per_min_ceiling", "30"},
    {"migration_file_quota_policy_v1", "done"},
};

// server_settings is left out because SecondStartChangesNoRow dumps it separately, without one
// key. user_group_members is included although the seeds write nothing to it.
const std::vector<std::string> kSeedTables = {"badges", "user_groups", "user_group_members", "permission_grants",
                                              "themes", "custom_fonts", "sticker_packs", "stickers"};
}  // namespace

// Most tables are checked with two counts: one of the rows that match the expected values and one
// of all rows. When both give the same number, no row is wrong and none is extra.
TEST(Seeds, FreshDatabaseHoldsExactlyTheSeeds) {
  auto d = start(db::testing::fresh_db_path("seeds"));
  ASSERT_TRUE(d);

  // The two dumps are equal only if every badge is an active system badge.
  EXPECT_EQ(dump(*d, "badges", "WHERE 1"), dump(*d, "badges", "WHERE type = 'system' AND is_active = 1"));
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM badges"), 3);
  EXPECT_EQ(count(*d,
                  "SELECT COUNT(*) FROM badges WHERE icon = '' AND text_color = '#ffffff' AND show_frame = 1 AND "
                  "show_name = 1 AND created_by = '' AND ((id = 'system_owner' AND name = 'Owner' AND color = "
                  "'#f0b132' AND position = 0) OR (id = 'system_admin' AND name = 'Admin' AND color = '#5865f2' AND "
                  "position = 1) OR (id = 'system_bot' AND name = 'BOT' AND color = '#5865f2' AND position = 2))"),
            3);

  EXPECT_EQ(count(*d,
                  "SELECT COUNT(*) FROM user_groups WHERE type = 'system' AND created_by = '' AND ((id = "
                  "'system_owners' AND name = 'Owners' AND color = '#f0b132' AND badge_id = 'system_owner') OR (id = "
                  "'system_admins' AND name = 'Admins' AND color = '#5865f2' AND badge_id = 'system_admin'))"),
            2);
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM user_groups"), 2);
  // Stays empty because the members of the system groups are computed from roles.
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM user_group_members"), 0);

  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM permission_grants"), 1);
  // The id is random, so only its length is checked: a UUID in text form has 32 hex digits and 4
  // hyphens.
  EXPECT_EQ(count(*d,
                  "SELECT COUNT(*) FROM permission_grants WHERE permission = 'administrator' AND subject_type = "
                  "'user_group' AND subject_id = 'system_admins' AND scope_type = 'server' AND scope_id = '' AND "
                  "created_by = 'system' AND length(id) = 36"),
            1);

  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM themes"), 4);
  // Each colour entry takes 12 bytes for quotes, colon and a seven-character value, plus its key.
  // That gives 21 * 12 = 252, 176 for the keys, 20 commas and 2 braces: 450 for every theme. A new
  // key or a space in the JSON changes the total.
  EXPECT_EQ(count(*d,
                  "SELECT COUNT(*) FROM themes WHERE type = 'builtin' AND author_id = '' AND color_alphas = '' AND "
                  "background = '' AND inherit_background = 0 AND inherit_colors = 0 AND inherit_fonts = 0 AND "
                  "length(CAST(colors AS BLOB)) = 450 AND fonts = '{\"body\":\"system-default\",\"mono\":"
                  "\"JetBrainsMono NF\"}' AND length(fonts) = 51"),
            4);
  EXPECT_EQ(text(*d, "SELECT group_concat(id || ':' || name, ',') FROM (SELECT id, name FROM themes ORDER BY id)"),
            "theme_dark:Dark,theme_light:Light,theme_midnight:Midnight Blue,theme_oled:OLED Black");
  // The parsed object keeps its keys in the order of the text, so looking at the first and last
  // key checks that colors_json follows kColorKeys. "accent-hover" in the middle shows that keys
  // and values are not shifted against each other.
  auto colors = boost::json::parse(text(*d, "SELECT colors FROM themes WHERE id = 'theme_midnight'")).as_object();
  EXPECT_EQ(colors.size(), 21u);
  EXPECT_EQ(colors.begin()->key(), "primary");
  EXPECT_EQ(colors["accent-hover"].as_string(), "#1a5fc4");
  EXPECT_EQ((colors.end() - 1)->key(), "scrollbar-hover");

  EXPECT_EQ(count(*d,
                  "SELECT COUNT(*) FROM custom_fonts WHERE type = 'builtin' AND author_id = '' AND file_paths = '[]' "
                  "AND ((id = 'font_system' AND name = 'System Default' AND family = 'system-default' AND category = "
                  "'sans-serif') OR (id = 'font_jetbrains' AND name = 'JetBrains Mono' AND family = 'JetBrainsMono "
                  "NF' AND category = 'monospace'))"),
            2);
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM custom_fonts"), 2);

  EXPECT_EQ(count(*d,
                  "SELECT COUNT(*) FROM sticker_packs WHERE id = 'system_builtin_stickers' AND name = 'Built-in' AND "
                  "icon_url = '' AND visibility = 'public' AND position = 0 AND is_active = 1 AND created_by = "
                  "'system'"),
            1);
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM sticker_packs"), 1);
  // substr counts from 1 and "builtin_" has 8 characters, so position 9 starts the bare name:
  // 'builtin_happy' gives '/stickers/builtin/happy.png'. One expression thus checks all nine paths
  // against their ids.
  EXPECT_EQ(count(*d,
                  "SELECT COUNT(*) FROM stickers WHERE pack_id = 'system_builtin_stickers' AND thumbnail_url = "
                  "file_url AND is_active = 1 AND width = 0 AND height = 0 AND size_bytes = 0 AND file_url = "
                  "'/stickers/builtin/' || substr(id, 9) || '.png'"),
            9);
  EXPECT_EQ(text(*d, "SELECT group_concat(name, ',') FROM (SELECT name FROM stickers ORDER BY position)"),
            "Happy,Sad,Heart,Thumbs Up,Laughing,Sleeping,Shocked,Wave,Thinking");
  EXPECT_EQ(text(*d, "SELECT group_concat(position, ',') FROM (SELECT position FROM stickers ORDER BY position)"),
            "0,1,2,3,4,5,6,7,8");

  for (const auto& [k, v] : kDefaultSettings) EXPECT_EQ(setting(*d, k), v) << k;

  auto words = setting(*d, "banned_words");
  // Counts UTF-8 bytes, where each Chinese character takes 3. The twelve entries have 22 fixed
  // bytes each (264), the match values add 90 and the words 72, and 11 commas and 2 brackets bring
  // it to 439.
  EXPECT_EQ(words.size(), 439u);
  auto list = boost::json::parse(words).as_array();
  ASSERT_EQ(list.size(), 12u);
  std::string kinds;
  for (const auto& e : list) {
    const auto& o = e.as_object();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.begin()->key(), "word");
    // One letter per entry, so the string below shows at a glance that only the fifth and eleventh
    // words use "exact".
    kinds += o.at("match").as_string() == "exact" ? 'E' : 'c';
  }
  EXPECT_EQ(kinds, "ccccEcccccEc");

  auto salt = setting(*d, "forum_post_count_hash_salt");
  // 36 characters of UUID and 15 of suffix. The UUID differs for each database, so only the length
  // and the suffix can be compared.
  EXPECT_EQ(salt.size(), 51u);
  EXPECT_EQ(salt.substr(36), db::kForumSaltSuffix);
  EXPECT_EQ(db::kForumSaltSuffix.size(), 15u);
}

// The grant's id and the forum salt are random, so finding them unchanged shows that the second
// start recognised the stored rows and did not make new ones.
TEST(Seeds, SecondStartChangesNoRow) {
  auto path = db::testing::fresh_db_path("seeds");
  std::map<std::string, std::vector<std::string>> first;
  {
    // The inner scope closes the first handle before the same file is started again; the restart
    // tests below do the same.
    auto d = start(path);
    ASSERT_TRUE(d);
    for (const auto& t : kSeedTables) first[t] = dump(*d, t);
    // db_integrity_status is the one settings key kept out of the comparison, here and after the
    // second start.
    first["server_settings"] = dump(*d, "server_settings", "WHERE `key` <> 'db_integrity_status'");
  }
  auto d = start(path);
  ASSERT_TRUE(d);
  for (const auto& t : kSeedTables) EXPECT_EQ(dump(*d, t), first[t]) << t;
  EXPECT_EQ(dump(*d, "server_settings", "WHERE `key` <> 'db_integrity_status'"), first["server_settings"]);
}

TEST(Seeds, OperatorChangesStayAndDeletedSeedsComeBack) {
  auto path = db::testing::fresh_db_path("seeds");
  std::string old_grant_id;
  {
    auto d = start(path);
    ASSERT_TRUE(d);
    // Kept to show later that the deleted grant is created anew and not restored with its old id.
    old_grant_id = text(*d, "SELECT id FROM permission_grants");
    // Mixes edits, which must survive, with deletions, which must be undone. The word list is
    // deleted along with one companion while another companion is changed, so both outcomes for
    // companions show up in a single restart.
    ASSERT_TRUE(d->exec_script(R"sql(
UPDATE server_settings SET value = '4096' WHERE `key` = 'max_sticker_size_kb';
UPDATE server_settings SET value = 'theme_light' WHERE `key` = 'global_theme_id';
UPDATE themes SET name = 'My Dark' WHERE id = 'theme_dark';
DELETE FROM server_settings WHERE `key` IN ('max_sound_size_kb', 'banned_words', 'banned_words_action',
  'forum_rate_limit_max_per_user_daily_ceiling', 'personal_themes_enabled');
UPDATE server_settings SET value = 'true' WHERE `key` = 'banned_words_enabled';
DELETE FROM stickers WHERE id = 'builtin_wave';
DELETE FROM sticker_packs WHERE id = 'system_builtin_stickers';
UPDATE stickers SET name = 'Grin' WHERE id = 'builtin_happy';
DELETE FROM badges WHERE id = 'system_bot';
DELETE FROM user_groups WHERE id = 'system_admins';
DELETE FROM themes WHERE id = 'theme_oled';
DELETE FROM custom_fonts WHERE id = 'font_jetbrains';
DELETE FROM permission_grants;
)sql"));
  }
  auto d = start(path);
  ASSERT_TRUE(d);
  EXPECT_EQ(setting(*d, "max_sticker_size_kb"), "4096");
  EXPECT_EQ(setting(*d, "global_theme_id"), "theme_light");
  EXPECT_EQ(text(*d, "SELECT name FROM themes WHERE id = 'theme_dark'"), "My Dark");
  EXPECT_EQ(setting(*d, "max_sound_size_kb"), "1024");
  EXPECT_EQ(setting(*d, "forum_rate_limit_max_per_user_daily_ceiling"), "100");
  EXPECT_EQ(setting(*d, "personal_themes_enabled"), "true");
  // The list comes back; companions that existed keep their values, and one
  // deleted together with the list comes back with it.
  EXPECT_EQ(setting(*d, "banned_words").size(), 439u);
  EXPECT_EQ(setting(*d, "banned_words_enabled"), "true");
  EXPECT_EQ(setting(*d, "banned_words_action"), "replace");
  // The position is part of the check: the sticker must return to its old place and not to the end
  // of the list.
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM stickers WHERE id = 'builtin_wave' AND position = 7"), 1);
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM stickers"), 9);
  // The pack was deleted too, so the kept name also shows that its stickers were not removed and
  // seeded again with it; in that case the name would be "Happy".
  EXPECT_EQ(text(*d, "SELECT name FROM stickers WHERE id = 'builtin_happy'"), "Grin");
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM sticker_packs WHERE id = 'system_builtin_stickers' AND name = 'Built-in'"),
            1);
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM badges"), 3);
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM user_groups"), 2);
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM themes"), 4);
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM custom_fonts"), 2);
  EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM permission_grants WHERE created_by = 'system'"), 1);
  // Exactly one grant exists at this point, so the query can do without a filter. The id differs
  // because seed_system_permission_grants draws a new UUID for each insert.
  EXPECT_NE(text(*d, "SELECT id FROM permission_grants"), old_grant_id);
}

// The counterpart of the test above: here the list itself stays, so seed_banned_words returns
// before it gets to the missing companion.
TEST(Seeds, CompanionKeysComeBackOnlyWithTheList) {
  auto path = db::testing::fresh_db_path("seeds");
  {
    auto d = start(path);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->exec("DELETE FROM server_settings WHERE `key` = 'banned_words_replacement'"));
  }
  auto d = start(path);
  ASSERT_TRUE(d);
  EXPECT_EQ(setting(*d, "banned_words_replacement"), "<none>");
}

TEST(Seeds, StickerThumbnailsAndIpBanSourcesAreMended) {
  auto path = db::testing::fresh_db_path("seeds");
  {
    auto d = start(path);
    ASSERT_TRUE(d);
    // s1 is the plain case. s2 lacks the underscore and would match if '_' were left as a
    // wildcard. s3 is in capitals and matches because LIKE ignores case for ASCII letters. s4 has
    // the suffix in the middle only. The bans cover an empty source, a NULL one and one that is
    // already set.
    ASSERT_TRUE(d->exec_script(R"sql(
INSERT INTO users (id, username, password_hash) VALUES ('u1', 'mine', 'h');
INSERT INTO sticker_packs (id, name, visibility, created_by) VALUES ('p1', 'mine', 'personal', 'u1');
INSERT INTO stickers (id, pack_id, name, file_url, thumbnail_url) VALUES
  ('s1', 'p1', 'a', '/uploads/personal_sticker_1.png', '/uploads/personal_sticker_1_thumb.jpg'),
  ('s2', 'p1', 'b', '/uploads/personal_sticker_2.png', '/uploads/personal_sticker_2thumb.jpg'),
  ('s3', 'p1', 'c', '/uploads/personal_sticker_3.png', '/uploads/personal_sticker_3_THUMB.JPG'),
  ('s4', 'p1', 'd', '/uploads/personal_sticker_4.png', '/uploads/personal_sticker_4_thumb.jpg.png');
INSERT INTO ip_bans (ip, banned_by, source) VALUES ('10.0.0.1', 'u1', ''), ('10.0.0.2', 'system', 'auto_rate_limit');
INSERT INTO ip_bans (ip, banned_by) VALUES ('10.0.0.3', 'u1');
UPDATE ip_bans SET source = NULL WHERE ip = '10.0.0.3';
)sql"));
  }
  auto d = start(path);
  ASSERT_TRUE(d);
  EXPECT_EQ(text(*d, "SELECT thumbnail_url FROM stickers WHERE id = 's1'"), "/uploads/personal_sticker_1.png");
  EXPECT_EQ(text(*d, "SELECT thumbnail_url FROM stickers WHERE id = 's2'"), "/uploads/personal_sticker_2thumb.jpg");
  EXPECT_EQ(text(*d, "SELECT thumbnail_url FROM stickers WHERE id = 's3'"), "/uploads/personal_sticker_3.png");
  EXPECT_EQ(text(*d, "SELECT thumbnail_url FROM stickers WHERE id = 's4'"),
            "/uploads/personal_sticker_4_thumb.jpg.png");
  // The empty and the NULL source both become 'manual', while the automatic ban keeps its own.
  EXPECT_EQ(text(*d, "SELECT group_concat(ip || '=' || source, ',') FROM (SELECT * FROM ip_bans ORDER BY ip)"),
            "10.0.0.1=manual,10.0.0.2=auto_rate_limit,10.0.0.3=manual");
}

// Uses three starts: the first builds the tables, the second runs the migration on prepared rows,
// and the third shows that it does not run again.
TEST(Seeds, FileQuotaPolicyMigrationRunsOnce) {
  auto path = db::testing::fresh_db_path("seeds");
  {
    // An older database: the tables exist but the migration has not run.
    auto d = start(path);
    ASSERT_TRUE(d);
    // Deleting the marker makes the migration due again. The user row gives the file an account,
    // since db/seed.h describes a refusal of files that hold channels but no account when no owner
    // is named. The channels differ in type, limit and existing policy; 't_none' has no limit, and
    // 'gone' has a limit but no channel.
    ASSERT_TRUE(d->exec_script(R"sql(
DELETE FROM server_settings WHERE `key` = 'migration_file_quota_policy_v1';
INSERT INTO users (id, username, password_hash, role) VALUES ('u-owner', 'owner', 'h', 'owner');
INSERT INTO channels (id, name, type) VALUES ('t_pos', 'a', 'text'), ('t_zero', 'b', 'text'),
  ('t_kept', 'c', 'text'), ('v_pos', 'd', 'voice'), ('f_pos', 'e', 'forum'), ('p_pos', 'f', 'page'),
  ('t_word', 'g', 'text'), ('t_lead', 'h', 'text'), ('t_none', 'i', 'text');
INSERT INTO channel_settings (channel_id, `key`, value) VALUES
  ('t_pos', 'size_limit_mb', '100'), ('t_zero', 'size_limit_mb', '0'),
  ('t_kept', 'size_limit_mb', '50'), ('t_kept', 'file_quota_policy', 'block'),
  ('v_pos', 'size_limit_mb', '0.5'), ('f_pos', 'size_limit_mb', '100'), ('p_pos', 'size_limit_mb', '100'),
  ('t_word', 'size_limit_mb', 'lots'), ('t_lead', 'size_limit_mb', '20MB'),
  ('gone', 'size_limit_mb', '100');
)sql"));
  }
  // Four of the cases end with a policy. 't_kept' keeps 'block' because of OR IGNORE, and 't_lead'
  // qualifies because '20MB' reads as 20. The forum and page channels are excluded by type despite
  // their limit of 100.
  std::vector<std::string> want = {"t_kept=block", "t_lead=evict_oldest", "t_pos=evict_oldest", "v_pos=evict_oldest"};
  auto policies = [](db::Db& d) {
    std::vector<std::string> out;
    (void)d.query("SELECT channel_id, value FROM channel_settings WHERE `key` = 'file_quota_policy' ORDER BY 1",
                  [&](const db::Row& r) { out.push_back(r.text(0) + "=" + r.text(1)); });
    return out;
  };
  {
    auto d = start(path);
    ASSERT_TRUE(d);
    EXPECT_EQ(policies(*d), want);
    EXPECT_EQ(setting(*d, "migration_file_quota_policy_v1"), "done");
    // A channel configured after the migration is never touched by it.
    ASSERT_TRUE(d->exec_script(R"sql(
INSERT INTO channels (id, name, type) VALUES ('later', 'l', 'text');
INSERT INTO channel_settings (channel_id, `key`, value) VALUES ('later', 'size_limit_mb', '10');
)sql"));
  }
  auto d = start(path);
  ASSERT_TRUE(d);
  // 'later' has a limit of 10 and would qualify, so its absence shows that the marker stopped the
  // third start from migrating again.
  EXPECT_EQ(policies(*d), want);
}

TEST(Seeds, FailuresThatStopTheStart) {
  // A database without its tables: the grant seed cannot read, and the quota
  // migration's transaction fails without leaving its marker.
  auto opened = db::Db::open(db::testing::fresh_db_path("seeds"));
  ASSERT_TRUE(opened);
  // The first star unwraps the result, the second the pointer it holds.
  auto& d = **opened;
  // The badge and group seeds fail first on this empty file, but they drop their errors. The grant
  // seed is the first step whose failure is returned.
  auto st = db::seed_database(d);
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the very start, so this tests the prefix; the text
  // after it comes from the database and is not fixed here.
  EXPECT_EQ(st.error().message.rfind("seed system permission grants: ", 0), 0u) << st.error().message;

  // With this table the marker can be read and found absent, so the migration gets as far as its
  // transaction and fails there on the channel tables. Without it the function would return at the
  // first read and the rollback would go untested.
  ASSERT_TRUE(d.exec_script("CREATE TABLE server_settings (`key` text PRIMARY KEY, value text, updated_at datetime)"));
  EXPECT_FALSE(db::migrate_file_quota_policy(d));
  EXPECT_EQ(setting(d, "migration_file_quota_policy_v1"), "<none>");
}
