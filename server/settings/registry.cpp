/*
 * Answers questions about setting keys from constant tables searched linearly. kWritable and
 * kReadOnly pair a key with the permission that guards it, while the other lists add traits such
 * as public, secret or length-limited, and one key may be in several. CanReadSetting combines the
 * public list with both permission tables. BroadcastServerSettingUpdate masks a changed value
 * first, then sends it to everyone or asks CanReadSetting for each user. Nothing changes the
 * tables at run time, so lookups need no lock.
 */
#include "settings/registry.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "common/log.h"
#include "hooks/hooks.h"

namespace qirova::settings {
namespace {
using KeyPerm = std::pair<std::string_view, std::string_view>;

constexpr std::string_view kServer = "manage_server", kSecurity = "manage_security", kSystem = "manage_system",
                           kExpr = "manage_expressions", kAI = "manage_ai", kAdmin = "administrator";

// Being listed here is what makes a key writable, and the permission beside it guards reads as
// well. The ai_bash_ keys ask for administrator, so a holder of manage_ai alone cannot read them.
constexpr KeyPerm kWritable[] = {
    {"welcome_message", kServer}, {"server_name", kServer}, {"default_channel_id", kServer},
    {"server_icon", kServer}, {"login_banner", kServer}, {"login_message", kServer},
    {"max_upload_size_mb", kServer}, {"file_blacklist", kServer}, {"dm_retention_limit", kServer},
    {"dm_max_upload_size_mb", kServer}, {"dm_call_bitrate", kServer}, {"call_ringtone", kServer},
    {"calling_ringtone", kServer}, {"announcement", kServer}, {"sound_mute", kServer},
    {"sound_unmute", kServer}, {"sound_mic_mute", kServer}, {"sound_mic_unmute", kServer},
    {"sound_voice_join", kServer}, {"sound_voice_leave", kServer}, {"sound_screen_start", kServer},
    {"sound_screen_stop", kServer}, {"sound_inbox_notification", kServer}, {"sound_dm_message", kServer},
    {"screen_share_max_resolution", kServer}, {"screen_share_max_fps", kServer},
    {"screen_share_max_bitrate", kServer}, {"notification_retention_count", kServer},
    {"global_theme_id", kServer},
    {"registration_mode", kSecurity}, {"rate_limit_messages", kSecurity}, {"rate_limit_uploads", kSecurity},
    {"banned_words", kSecurity}, {"banned_words_enabled", kSecurity}, {"banned_words_action", kSecurity},
    {"banned_words_replacement", kSecurity}, {"password_change_verification", kSecurity},
    {"allow_prerelease", kSystem}, {"turn_port", kSystem}, {"turn_public_ip", kSystem},
    {"turn_hostname", kSystem},
    {"max_sticker_size_kb", kExpr}, {"max_sticker_pack_icon_size_kb", kExpr}, {"personal_sticker_quota_mb", kExpr},
    {"max_stickers_per_message", kExpr}, {"max_stickers_per_pack", kExpr}, {"max_sound_size_kb", kExpr},
    {"max_sound_duration_ms", kExpr}, {"max_sound_pack_icon_size_kb", kExpr}, {"personal_sound_quota_mb", kExpr},
    {"max_sounds_per_pack", kExpr}, {"sound_max_overlap", kExpr}, {"sound_cooldown_ms", kExpr},
    {"sound_min_interval_ms", kExpr}, {"rate_limit_sounds_per_minute", kExpr},
    {"personal_themes_enabled", kExpr}, {"max_personal_themes", kExpr}, {"max_theme_background_size_kb", kExpr},
    {"ai_enabled", kAI}, {"ai_provider", kAI}, {"ai_api_key", kAI}, {"ai_openai_key", kAI},
    {"ai_gemini_key", kAI}, {"ai_openrouter_key", kAI}, {"ai_openrouter_reasoning", kAI},
    {"ai_openrouter_data_collection", kAI}, {"ai_model", kAI}, {"ai_bot_username", kAI},
    {"ai_context_messages", kAI}, {"ai_max_tokens", kAI}, {"ai_system_prompt", kAI},
    {"ai_max_tokens_per_day", kAI}, {"ai_rate_limit", kAI}, {"ai_member_access", kAI},
    {"ai_log_retention_days", kAI},
    {"ai_bash_enabled", kAdmin}, {"ai_bash_mode", kAdmin}, {"ai_bash_allow_sudo", kAdmin},
    {"ai_bash_timeout", kAdmin}, {"ai_bash_whitelist", kAdmin},
};

// Readable with the permission beside them, but refused by IsWritableSetting. CanReadSetting
// searches this table after kWritable, so a key entered in both would take its permission from
// kWritable.
constexpr KeyPerm kReadOnly[] = {
    {"instance_id", kSystem}, {"telemetry_opt_in", kSystem}, {"turn_enabled", kSystem},
    {"turn_shared_secret", kSystem}, {"ai_disabled_tools", kAI}, {"email_provider", kSecurity},
    {"email_smtp_host", kSecurity}, {"email_smtp_port", kSecurity}, {"email_user", kSecurity},
    {"email_pass", kSecurity}, {"email_from", kSecurity}, {"email_from_name", kSecurity},
    {"email_base_url", kSecurity},
};

// These keys are read without a permission check and their updates go to everyone. A key of
// kSecret must stay out: masking would hide its value but still tell everyone whether one is set.
constexpr std::string_view kPublic[] = {
    "server_name", "server_icon", "login_message", "login_banner", "global_theme_id", "welcome_message",
    "announcement", "file_blacklist", "call_ringtone", "calling_ringtone", "sound_mute", "sound_unmute",
    "sound_mic_mute", "sound_mic_unmute", "sound_voice_join", "sound_voice_leave", "sound_screen_start",
    "sound_screen_stop", "sound_inbox_notification", "sound_dm_message", "screen_share_max_resolution",
    "screen_share_max_fps", "screen_share_max_bitrate", "max_sound_size_kb", "max_sound_duration_ms",
    "personal_themes_enabled", "max_personal_themes", "max_theme_background_size_kb",
};

// Drives both the masking here and the sealing at start-up, so a new credential key belongs here
// as well as in its permission table.
constexpr std::string_view kSecret[] = {"ai_api_key",        "ai_openai_key",      "ai_gemini_key",
                                        "ai_openrouter_key", "turn_shared_secret", "email_pass"};
// Each key here and in kTheme is also in kPublic.
constexpr std::string_view kAnonymous[] = {"server_name", "server_icon", "login_message", "login_banner",
                                           "global_theme_id"};
constexpr std::string_view kTheme[] = {"global_theme_id", "personal_themes_enabled", "max_personal_themes",
                                       "max_theme_background_size_kb"};
constexpr std::pair<std::string_view, size_t> kMaxLengths[] = {
    {"server_name", 32}, {"welcome_message", 200}, {"login_message", 200}};
constexpr std::string_view kSoundKeys[] = {
    "call_ringtone", "calling_ringtone", "sound_mute", "sound_unmute", "sound_mic_mute", "sound_mic_unmute",
    "sound_voice_join", "sound_voice_leave", "sound_screen_start", "sound_screen_stop",
    "sound_inbox_notification", "sound_dm_message"};

template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view key) {
  return std::find(std::begin(list), std::end(list), key) != std::end(list);
}

template <size_t N>
const std::string_view* permOf(const KeyPerm (&table)[N], std::string_view key) {
  // The reference matters: p names the element inside the static table, so the returned pointer
  // stays valid. Binding by copy would return the address of a local.
  for (const auto& [k, p] : table)
    if (k == key) return &p;
  return nullptr;
}

}  // namespace

