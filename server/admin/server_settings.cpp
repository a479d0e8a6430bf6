/*
 * Validates, stores and announces a change to one server setting, and reads settings back filtered
 * and masked for the caller. UpdateServerSetting checks permission, per-key rules, length and file
 * ownership before save touches the store; the first refusal ends the change. checkFile hands save
 * a FileStep, which carries the old upload to remove once the new value is in. save seals secrets,
 * writes and broadcasts under g_write_mu, then leaves cleanup, audit and hooks to afterSave. For
 * keys that IsThemeSetting picks, a lock taken before the theme rules is held until the write is
 * done.
 */
#include "admin/server_settings.h"

#include <fmt/format.h>

#include <charconv>
#include <initializer_list>
#include <mutex>

#include "admin/upload_gate.h"
#include "common/canonical_values.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "db/channel_types.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "db/settings_cache.h"
#include "db/themes.h"
#include "db/uploads.h"
#include "http/redact.h"
#include "settings/registry.h"
#include "utils/file_cleanup.h"
#include "worker/channel_rules.h"

namespace qirova::admin {
namespace json = boost::json;
namespace {

// Saves and their announcements happen in one order, so the last event every
// client sees is the value stored last.
std::mutex g_write_mu;

// Stands in for the update time in the echo of a secret, and for an unchanged file value that has
// no stored row.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

Refusal bad(std::string_view message, json::object details = {}) {
  return Refusal{400, "BAD_REQUEST", std::string(message), std::move(details)};
}
Refusal badValue(std::string_view message, std::string_view key, std::string_view value) {
  return bad(message, json::object{{"key", key}, {"value", value}});
}
Refusal failed(const Actor& a, std::string_view message, const Error& e) {
  log::error("[settings] " + std::string(message),
             {{"req_id", json::value(a.request_id)}, {"error", json::value(e.message)}});
  Refusal r = refuse(500, "INTERNAL_ERROR", message);
  r.cause = e.message;
  return r;
}

struct Row {
  std::string value, updated_at;
};

// Two layers of result: the outer error means the query failed, an empty optional means the key
// has no row.
Result<std::optional<Row>> readRow(db::Querier& q, std::string_view key) {
  std::optional<Row> out;
  auto st = q.query("SELECT value, updated_at FROM server_settings WHERE \"key\" = ?",
                    [&](const db::Row& r) { out = Row{r.text(0), r.text(1)}; }, key);
  if (!st) return std::unexpected(st.error());
  return out;
}

std::string rfc3339(std::string_view stored) { return time::format_rfc3339(db::parse_time(stored)); }

// The whole text must be one decimal number within lo..hi, both ends included. With 10..200, "200"
// passes; "20x" fails because parsing stops before the x, and "+20" or " 20" fail because
// from_chars accepts neither a plus sign nor leading space.
bool decimalIn(std::string_view v, int64_t lo, int64_t hi) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return !v.empty() && ec == std::errc() && p == v.data() + v.size() && n >= lo && n <= hi;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

// Steps that need no lock: default channel, screen-share caps.
std::optional<Refusal> checkPlainRules(db::Db& db, const Actor& a, const std::string& key, const std::string& value) {
  if (key == "default_channel_id" && !value.empty()) {
    std::optional<std::pair<std::string, std::string>> ch;
    auto st = db.query("SELECT type, subtype FROM channels WHERE id = ?",
                       [&](const db::Row& r) { ch = std::pair{r.text(0), r.text(1)}; }, value);
    if (!st) return failed(a, "Failed to update setting", st.error());
    if (!ch) return bad("Channel not found");
    if (!db::can_channel_be_default(ch->first, ch->second))
      return Refusal{400, "INVALID_DEFAULT_CHANNEL", "This channel type cannot be set as the server default",
                     json::object{{"type", ch->first}, {"subtype", ch->second}}};
  }
  // An empty cap passes. An fps of "60" passes and "59" does not, while a bitrate may be any whole
  // number from 10 to 200.
  if (!value.empty()) {
    bool wrong = (key == "screen_share_max_fps" && !oneOf(value, {"24", "30", "60", "120"})) ||
                 (key == "screen_share_max_bitrate" && !decimalIn(value, 10, 200)) ||
                 (key == "screen_share_max_resolution" && !oneOf(value, {"720", "1080", "1440", "2160"}));
    if (wrong) return badValue("Invalid screen-share cap value", key, value);
  }
  return std::nullopt;
}

// Empty values get no exemption here: an empty global_theme_id is looked up like any other, and an
// empty number or flag is refused.
std::optional<Refusal> checkThemeRules(db::Db& db, const Actor& a, const std::string& key, const std::string& value) {
  if (key == "global_theme_id") {
    auto ok = db::isSharedTheme(db, value);
    if (!ok) return failed(a, "Failed to check the theme", ok.error());
    if (!*ok) return badValue("global_theme_id must be a built-in or server theme", key, value);
  } else if (key == "max_personal_themes" && !decimalIn(value, 1, 100)) {
    return badValue("max_personal_themes must be between 1 and 100", key, value);
  } else if (key == "personal_themes_enabled" && !oneOf(value, {"true", "false"})) {
    return badValue("personal_themes_enabled must be true or false", key, value);
  } else if (key == "max_theme_background_size_kb") {
    // Bytes to whole KiB, rounding down, so the accepted maximum cannot exceed the upload limit:
    // 10485760 bytes give a range of 64 to 10240, and 10486000 bytes still give 10240.
    const int64_t limit = worker::getMaxUploadSize(db) / 1024;
    if (!decimalIn(value, 64, limit))
      return badValue(fmt::format("max_theme_background_size_kb must be between 64 and {} (the server upload limit)", limit),
                      key, value);
  }
  return std::nullopt;
}

std::optional<Refusal> checkOptionRules(const std::string& key, const std::string& value) {
  if ((key == "ai_openrouter_reasoning" && !oneOf(value, {"low", "medium", "high", "default"})) ||
      (key == "ai_openrouter_data_collection" && !oneOf(value, {"allow", "deny"})))
    return badValue("Invalid OpenRouter option value", key, value);
  if (key == "ai_bash_mode" && !oneOf(value, {"whitelist", "blacklist"}))
    return badValue("Invalid bash mode (use whitelist or blacklist)", key, value);
  if (key == "ai_log_retention_days") {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The order matters: n holds the sent number once parsing has succeeded and used up the text,
    // so the retention rule is asked last. "30d" is refused before it gets there.
    if (value.empty() || ec != std::errc() || p != value.data() + value.size() || !db::valid_ai_log_retention_days(n))
      return badValue("Invalid AI log retention", key, value);
  }
  // A word outside the four would be taken for "open" by sign-up.
  if (key == "registration_mode" && !oneOf(value, {"open", "invite", "email", "closed"}))
    return badValue("Invalid registration mode", key, value);
  return std::nullopt;
}

// What checkFile learned. current is the row before the change, left empty for keys that hold no
// file; drops lists the upload that the new value replaces.
struct FileStep {
  bool unchanged = false;
  std::optional<Row> current;
  std::vector<utils::DroppedUpload> drops;
};

// The ownership gate of file-valued keys: the new file must be the caller's own
// unclaimed upload for the key's purpose (empty and unchanged values pass).
Outcome<FileStep> checkFile(db::Db& db, const Actor& a, const std::string& key, const std::string& value) {
  FileStep f;
  auto purposes = settings::FileSettingPurposes(key, false);
  if (purposes.empty()) return f;
  auto cur = readRow(db, key);
  if (!cur) {
    log::error("[settings] reading the current file setting failed",
               {{"req_id", json::value(a.request_id)}, {"key", json::value(key)}, {"error", json::value(cur.error().message)}});
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read setting"));
  }
  f.current = *cur;
  // A missing row counts as an empty old value, so sending "" for a file key that was never stored
  // ends as unchanged.
  const std::string old = *cur ? (*cur)->value : std::string();
  if (auto gate = RequireOwnedUpload(db, a, "value", value, old, a.user_id, purposes); !gate)
    return std::unexpected(gate.error());
  if (value == old) {
    f.unchanged = true;
    return f;
  }
  // The old file is noted here and removed in afterSave, so a failed write leaves it in place for
  // the row that still names it.
  if (!old.empty()) f.drops.push_back(utils::dropped(old, "", settings::FileSettingPurposes(key, true)));
  return f;
}

// Everything after a successful save reports its failures only in the log.
void afterSave(const SettingsDeps& deps, const Actor& a, const std::string& key, const std::string& value,
               const FileStep& file) {
  if (!file.drops.empty()) utils::remove_dropped_uploads(*deps.db, deps.upload_dir, nullptr, file.drops);
  // value is the plain text, not the sealed form, so a secret must be kept out of the audit row
  // here.
  audit(*deps.db, a, "update_setting", "setting", key,
        settings::IsSecretSetting(key) ? std::string("value: [REDACTED]") : "value: " + value);
  // Each hook is tested first because calling an empty std::function throws.
  if (deps.on_written) deps.on_written(key);
  if (key == "server_icon" && deps.on_icon_written) deps.on_icon_written(deps.upload_dir);
  if (key.starts_with("ai_") && deps.reload_ai) deps.reload_ai();
  if (key.starts_with("turn_") && deps.reload_turn) deps.reload_turn();
  // Both keys also start with "turn_", so reload_turn, if set, has already been called by this
  // point.
  if ((key == "turn_public_ip" || key == "turn_hostname") && deps.register_self_addrs) deps.register_self_addrs();
}

Outcome<SettingRow> save(const SettingsDeps& deps, const Actor& a, const std::string& key, const std::string& value,
                         const FileStep& file, std::optional<db::ThemeBackgroundLock>& theme_lock) {
  db::Db& db = *deps.db;
  std::string stored = value;
  const bool secret = settings::IsSecretSetting(key);
  if (secret) {
    // Without a box the save is refused with a 500, so a secret is not written in plain text.
    auto sealed = deps.box ? deps.box->seal(key, value) : Result<std::string>(fail("no secret box"));
    if (!sealed) return std::unexpected(failed(a, "Failed to update setting", sealed.error()));
    stored = std::move(*sealed);
  }
  std::string updated_at;
  {
    std::lock_guard lk(g_write_mu);
    if (auto st = db::put_server_setting(db, key, stored); !st)
      return std::unexpected(failed(a, "Failed to update setting", st.error()));
    // Read back for the time the store recorded. A failed or empty read falls back to the current
    // time instead of refusing, because the value is already stored.
    auto row = readRow(db, key);
    updated_at = row && *row ? rfc3339((*row)->updated_at) : time::format_rfc3339(time::now());
    settings::BroadcastServerSettingUpdate(key, value);
  }
  // Released before afterSave, so file removal, audit and hooks run without the theme lock.
  if (theme_lock) theme_lock->release();
  afterSave(deps, a, key, value, file);
  return SettingRow{key, secret ? settings::MaskSettingKey(value) : value, updated_at};
}

}  // namespace

json::object SettingRowJSON(const SettingRow& row) {
  return {{"key", row.key}, {"value", row.value}, {"updated_at", row.updated_at}};
}

// The permission is checked before IsWritableSetting, so a caller lacking it gets 403 whether or
// not the key is writable.
Outcome<SettingRow> UpdateServerSetting(const SettingsDeps& deps, const Actor& a, std::string key, std::string value) {
  db::Db& db = *deps.db;
  if (key.empty()) return std::unexpected(bad("Key and value are required"));
  const std::string_view need = settings::SettingKeyPermission(key);
  auto held = perm::Has(a.user_id, need);
  if (!held) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Permission check failed"));
  if (!*held)
    return std::unexpected(Refusal{403, "FORBIDDEN", "Missing permission: " + std::string(need),
                                   json::object{{"permission", need}}});
  if (!settings::IsWritableSetting(key)) return std::unexpected(bad("Unknown setting key"));
  if (auto r = checkPlainRules(db, a, key, value)) return std::unexpected(*r);
  // Declared at function level so the lock outlives the checks and reaches save, which releases it
  // after the write.
  std::optional<db::ThemeBackgroundLock> theme_lock;
  if (settings::IsThemeSetting(key)) theme_lock.emplace(db::lockThemeBackgrounds());
  if (auto r = checkThemeRules(db, a, key, value)) return std::unexpected(*r);
  if (auto r = checkOptionRules(key, value)) return std::unexpected(*r);
  // The masked echo of a secret (or nothing) leaves the stored secret alone.
  if (settings::IsSecretSetting(key) && (value.empty() || value.find("****") != std::string::npos))
    return SettingRow{key, value, std::string(kZeroTime)};
  // The canonical text replaces what was sent, so the length limit, the store, the broadcast and
  // the answer all use that form.
  if (key == "banned_words") {
    auto canon = cjson::CanonicalBannedWords(value);
    if (!canon) return std::unexpected(bad(canon.error().message, json::object{{"key", key}}));
    value = std::move(*canon);
  }
  // A max of 0 means no limit. size() counts bytes, so a two-byte UTF-8 letter uses two.
  if (size_t max = settings::SettingMaxLength(key); max && value.size() > max)
    return std::unexpected(bad("Value is too long"));
  auto file = checkFile(db, a, key, value);
  if (!file) return std::unexpected(file.error());
  // The answer ends here with no write, broadcast, audit row or hook.
  if (file->unchanged)
    return SettingRow{key, value, file->current ? rfc3339(file->current->updated_at) : std::string(kZeroTime)};
  return save(deps, a, key, value, *file, theme_lock);
}

// The cache path and the table path apply the same filter and masking. Keys the holder may not
// read are left out without a notice.
Outcome<json::object> ReadServerSettings(db::Db& db, const std::optional<perm::Resolved>& holder) {
  json::object out;
  auto shown = [&](std::string_view key) {
    return holder ? settings::CanReadSetting(*holder, key) : settings::IsAnonymousSetting(key);
  };
  // The cache is used if it belongs to this very Db object; otherwise the table is queried
  // directly.
  if (auto* cache = db::BoundSettingsCache(); cache && &cache->db() == &db) {
    auto snap = cache->snapshot();
    if (!snap) return std::unexpected(failed(Actor{}, "Failed to query settings", snap.error()));
    for (const auto& [key, e] : (*snap)->rows)
      if (shown(key)) out[key] = settings::MaskSettingKeyValue(key, e.value);
    return out;
  }
  auto st = db.query("SELECT \"key\", value FROM server_settings", [&](const db::Row& r) {
    std::string key = r.text(0);
    if (shown(key)) out[key] = settings::MaskSettingKeyValue(key, r.text_view(1));
  });
  if (!st) return std::unexpected(failed(Actor{}, "Failed to query settings", st.error()));
  return out;
}

}  // namespace qirova::admin
