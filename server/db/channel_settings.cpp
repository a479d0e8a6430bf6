/*
 * Keeps the setting keys and their defaults in one constant array and answers key lookups through
 * a hash map built from it. The classifiers compare against key names of their own and do not
 * consult the array, so a new key that is not boolean must be added in both places. The two
 * readers run the same query and differ in what a missing row or a failed read gives the caller.
 */
#include "db/channel_settings.h"

#include <array>
#include <unordered_map>

namespace qirova::db {
namespace {

// Numbers and booleans are kept as text, the form in which the readers return them. The size is
// written out, so it must change with the list: a surplus entry does not compile, while a missing
// one would leave an empty key at the end.
constexpr std::array<ChannelSettingDefault, 39> kDefaults{{
    {"edit_enabled", "true"},
    {"delete_enabled", "true"},
    {"send_enabled", "true"},
    {"whip_enabled", "false"},
    {"whip_token", ""},
    {"whip_display_name", ""},
    {"pin_enabled", "false"},
    {"upload_enabled", "true"},
    {"max_file_size_mb", "0"},
    {"size_limit_mb", "0"},
    {"file_quota_policy", "reject"},
    {"retention_days", "0"},
    {"voice_bitrate", "128"},
    {"theme_mode", "follow_server"},
    {"theme_id", ""},
    {"monument_show_first_boot", "true"},
    {"monument_show_uptime", "true"},
    {"monument_show_users", "true"},
    {"monument_show_peak_online", "true"},
    {"monument_show_messages", "true"},
    {"monument_show_messages_today", "true"},
    {"monument_show_channels", "true"},
    {"monument_show_online_hours", "true"},
    {"monument_show_voice_hours", "true"},
    {"monument_show_screen_hours", "true"},
    {"monument_show_peak_voice", "true"},
    {"monument_show_peak_screen", "true"},
    {"monument_show_longest_voice", "true"},
    {"monument_show_voice_sessions", "true"},
    {"monument_show_calls", "true"},
    {"monument_show_dm_count", "true"},
    {"monument_show_reactions", "true"},
    {"monument_show_uploads", "true"},
    {"monument_show_ai_tools", "true"},
    {"monument_show_peak_daily_msg", "true"},
    {"monument_show_restarts", "true"},
    {"monument_show_badges", "true"},
    {"monument_show_stickers", "true"},
    {"monument_show_sounds", "true"},
}};

constexpr std::array<std::string_view, 2> kQuotaPolicies{"reject", "evict_oldest"};

// Built once, on the first call, and initialised safely even when threads race for it. The views
// in it point at string literals, so they stay valid for the whole run.
const std::unordered_map<std::string_view, std::string_view>& default_map() {
  static const auto m = [] {
    std::unordered_map<std::string_view, std::string_view> out;
    for (const auto& d : kDefaults) out.emplace(d.key, d.value);
    return out;
  }();
  return m;
}

}  // namespace

std::span<const ChannelSettingDefault> channelSettingDefaults() { return kDefaults; }

// On an unknown key `out` is left untouched, so callers must look at the result before using it.
bool channelSettingDefault(std::string_view key, std::string_view& out) {
  auto it = default_map().find(key);
  if (it == default_map().end()) return false;
  out = it->second;
  return true;
}

bool isChannelSettingKey(std::string_view key) { return default_map().contains(key); }

bool isChannelSettingFreeText(std::string_view key) {
  return key == "whip_token" || key == "whip_display_name" || key == "theme_mode" || key == "theme_id";
}

bool isChannelSettingNumeric(std::string_view key) {
  return key == "size_limit_mb" || key == "max_file_size_mb" || key == "retention_days" || key == "voice_bitrate";
}

// The returned span refers to a constant with static lifetime, so callers may keep it.
std::span<const std::string_view> channelSettingEnumValues(std::string_view key) {
  if (key == "file_quota_policy") return kQuotaPolicies;
  return {};
}

bool isChannelSettingEnum(std::string_view key) { return !channelSettingEnumValues(key).empty(); }

bool isChannelSettingBoolValue(std::string_view value) { return value == "true" || value == "false"; }

bool isChannelSettingSecret(std::string_view key) { return key == "whip_token"; }

std::string GetChannelSettingOrDefault(Querier& q, std::string_view channel_id, std::string_view key) {
  // The optional tells a stored empty text, which is returned as it is, from a missing row. The
  // key is not checked against the table first, so a row stored under an unlisted key is returned
  // too.
  std::optional<std::string> value;
  auto st = q.query("SELECT value FROM channel_settings WHERE channel_id = ? AND `key` = ? LIMIT 1",
                    [&](const Row& r) { value = r.text(0); }, channel_id, key);
  if (st && value) return *value;
  std::string_view def;
  if (channelSettingDefault(key, def)) return std::string(def);
  return {};
}

Result<std::string> txChannelSetting(Tx& tx, std::string_view channel_id, std::string_view key) {
  // Starts empty, so a missing row and a stored empty text look the same to the caller; one that
  // needs the default must ask channelSettingDefault itself.
  std::string value;
  auto st = tx.query("SELECT value FROM channel_settings WHERE channel_id = ? AND `key` = ? LIMIT 1",
                     [&](const Row& r) { value = r.text(0); }, channel_id, key);
  if (!st) return std::unexpected(st.error());
  return value;
}

}  // namespace qirova::db