std::string_view SettingKeyPermission(std::string_view key) {
  const std::string_view* p = permOf(kWritable, key);
  // A read-only key falls back too: email_pass gives manage_server, although reading it takes
  // manage_security. The result alone therefore does not show that a key may be written;
  // IsWritableSetting does.
  return p ? *p : kServer;
}
bool IsWritableSetting(std::string_view key) { return permOf(kWritable, key) != nullptr; }
bool IsPublicSetting(std::string_view key) { return listed(kPublic, key); }
bool IsSecretSetting(std::string_view key) { return listed(kSecret, key); }
std::span<const std::string_view> SecretSettingKeys() { return kSecret; }
bool IsAnonymousSetting(std::string_view key) { return listed(kAnonymous, key); }
bool IsThemeSetting(std::string_view key) { return listed(kTheme, key); }

size_t SettingMaxLength(std::string_view key) {
  for (const auto& [k, n] : kMaxLengths)
    if (k == key) return n;
  // A caller must take 0 as no limit, not as a limit of zero bytes.
  return 0;
}

// with_extra matters only for login_banner, which then also accepts the older purpose "banner";
// every other key gives the same answer either way.
std::vector<std::string> FileSettingPurposes(std::string_view key, bool with_extra) {
  if (key == "server_icon") return {"icon"};
  if (key == "login_banner") return with_extra ? std::vector<std::string>{"login_banner", "banner"}
                                               : std::vector<std::string>{"login_banner"};
  if (listed(kSoundKeys, key)) return {"sound"};
  return {};
}

