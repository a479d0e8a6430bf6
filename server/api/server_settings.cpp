#include "api/server_settings.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "hub/keys.h"
#include "api/canonical_json.h"
#include "audit/audit.h"
#include "auth/middleware.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "db/channel_types.h"
#include "db/themes.h"
#include "http/redact.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "settings/registry.h"
#include "utils/file_cleanup.h"
#include "utils/upload_gate.h"
#include "worker/channel_rules.h"

namespace qirova::api {
namespace json = boost::json;
namespace {

// Saves and their announcements happen in one order, so the last event every
// client sees is the value stored last.
std::mutex g_write_mu;

std::string zeroTime() { return "0001-01-01T00:00:00Z"; }

json::object rowJson(std::string_view key, std::string_view value, std::string_view updated_at) {
  return {{"key", key}, {"value", value}, {"updated_at", updated_at}};
}

struct Row {
  std::string value, updated_at;
};

Result<std::optional<Row>> readRow(db::Querier& q, std::string_view key) {
  std::optional<Row> out;
  auto st = q.query("SELECT value, updated_at FROM server_settings WHERE \"key\" = ?",
                    [&](const db::Row& r) { out = Row{r.text(0), r.text(1)}; }, key);
  if (!st) return std::unexpected(st.error());
  return out;
}

std::string rfc3339(std::string_view stored) {
  return time::format_rfc3339(db::parse_time(stored));
}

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

void badValue(http::Ctx& ctx, std::string_view message, std::string_view key, std::string_view value) {
  ctx.error(400, "BAD_REQUEST", message, json::object{{"key", key}, {"value", value}});
}

// ---- GET ----------------------------------------------------------------------

void getSettings(http::Ctx& ctx, db::Db& db) {
  ctx.res.headers.set("Cache-Control", "no-store");
  ctx.res.headers.add("Vary", "Authorization");
  std::optional<perm::Resolved> who;
  if (!ctx.user_id.empty()) {
    auto r = perm::Resolve(ctx.user_id);
    if (r) who = std::move(*r);
    else if (!perm::IsUnknownUser(r.error())) return ctx.error(500, "INTERNAL_ERROR", "Failed to resolve permissions");
  }
  json::object out;
  auto st = db.query("SELECT \"key\", value FROM server_settings ORDER BY \"key\"", [&](const db::Row& r) {
    std::string key = r.text(0);
    bool shown = who ? settings::CanReadSetting(*who, key) : settings::IsAnonymousSetting(key);
    if (shown) out[key] = settings::MaskSettingKeyValue(key, r.text_view(1));
  });
  if (!st) return ctx.error(500, "INTERNAL_ERROR", "Failed to query settings");
  ctx.json(200, json::object{{"settings", std::move(out)}});
}

// ---- PUT: the checks before the save, in order ---------------------------------

// Steps that need no lock: default channel, screen-share caps. False: answered.
bool checkPlainRules(http::Ctx& ctx, db::Db& db, const std::string& key, const std::string& value) {
  if (key == "default_channel_id" && !value.empty()) {
    std::optional<std::pair<std::string, std::string>> ch;
    auto st = db.query("SELECT type, subtype FROM channels WHERE id = ?",
                       [&](const db::Row& r) { ch = std::pair{r.text(0), r.text(1)}; }, value);
    if (!st) return ctx.error(500, "INTERNAL_ERROR", "Failed to update setting"), false;
    if (!ch) return ctx.error(400, "BAD_REQUEST", "Channel not found"), false;
    if (!db::can_channel_be_default(ch->first, ch->second))
      return ctx.error(400, "INVALID_DEFAULT_CHANNEL", "This channel type cannot be set as the server default",
                       json::object{{"type", ch->first}, {"subtype", ch->second}}),
             false;
  }
  if (!value.empty()) {
    bool bad = (key == "screen_share_max_fps" && !oneOf(value, {"24", "30", "60", "120"})) ||
               (key == "screen_share_max_bitrate" && !decimalIn(value, 10, 200)) ||
               (key == "screen_share_max_resolution" && !oneOf(value, {"720", "1080", "1440", "2160"}));
    if (bad) return badValue(ctx, "Invalid screen-share cap value", key, value), false;
  }
  return true;
}

bool checkThemeRules(http::Ctx& ctx, db::Db& db, const std::string& key, const std::string& value) {
  if (key == "global_theme_id") {
    auto ok = db::isSharedTheme(db, value);
    if (!ok) return ctx.error(500, "INTERNAL_ERROR", "Failed to check the theme"), false;
    if (!*ok) return badValue(ctx, "global_theme_id must be a built-in or server theme", key, value), false;
  } else if (key == "max_personal_themes" && !decimalIn(value, 1, 100)) {
    return badValue(ctx, "max_personal_themes must be between 1 and 100", key, value), false;
  } else if (key == "personal_themes_enabled" && !oneOf(value, {"true", "false"})) {
    return badValue(ctx, "personal_themes_enabled must be true or false", key, value), false;
  } else if (key == "max_theme_background_size_kb") {
    const int64_t limit = worker::getMaxUploadSize(db) / 1024;
    if (!decimalIn(value, 64, limit))
      return badValue(ctx, fmt::format("max_theme_background_size_kb must be between 64 and {} (the server upload limit)", limit),
                      key, value),
             false;
  }
  return true;
}

bool checkOptionRules(http::Ctx& ctx, const std::string& key, const std::string& value) {
  if ((key == "ai_openrouter_reasoning" && !oneOf(value, {"low", "medium", "high", "default"})) ||
      (key == "ai_openrouter_data_collection" && !oneOf(value, {"allow", "deny"})))
    return badValue(ctx, "Invalid OpenRouter option value", key, value), false;
  if (key == "ai_bash_mode" && !oneOf(value, {"whitelist", "blacklist"}))
    return badValue(ctx, "Invalid bash mode (use whitelist or blacklist)", key, value), false;
  if (key == "ai_log_retention_days") {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || p != value.data() + value.size() || !db::valid_ai_log_retention_days(n))
      return badValue(ctx, "Invalid AI log retention", key, value), false;
  }
  // A word outside the four would be taken for "open" by sign-up.
  if (key == "registration_mode" && !oneOf(value, {"open", "invite", "email", "closed"}))
    return badValue(ctx, "Invalid registration mode", key, value), false;
  return true;
}

struct FileStep {
  bool unchanged = false;
  std::optional<Row> current;
  std::vector<utils::DroppedUpload> drops;
};

// The ownership gate of file-valued keys. nullopt: answered.
std::optional<FileStep> checkFile(http::Ctx& ctx, db::Db& db, const std::string& key, const std::string& value) {
  FileStep f;
  auto purposes = settings::FileSettingPurposes(key, false);
  if (purposes.empty()) return f;
  auto cur = readRow(db, key);
  if (!cur) {
    http::LogWithReq(&ctx, log::Level::Error, "[settings] reading the current file setting failed",
                     log::Attr{"key", json::string(key)}, log::Attr{"error", json::string(cur.error().message)});
    ctx.error(500, "INTERNAL_ERROR", "Failed to read setting");
    return std::nullopt;
  }
  f.current = *cur;
  const std::string old = *cur ? (*cur)->value : std::string();
  if (!utils::require_owned_upload(ctx, db, "value", value, old, ctx.user_id, purposes)) return std::nullopt;
  if (value == old) {
    f.unchanged = true;
    return f;
  }
  if (!old.empty()) f.drops.push_back(utils::dropped(old, "", settings::FileSettingPurposes(key, true)));
  return f;
}

struct Body {
  std::string key, value;
};

std::optional<Body> readBody(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  Body b;
  for (auto [name, out] : {std::pair{"key", &b.key}, std::pair{"value", &b.value}}) {
    const json::value* m = o.if_contains(name);
    if (!m || m->is_null()) continue;
    if (!m->is_string()) return std::nullopt;
    *out = std::string(m->get_string());
  }
  if (b.key.empty()) return std::nullopt;
  return b;
}

// ---- PUT: save and what follows -------------------------------------------------

void saveAndAnswer(http::Ctx& ctx, const ServerSettingsDeps& deps, const Body& b, const FileStep& file,
                   std::optional<db::ThemeBackgroundLock>& theme_lock) {
  db::Db& db = *deps.db;
  std::string stored = b.value;
  const bool secret = settings::IsSecretSetting(b.key);
  if (secret) {
    auto sealed = deps.box->seal(b.key, b.value);
    if (!sealed) return ctx.error(500, "INTERNAL_ERROR", "Failed to update setting");
    stored = std::move(*sealed);
  }
  std::string updated_at;
  {
    std::lock_guard lk(g_write_mu);
    if (auto st = db::put_server_setting(db, b.key, stored); !st)
      return ctx.error(500, "INTERNAL_ERROR", "Failed to update setting");
    auto row = readRow(db, b.key);
    updated_at = row && *row ? rfc3339((*row)->updated_at) : time::format_rfc3339(time::now());
    settings::BroadcastServerSettingUpdate(b.key, b.value);
  }
  hub::OnSettingWritten(b.key);  // the directory card shows the server's name and registration mode
  if (theme_lock) theme_lock->release();
  if (!file.drops.empty()) utils::remove_dropped_uploads(db, deps.upload_dir, &ctx, file.drops);
  (void)audit::write_audit_log(db, ctx.user_id, "update_setting", "setting", b.key,
                               secret ? std::string("value: [REDACTED]") : "value: " + b.value, ctx.client_ip);
  ctx.json(200, json::object{{"setting", rowJson(b.key, secret ? settings::MaskSettingKey(b.value) : b.value,
                                                 updated_at)}});
}

void putSetting(http::Ctx& ctx, const ServerSettingsDeps& deps) {
  db::Db& db = *deps.db;
  auto b = readBody(ctx.req.body);
  if (!b) return ctx.error(400, "BAD_REQUEST", "Key and value are required");
  if (!perm::requirePerm(ctx, settings::SettingKeyPermission(b->key))) return;
  if (!settings::IsWritableSetting(b->key)) return ctx.error(400, "BAD_REQUEST", "Unknown setting key");
  if (!checkPlainRules(ctx, db, b->key, b->value)) return;
  std::optional<db::ThemeBackgroundLock> theme_lock;
  if (settings::IsThemeSetting(b->key)) theme_lock.emplace(db::lockThemeBackgrounds());
  if (!checkThemeRules(ctx, db, b->key, b->value) || !checkOptionRules(ctx, b->key, b->value)) return;
  // The masked echo of a secret (or nothing) leaves the stored secret alone.
  if (settings::IsSecretSetting(b->key) && (b->value.empty() || b->value.find("****") != std::string::npos))
    return ctx.json(200, json::object{{"setting", rowJson(b->key, b->value, zeroTime())}});
  if (b->key == "banned_words") {
    auto canon = CanonicalBannedWords(b->value);
    if (!canon) return ctx.error(400, "BAD_REQUEST", canon.error().message, json::object{{"key", b->key}});
    b->value = std::move(*canon);
  }
  if (size_t max = settings::SettingMaxLength(b->key); max && b->value.size() > max)
    return ctx.error(400, "BAD_REQUEST", "Value is too long");
  auto file = checkFile(ctx, db, b->key, b->value);
  if (!file) return;
  if (file->unchanged)
    return ctx.json(200, json::object{{"setting", rowJson(b->key, b->value,
                                                          file->current
                                                              ? rfc3339(file->current->updated_at)
                                                              : zeroTime())}});
  saveAndAnswer(ctx, deps, *b, *file, theme_lock);
}

}  // namespace

void register_server_settings_read_route(http::Group& pub, const ServerSettingsDeps& deps) {
  db::Db* db = deps.db;
  pub.get("/settings", auth::OptionalAuth(*db, deps.jwt_secret), [db](http::Ctx& ctx) { getSettings(ctx, *db); });
}

void register_server_settings_write_route(http::Group& signed_in, const ServerSettingsDeps& deps) {
  signed_in.put("/settings", [deps](http::Ctx& ctx) { putSetting(ctx, deps); });
}

}  // namespace qirova::api
