// Seeds write absent rows and keys only: a row that exists is never compared or
// corrected, so every default here can be changed by an administrator and stays
// changed; a seeded row that was deleted comes back at the next start.
#include "db/seed.h"

#include <fmt/format.h>

#include <array>
#include <span>
#include <utility>

#include "common/crypto.h"
#include "common/log.h"
#include "db/schema_accounts.h"
#include "db/schema_media.h"
#include "db/themes.h"

namespace qirova::db {
namespace {

using KeyValue = std::pair<std::string_view, std::string_view>;

// ---- record and key seeds -------------------------------------------------

// Inserts the record unless a row with its id can be read; failures are ignored.
template <Record R>
void seed_record(Db& db, const R& rec) {
  // The result has two layers: the outer one is false when the read itself failed, the inner one
  // when the read worked but found no row. Both cases go on to the insert, so a failed read costs
  // at most one insert whose outcome is dropped.
  auto found = find<R>(db, rec.id);
  if (found && *found) return;
  (void)insert(db, rec);
}

// Inserts the key with its default unless it can be read. Returns the insert's
// failure, if one was attempted and failed.
Status seed_key(Db& db, std::string_view key, std::string_view value) {
  // A read error is handled like a missing key, so the caller sees the Status of the insert and
  // not that of the read.
  auto found = get_server_setting(db, key);
  if (found && *found) return {};
  return insert(db, ServerSetting{std::string(key), std::string(value), {}});
}

// Each Status is dropped inside the loop, so one key that can't be written does not keep the later
// ones from being tried. A caller that wants to report failures loops over seed_key itself, as
// seed_theme_settings does.
void seed_keys(Db& db, std::span<const KeyValue> keys) {
  for (auto [k, v] : keys) (void)seed_key(db, k, v);
}

// ---- system badges, groups and the administrators' grant -------------------

void seed_system_badges(Db& db) {
  struct Row {
    const char* id;
    const char* name;
    const char* color;
    int64_t position;
  };
  static constexpr Row kBadges[] = {
      {"system_owner", "Owner", "#f0b132", 0},
      {"system_admin", "Admin", "#5865f2", 1},
      {"system_bot", "BOT", "#5865f2", 2},
  };
  // A new Badge is built on each pass, so fields not set here, such as the icon and the creator,
  // keep the defaults of the type.
  for (const auto& b : kBadges) {
    Badge rec;
    rec.id = b.id;
    rec.name = b.name;
    rec.color = b.color;
    rec.text_color = "#ffffff";
    rec.show_frame = 1;
    rec.show_name = 1;
    rec.type = "system";
    rec.position = b.position;
    rec.is_active = 1;
    seed_record(db, rec);
  }
}

// Membership of these groups is computed from roles; no member rows are written.
void seed_system_user_groups(Db& db) {
  struct Row {
    const char* id;
    const char* name;
    const char* color;
    // Holds the id of a row written by seed_system_badges, which is why seed_database runs that
    // seed first. Badge ids are singular ("system_admin") and group ids plural ("system_admins");
    // the administrators' grant refers to the plural one.
    const char* badge;
  };
  static constexpr Row kGroups[] = {
      {"system_owners", "Owners", "#f0b132", "system_owner"},
      {"system_admins", "Admins", "#5865f2", "system_admin"},
  };
  for (const auto& g : kGroups) {
    UserGroup rec;
    rec.id = g.id;
    rec.name = g.name;
    rec.type = "system";
    rec.color = g.color;
    rec.badge_id = g.badge;
    seed_record(db, rec);
  }
}

// ---- banned words -----------------------------------------------------------

// Twelve entries: five English obscenities, three English slurs, four Traditional
// Chinese insults and curses. Short words that also occur inside harmless words
// use "exact" matching.
constexpr std::string_view kDefaultBannedWords =
    R"([{"word":"fuck","match":"contains"},{"word":"shit","match":"contains"},)"
    R"({"word":"bitch","match":"contains"},{"word":"cunt","match":"contains"},)"
    R"({"word":"dick","match":"exact"},{"word":"nigger","match":"contains"},)"
    R"({"word":"faggot","match":"contains"},{"word":"retard","match":"contains"},)"
    R"({"word":"幹你娘","match":"contains"},{"word":"操你媽","match":"contains"},)"
    R"({"word":"白癡","match":"exact"},{"word":"王八蛋","match":"contains"}])";

// The list key decides for the whole group. With the list present nothing is written, even if a
// companion key is missing; with the list absent all four inserts are tried.
void seed_banned_words(Db& db) {
  auto found = get_server_setting(db, "banned_words");
  if (found && *found) return;
  // Only the list itself is tested: a companion key that exists keeps its value.
  static constexpr KeyValue kKeys[] = {
      {"banned_words", kDefaultBannedWords},
      {"banned_words_enabled", "false"},
      {"banned_words_action", "replace"},
      {"banned_words_replacement", "***"},
  };
  // Inserts without reading each key first: the insert of a companion that already exists fails,
  // the failure is dropped and the stored value stays.
  for (auto [k, v] : kKeys) (void)insert(db, ServerSetting{std::string(k), std::string(v), {}});
  log::info("Seeded default banned words");
}

// ---- built-in themes and fonts ------------------------------------------------

constexpr std::array<std::string_view, 21> kColorKeys = {
    "primary", "secondary",      "tertiary",  "input",           "hover",   "active",        "foreground",
    "muted",   "link",           "accent",    "accent-hover",    "on-accent", "danger",      "danger-hover",
    "success", "success-hover",  "warning",   "outline",         "outline-strong", "scrollbar", "scrollbar-hover"};

// A colour is tied to its key by position alone: colors[9] is "accent" and colors[10] is
// "accent-hover". A new key therefore needs a new entry at the same place in each theme and a
// larger size in both arrays. A theme with too few entries still compiles and ends in null
// pointers, which colors_json can't format.
struct BuiltinTheme {
  const char* id;
  const char* name;
  std::array<const char*, 21> colors;  // in kColorKeys order
};

// Changing a colour here reaches only databases where the theme's row is absent. "theme_dark" is
// also the default of global_theme_id, so that id has to stay the same in both places.
constexpr BuiltinTheme kBuiltinThemes[] = {
    {"theme_dark", "Dark",
     {"#1e1f22", "#2b2d31", "#313338", "#383a40", "#35373c", "#43444b", "#dcddde", "#949ba4", "#00aff4", "#5865f2",
      "#4752c4", "#ffffff", "#ed4245", "#c93b3e", "#23a55a", "#1e8e4e", "#f0b232", "#3f4147", "#4e5058", "#1e1f22",
      "#35373c"}},
    {"theme_light", "Light",
     {"#ffffff", "#f2f3f5", "#e3e5e8", "#e3e5e8", "#ebedef", "#d4d7dc", "#2e3338", "#6d6f78", "#0068e0", "#5865f2",
      "#4752c4", "#ffffff", "#da373c", "#c93b3e", "#23a55a", "#1e8e4e", "#d9a02b", "#e3e5e8", "#c4c9ce", "#d4d7dc",
      "#b5bac1"}},
    {"theme_oled", "OLED Black",
     {"#000000", "#0a0a0a", "#111111", "#1a1a1a", "#151515", "#222222", "#dcddde", "#949ba4", "#00aff4", "#5865f2",
      "#4752c4", "#ffffff", "#ed4245", "#c93b3e", "#23a55a", "#1e8e4e", "#f0b232", "#1a1a1a", "#2a2a2a", "#0a0a0a",
      "#1a1a1a"}},
    {"theme_midnight", "Midnight Blue",
     {"#0d1117", "#161b22", "#1c2128", "#21262d", "#1c2128", "#282e36", "#c9d1d9", "#8b949e", "#58a6ff", "#1f6feb",
      "#1a5fc4", "#ffffff", "#f85149", "#da3633", "#3fb950", "#2ea043", "#d29922", "#21262d", "#30363d", "#161b22",
      "#21262d"}},
};

// The values are the family names, not the ids, of the two rows in seed_builtin_fonts:
// "system-default" belongs to font_system and "JetBrainsMono NF" to font_jetbrains. Change them
// together.
constexpr std::string_view kBuiltinThemeFonts = R"({"body":"system-default","mono":"JetBrainsMono NF"})";

// Compact JSON object, keys in kColorKeys order (colour values need no escaping).
std::string colors_json(const std::array<const char*, 21>& colors) {
  // The outer braces are added by hand because fmt would read them as the start and end of a
  // placeholder.
  std::string out = "{";
  for (size_t i = 0; i < kColorKeys.size(); ++i) {
    // The comma goes before every entry but the first, so 21 entries get 20 commas and none
    // trails, which JSON would not accept.
    if (i) out += ',';
    out += fmt::format(R"("{}":"{}")", kColorKeys[i], colors[i]);
  }
  out += '}';
  return out;
}

// Writes the theme rows before the setting that refers to one of them. A global_theme_id that was
// changed, say to "theme_light", is found by seed_key and left alone.
void seed_builtin_themes(Db& db) {
  for (const auto& t : kBuiltinThemes) {
    Theme rec;
    rec.id = t.id;
    rec.name = t.name;
    rec.type = "builtin";
    rec.colors = colors_json(t.colors);
    rec.fonts = std::string(kBuiltinThemeFonts);
    seed_record(db, rec);
  }
  (void)seed_key(db, "global_theme_id", "theme_dark");
  log::info("Seeded built-in themes");
}

// Both rows carry an empty JSON array as file_paths, so they name a font family without listing
// any font file.
void seed_builtin_fonts(Db& db) {
  struct Row {
    const char* id;
    const char* name;
    const char* family;
    const char* category;
  };
  static constexpr Row kFonts[] = {
      {"font_system", "System Default", "system-default", "sans-serif"},
      {"font_jetbrains", "JetBrains Mono", "JetBrainsMono NF", "monospace"},
  };
  for (const auto& f : kFonts) {
    CustomFont rec;
    rec.id = f.id;
    rec.name = f.name;
    rec.family = f.family;
    rec.type = "builtin";
    rec.category = f.category;
    rec.file_paths = "[]";
    seed_record(db, rec);
  }
  log::info("Seeded built-in fonts");
}

void seed_theme_settings(Db& db) {
  static constexpr KeyValue kKeys[] = {
      {"personal_themes_enabled", "true"},
      {"max_personal_themes", "10"},
      {"max_theme_background_size_kb", "5120"},
  };
  for (auto [k, v] : kKeys) {
    // A key that already exists gives a success, so only a failed insert is logged, and the loop
    // then goes on with the next key.
    if (auto st = seed_key(db, k, v); !st) log::info(fmt::format("[themes] seeding {} failed: {}", k, st.error().message));
  }
}

// ---- stickers, sounds ------------------------------------------------------------

void seed_sticker_settings(Db& db) {
  static constexpr KeyValue kKeys[] = {
      {"max_sticker_size_kb", "2048"},      {"max_sticker_pack_icon_size_kb", "512"},
      {"personal_sticker_quota_mb", "50"},  {"max_stickers_per_message", "10"},
      {"max_stickers_per_pack", "500"},
  };
  seed_keys(db, kKeys);
}

// Used both as the id of the pack and as pack_id of each sticker below, which is what ties them
// together.
constexpr std::string_view kBuiltinPackId = "system_builtin_stickers";

// The pack and its stickers are tested separately. A deleted sticker comes back while its pack
// exists, and a deleted pack comes back without touching stickers that are still there.
void seed_builtin_stickers(Db& db) {
  auto pack = find<StickerPack>(db, kBuiltinPackId);
  if (!pack || !*pack) {
    StickerPack rec;
    rec.id = std::string(kBuiltinPackId);
    rec.name = "Built-in";
    rec.visibility = "public";
    rec.position = 0;
    rec.is_active = 1;
    rec.created_by = "system";
    (void)insert(db, rec);
    log::info("Seeded built-in sticker pack");
  }

  struct Row {
    const char* id;
    const char* name;
    const char* file_url;
  };
  static constexpr Row kStickers[] = {
      {"builtin_happy", "Happy", "/stickers/builtin/happy.png"},
      {"builtin_sad", "Sad", "/stickers/builtin/sad.png"},
      {"builtin_heart", "Heart", "/stickers/builtin/heart.png"},
      {"builtin_thumbsup", "Thumbs Up", "/stickers/builtin/thumbsup.png"},
      {"builtin_laughing", "Laughing", "/stickers/builtin/laughing.png"},
      {"builtin_sleeping", "Sleeping", "/stickers/builtin/sleeping.png"},
      {"builtin_shocked", "Shocked", "/stickers/builtin/shocked.png"},
      {"builtin_wave", "Wave", "/stickers/builtin/wave.png"},
      {"builtin_thinking", "Thinking", "/stickers/builtin/thinking.png"},
  };
  // Counts every table row, including stickers that already exist, so a sticker that returns gets
  // its old place: "builtin_wave" is the eighth entry and gets 7 again. Add new stickers at the
  // end; one put in the middle would take a position that existing databases already use for
  // another.
  int64_t position = 0;
  for (const auto& s : kStickers) {
    Sticker rec;
    rec.id = s.id;
    rec.pack_id = std::string(kBuiltinPackId);
    rec.name = s.name;
    rec.file_url = s.file_url;
    rec.thumbnail_url = s.file_url;
    rec.position = position++;
    rec.is_active = 1;
    seed_record(db, rec);
  }

  // Older versions pointed thumbnails at generated "_thumb.jpg" files; stickers
  // are shown from their own file now. The underscore is escaped so it matches itself.
  (void)db.exec(R"(UPDATE stickers SET thumbnail_url = file_url WHERE thumbnail_url LIKE '%\_thumb.jpg' ESCAPE '\')");
}

void seed_sound_settings(Db& db) {
  static constexpr KeyValue kKeys[] = {
      {"max_sound_size_kb", "1024"},       {"max_sound_duration_ms", "5000"}, {"max_sound_pack_icon_size_kb", "512"},
      {"personal_sound_quota_mb", "30"},   {"max_sounds_per_pack", "200"},    {"sound_max_overlap", "3"},
      {"sound_cooldown_ms", "2000"},       {"sound_min_interval_ms", "200"},  {"rate_limit_sounds_per_minute", "20"},
  };
  seed_keys(db, kKeys);
}

// Runs at every start and changes nothing once all rows have a source. NULL needs its own test
// because in SQL source = '' is not true for it. Other values, such as 'auto_rate_limit', are
// kept.
void migrate_ip_bans(Db& db) {
  (void)db.exec("UPDATE ip_bans SET source = 'manual' WHERE source IS NULL OR source = ''");
}

}  // namespace

Status seed_system_permission_grants(Db& db) {
  // Looks the grant up by its meaning, since its id is random. The empty scope_id must equal what
  // the insert below stores by leaving that field at its default; otherwise each start would miss
  // the row and add another.
  auto found = select_one<PermissionGrant>(
      db, "WHERE permission = ? AND subject_type = ? AND subject_id = ? AND scope_type = ? AND scope_id = ? LIMIT 1",
      "administrator", "user_group", "system_admins", "server", "");
  // Unlike seed_record, a failed read ends here. A new UUID would not collide with the id of an
  // existing grant, so the id could not stop a duplicate.
  if (!found) return fail(found.error());
  if (*found) return {};
  PermissionGrant g;
  g.id = crypto::uuid_v4();
  g.permission = "administrator";
  g.subject_type = "user_group";
  g.subject_id = "system_admins";
  g.scope_type = "server";
  g.created_by = "system";
  return insert(db, g);
}

// The order follows the references: badges before the groups that name them, groups before the
// grant to one of them, and built-in themes before the theme ownership migration. A failure in
// either checked step returns at once and skips the seeds after it.
Status seed_database(Db& db) {
  seed_system_badges(db);
  seed_system_user_groups(db);
  if (auto st = seed_system_permission_grants(db); !st)
    return fail(st.error().wrap("seed system permission grants"));
  seed_banned_words(db);
  seed_builtin_themes(db);
  seed_builtin_fonts(db);
  seed_theme_settings(db);
  if (auto st = run_theme_ownership_migration(db); !st) return st;
  seed_sticker_settings(db);
  seed_builtin_stickers(db);
  seed_sound_settings(db);
  migrate_ip_bans(db);
  return {};
}

Status migrate_file_quota_policy(Db& db) {
  static constexpr std::string_view kMarker = "migration_file_quota_policy_v1";
  auto found = get_server_setting(db, kMarker);
  // Without knowing whether the marker exists the migration must not run, because it could give
  // the policy to channels set up after the first run.
  if (!found) return fail(found.error());
  if (*found) return {};
  // The new rows and the marker share one transaction, so a failed insert leaves no marker and the
  // next start tries again. A limit of '0.5' counts because the cast is to REAL, '20MB' reads as
  // 20, and '0' or 'lots' give 0 and are passed over. OR IGNORE keeps a policy the channel already
  // has.
  return db.transaction([](Tx& tx) -> Status {
    // CAST reads a text without a leading number as 0.
    auto r = tx.exec(
        "INSERT OR IGNORE INTO channel_settings (channel_id, `key`, value) "
        "SELECT c.id, 'file_quota_policy', 'evict_oldest' FROM channels c "
        "JOIN channel_settings s ON s.channel_id = c.id AND s.`key` = 'size_limit_mb' "
        "WHERE c.type IN ('text', 'voice') AND CAST(s.value AS REAL) > 0");
    if (!r) return fail(r.error());
    // Written even when no channel matched, so a fresh database is also marked as done.
    return insert(tx, ServerSetting{std::string(kMarker), "done", {}});
  });
}

void seed_forum_settings(Db& db) {
  static constexpr KeyValue kKeys[] = {
      {"forum_rate_limit_max_per_user_interval_sec_floor", "30"},
      {"forum_rate_limit_max_per_user_daily_ceiling", "100"},
      {"forum_rate_limit_max_per_channel_per_min_ceiling", "30"},
  };
  seed_keys(db, kKeys);
  // The salt can't be part of the table above because it is random. Once stored it is kept, so
  // later starts work with the same value.
  auto salt = get_server_setting(db, kForumSaltKey);
  if (salt && *salt) return;
  (void)insert(db, ServerSetting{std::string(kForumSaltKey), crypto::uuid_v4() + std::string(kForumSaltSuffix), {}});
}

}  // namespace qirova::db