bool CanReadSetting(const perm::Resolved& holder, std::string_view key) {
  if (IsPublicSetting(key)) return true;
  const std::string_view* p = permOf(kWritable, key);
  if (!p) p = permOf(kReadOnly, key);
  // A key in neither table leaves p null and is refused even to an owner. For example,
  // ai_disabled_tools is not public and not in kWritable, is found in kReadOnly with manage_ai,
  // and so is readable by a holder of manage_ai.
  return p && holder.Has(*p);  // Has: owner, administrator or the key itself
}

// An empty value stays empty, so a reader can tell an unset secret from a set one. The mask has a
// fixed length and gives away nothing about the value's own.
std::string MaskSettingKey(std::string_view value) { return value.empty() ? "" : std::string(kMasked); }

std::string MaskSettingKeyValue(std::string_view key, std::string_view value) {
  return IsSecretSetting(key) ? MaskSettingKey(value) : std::string(value);
}

void BroadcastServerSettingUpdate(std::string_view key, std::string_view value) {
  // Masked before either branch, so the plain text of a secret never reaches the hooks.
  boost::json::object payload{{"key", key}, {"value", MaskSettingKeyValue(key, value)}};
  if (IsPublicSetting(key)) return hooks::Broadcast("SERVER_SETTING_UPDATE", payload);
  // The callback owns copies of the key and the payload, so it does not depend on the caller's
  // string_view staying alive.
  std::string k(key);
  boost::json::value shared = std::move(payload);
  hooks::BroadcastEach([k, shared](const std::string& user_id) {
    hooks::EachFrame f;
    auto r = perm::Resolve(user_id);
    if (!r) {
      if (!perm::IsUnknownUser(r.error()))
        log::error("[settings] permission resolve failed for setting broadcast",
                   {{"key", boost::json::string(k)},
                    {"user_id", boost::json::string(user_id)},
                    {"error", boost::json::string(r.error().message)}});
      // Without resolved permissions the frame goes back unfilled, so a failed lookup withholds
      // the update. An unknown user is passed over without a log record.
      return f;
    }
    if (!CanReadSetting(*r, k)) return f;
    f.op = "SERVER_SETTING_UPDATE";
    f.payload = shared;
    f.send = true;
    // The payload does not depend on the user, so every filled frame carries the same share_key.
    f.share_key = "setting";
    return f;
  });
}

}  // namespace qirova::settings
