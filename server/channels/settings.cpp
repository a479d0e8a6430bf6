/*
 * Reads and writes the per-channel settings. A read lays the stored rows over the defaults, adds
 * the effective file limit and strips secrets for those who do not manage channels. A write first
 * checks the value by its key and brings it to its stored form, then applies the rules that depend
 * on other settings inside the write's transaction. Once committed, it stops a running ingest if
 * needed, audits a real change and pushes the setting to the viewers, with secret values left out
 * of both.
 */
#include "channels/settings.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <map>

#include "admin/service.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/row_lock.h"
#include "db/channel_settings.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "db/themes.h"
#include "hooks/hooks.h"
#include "channels/service_log.h"
#include "perm/access.h"
#include "perm/perm.h"
#include "worker/channel_rules.h"
#include "chat/channel_file_space.h"
#include "ws/visibility.h"

namespace qirova::channels {
namespace json = boost::json;

namespace {

constexpr double kMaxMB = 10000000;
constexpr int kMaxRetentionDays = 36500;
constexpr size_t kMaxDisplayName = 32;
constexpr size_t kMaxNumberText = 64;
// These codes mark refusals raised inside the transaction. The token and space codes reach the
// client as they are; the one for a deleted channel is turned into a plain 404.
constexpr std::string_view kTokenRequiredCode = "WHIP_TOKEN_REQUIRED";
constexpr std::string_view kSpaceConflictCode = "FILE_LIMIT_EXCEEDS_SPACE";
constexpr std::string_view kChannelGoneCode = "CHANNEL_GONE";
constexpr std::string_view kTokenRequiredMessage =
    "The WHIP token cannot be empty while WHIP streaming is enabled. Regenerate the token instead, or turn WHIP "
    "off first.";

bool digit(char c) { return c >= '0' && c <= '9'; }

// Checks the shape [+-]?(D+.?D*|.D+)([eE][+-]?D+)? by hand (no regex on user text).
bool number_shape(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && digit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "+" do not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return false;
  }
  // Anything left over, even a trailing space, makes the text no number.
  return i == n;
}

using admin::refuse;
using admin::Refusal;

// Checks (and where the key says, normalises) the value by its class; nothing when
// accepted.
std::optional<Refusal> check_value(db::Db& db, const std::string& key, std::string& value) {
  auto bad = [](std::string_view m) { return refuse(400, "BAD_REQUEST", m); };
  // The classes are tried from the special to the general. A key that none of the branches names
  // falls through to the last test and must hold a boolean.
  if (db::isChannelSettingNumeric(key)) {
    if (value.empty()) return bad("Value is required");
    auto x = parseSettingNumber(value);
    if (!x) return bad("Value must be a number");
    if (key == "voice_bitrate" && (*x < 8 || *x > 320)) return bad("Bitrate must be between 8 and 320 kbps");
    SpaceValue sv = validateSpaceValue(key, *x);
    if (!sv.code.empty()) return refuse(400, sv.code, sv.message);
    // Only the space and retention keys are rewritten. For other numeric keys the form is empty
    // and the text stays as typed, so a bitrate of "64.0" is stored like that.
    if (!sv.normalised.empty()) value = sv.normalised;
    return std::nullopt;
  }
  if (db::isChannelSettingEnum(key)) {
    for (auto allowed : db::channelSettingEnumValues(key))
      if (value == allowed) return std::nullopt;
    return bad("Unknown value for " + key);
  }
  if (key == "theme_mode") {
    if (value != "follow_server" && value != "custom") return bad("theme_mode must be follow_server or custom");
    return std::nullopt;
  }
  if (key == "theme_id") {
    // An empty id is accepted without a lookup, as no theme is named.
    if (value.empty()) return std::nullopt;
    auto shared = db::isSharedTheme(db, value);
    if (!shared) return refuse(500, "INTERNAL_ERROR", "Failed to check the theme");
    if (!*shared) return bad("theme_id must be a built-in or server theme");
    return std::nullopt;
  }
  if (key == "whip_display_name") {
    // Counts characters, not bytes, so 32 accented letters fit although they take more than 32
    // bytes.
    if (str::utf8_length(value) > kMaxDisplayName) return bad("WHIP display name must be 32 characters or fewer");
    return std::nullopt;
  }
  // Any text passes here. Whether an empty token is allowed depends on another setting, which
  // write_setting reads in its transaction.
  if (key == "whip_token") return std::nullopt;
  if (!db::isChannelSettingBoolValue(value)) return bad("Value must be true or false");
  return std::nullopt;
}

// Refusals raised inside the write's transaction.
Error tx_refusal(std::string_view code, std::string message) { return Error{std::string(code), std::move(message)}; }

Status put_row(db::Tx& tx, std::string_view channel_id, std::string_view key, std::string_view value) {
  auto r = tx.exec("INSERT OR REPLACE INTO channel_settings (channel_id, key, value) VALUES (?, ?, ?)", channel_id,
                   key, value);
  if (!r) return std::unexpected(r.error());
  return {};
}

// What the caller has to do once the write is committed; doing it inside the transaction would act
// on a change that may still roll back.
struct WriteOutcome {
  bool stop_ingest = false;
};

Result<WriteOutcome> write_setting(db::Db& db, const std::string& channel_id, const std::string& key,
                                   const std::string& value) {
  WriteOutcome out;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // A channel deleted meanwhile gets no settings rows.
    auto live = tx.scalar_int("SELECT EXISTS (SELECT 1 FROM channels WHERE id = ?)", channel_id);
    if (!live) return std::unexpected(live.error());
    if (live->value_or(0) == 0) return std::unexpected(tx_refusal(kChannelGoneCode, "channel deleted meanwhile"));
    // The two limits bound each other, so the other one is read in the same transaction as the
    // write; tested outside, two writes could each pass and together break the rule.
    if (key == "size_limit_mb" || key == "max_file_size_mb") {
      auto conflict = spaceLimitConflict(tx, channel_id, key, value);
      if (!conflict) return std::unexpected(conflict.error());
      if (!conflict->empty()) return std::unexpected(tx_refusal(kSpaceConflictCode, *conflict));
    }
    // Compared before the row is overwritten. The ingest stops when WHIP goes from "true" to
    // anything else, or when the token differs from the stored one; turning WHIP on or saving the
    // same token leaves it running.
    if (key == "whip_enabled" || key == "whip_token") {
      auto stored = db::txChannelSetting(tx, channel_id, key);
      if (!stored) return std::unexpected(stored.error());
      out.stop_ingest = key == "whip_enabled" ? (*stored == "true" && value != "true") : (*stored != value);
    }
    if (key == "whip_token" && value.empty()) {
      auto enabled = db::txChannelSetting(tx, channel_id, "whip_enabled");
      if (!enabled) return std::unexpected(enabled.error());
      if (*enabled == "true") return std::unexpected(tx_refusal(kTokenRequiredCode, std::string(kTokenRequiredMessage)));
    }
    // Together with the test above this keeps one rule: WHIP is never enabled with an empty token.
    // Enabling without a token creates one in the same transaction, so both rows are stored or
    // neither is.
    if (key == "whip_enabled" && value == "true") {
      auto token = db::txChannelSetting(tx, channel_id, "whip_token");
      if (!token) return std::unexpected(token.error());
      if (str::trim(*token).empty()) {
        if (auto r = put_row(tx, channel_id, "whip_token", crypto::uuid_v4()); !r) return r;
      }
    }
    return put_row(tx, channel_id, key, value);
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace

std::optional<double> parseSettingNumber(std::string_view text) {
  // The length cap comes first, which bounds the work on user text. The shape test then keeps out
  // forms from_chars would accept, such as "inf" and "nan".
  if (text.size() > kMaxNumberText || !number_shape(text)) return std::nullopt;
  std::string_view s = text;
  // from_chars does not take a leading plus, though the shape allows one.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double x = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too small to tell from zero reads as zero; too large would be infinite.
    auto e = s.find_first_of("eE");
    std::string_view mant = s.substr(0, e);
    bool negative_exp = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    bool tiny_mantissa = mant.find_first_of("123456789") > mant.find('.');
    if (negative_exp || tiny_mantissa) return 0.0;
    return std::nullopt;
  }
  // The whole text must have been read, and the result must be finite.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(x)) return std::nullopt;
  return x;
}

// Writes the shortest digits that read back as the same double, without an exponent: 1e3 becomes
// "1000" and 0.1 stays "0.1".
std::string plainDecimal(double x) {
  x += 0.0;  // no "-0"
  // The largest finite double has 309 digits before the point, so the buffer holds it in fixed
  // form.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(x);
  return std::string(buf, end);
}

SpaceValue validateSpaceValue(std::string_view key, double x) {
  SpaceValue out;
  if (key == "retention_days") {
    // Both ends are allowed. The comparison with the truncated value refuses fractions: 1.5 fails,
    // while 30.0 passes and is stored as "30".
    if (x < 0 || x > kMaxRetentionDays || x != std::trunc(x)) {
      out.code = "BAD_REQUEST";
      out.message = "retention_days must be a whole number between 0 and " + std::to_string(kMaxRetentionDays);
      return out;
    }
    out.normalised = std::to_string(int64_t(x));
    return out;
  }
  if (key == "max_file_size_mb" || key == "size_limit_mb") {
    if (x < 0 || x > kMaxMB) {
      out.code = "BAD_REQUEST";
      out.message = std::string(key) + " must be between 0 and 10000000";
      return out;
    }
    // Zero means no limit, so a positive size that comes to no whole byte is refused; stored, it
    // would turn a very tight limit into none at all.
    if (x > 0 && worker::mbToBytes(x) <= 0) {
      out.code = "BAD_REQUEST";
      out.message = std::string(key) + " is smaller than one byte; use 0 for no limit";
      return out;
    }
    out.normalised = plainDecimal(x);
  }
  // For any other key both code and form are empty, which the caller reads as accepted and
  // unchanged.
  return out;
}

// The result has three cases: an error when the read failed, an empty text when the limits fit,
// and otherwise the message for the client.
Result<std::string> spaceLimitConflict(db::Tx& tx, std::string_view channel_id, std::string_view key,
                                       std::string_view value) {
  // Only one of the two limits is being written; its partner comes from the database, and an empty
  // stored value counts as 0.
  const std::string_view other = key == "size_limit_mb" ? "max_file_size_mb" : "size_limit_mb";
  auto stored = db::txChannelSetting(tx, channel_id, other);
  if (!stored) return std::unexpected(stored.error());
  const int64_t other_bytes = stored->empty() ? 0 : worker::mbSettingBytes(*stored);
  const int64_t new_bytes = worker::mbSettingBytes(value);
  const int64_t per_file = key == "max_file_size_mb" ? new_bytes : other_bytes;
  const int64_t space = key == "size_limit_mb" ? new_bytes : other_bytes;
  // Compared in bytes, and only when both limits are set. A space of 100 with a stored per-file
  // limit of 200 is refused; 200 with 200 passes, and 0 on either side skips the test.
  if (per_file > 0 && space > 0 && space < per_file) return std::string("the per-file limit cannot be larger than the channel's file space");
  return std::string();
}

admin::Outcome<std::map<std::string, std::string>> ChannelSettings(db::Db& db, const admin::Actor& actor,
                                                                   std::string_view channel_id) {
  const std::string id(channel_id);
  auto c = db::find<db::Channel>(db, id);
  if (!c || !*c) return std::unexpected(refuse(404, "NOT_FOUND", "Channel not found"));
  auto sm = perm::CanSeeOrManageChannel(actor.user_id, id);
  if (!sm) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to check channel access"));
  if (!sm->can_see && !sm->can_manage) return std::unexpected(refuse(403, "FORBIDDEN", "Access denied"));

  // Keys in ascending order: defaults, then every stored row over them.
  std::map<std::string, std::string> settings;
  // Defaults go in first so that each key is present even when the channel has no row for it.
  for (const auto& d : db::channelSettingDefaults()) settings.emplace(d.key, d.value);
  auto rows = db::select<db::ChannelSetting>(db, "WHERE channel_id = ?", id);
  if (!rows) {
    logError(actor.request_id, "[channel] settings read failed", log::Attr{"channel_id", json::value(id)},
             log::Attr{"error", json::value(rows.error().message)});
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read channel settings"));
  }
  for (auto& r : *rows) settings[r.key] = std::move(r.value);
  auto policy = worker::LoadChannelFilePolicy(db, id);
  if (!policy) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read channel settings"));
  // Computed from the file policy and set after the stored rows, so a row with the same key could
  // not replace it.
  settings["effective_max_file_bytes"] = std::to_string(policy->max_file_bytes);
  auto manager = perm::Has(actor.user_id, perm::kManageChannels);
  // A failed permission check refuses the whole answer, since it is then unknown whether the
  // secrets may be shown.
  if (!manager) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Permission check failed"));
  if (!*manager)
    for (auto it = settings.begin(); it != settings.end();)
      it = db::isChannelSettingSecret(it->first) ? settings.erase(it) : std::next(it);
  return settings;
}

namespace {

// The key and value rules before the write; the value as it will be stored.
std::optional<Refusal> checkSetting(db::Db& db, const db::Channel& c, const std::string& key, std::string& value) {
  if (key.empty()) return refuse(400, "BAD_REQUEST", "Key is required");
  if (!db::isChannelSettingKey(key)) return refuse(400, "BAD_REQUEST", "Unknown channel setting key");
  // Space settings are refused for channel types without a file space, before the value itself is
  // looked at.
  for (auto space_key : chat::channelSpaceSettingKeys())
    if (key == space_key && !chat::isSpaceChannelType(c.type))
      return refuse(400, "BAD_REQUEST", key + " applies only to text and voice channels");
  if (auto r = check_value(db, key, value)) return r;
  // Trimmed before the write, so a token of blanks becomes empty and meets the rule for empty
  // tokens in write_setting.
  if (key == "whip_token") value = std::string(str::trim(value));
  return std::nullopt;
}

}  // namespace

admin::Outcome<std::string> UpdateChannelSetting(db::Db& db, const admin::Actor& actor, std::string_view channel_id,
                                                 const std::string& key, std::string value) {
  const std::string id(channel_id);
  auto found = db::find<db::Channel>(db, id);
  if (!found || !*found) return std::unexpected(refuse(404, "NOT_FOUND", "Channel not found"));
  // A channel's theme is checked and stored under the theme lock, through the push.
  std::optional<db::ThemeBackgroundLock> theme_lock;
  // Taken before checkSetting, which tests that the theme is shared; taken later, the theme could
  // change between the test and the write. Other keys leave the optional empty and take no theme
  // lock.
  if (key == "theme_id") theme_lock.emplace(db::lockThemeBackgrounds());
  // `value` is changed in place here; everything below uses the stored form, not the text as sent.
  if (auto r = checkSetting(db, **found, key, value)) return std::unexpected(*r);

  // From the write through the event, so the channel's events leave in commit order.
  std::lock_guard row_lock(common::RowLock(common::RowKind::Channel, id));
  // Must be read before the write and under the row lock. A missing row counts as its default, so
  // saving the default for the first time is no change and leaves no audit entry, though the row
  // is written and pushed.
  const bool changed = db::GetChannelSettingOrDefault(db, id, key) != value;
  auto written = write_setting(db, id, key, value);
  if (!written) {
    const Error& e = written.error();
    if (e.code == kChannelGoneCode) return std::unexpected(refuse(404, "NOT_FOUND", "Channel not found"));
    if (e.code == kTokenRequiredCode || e.code == kSpaceConflictCode) return std::unexpected(refuse(400, e.code, e.message));
    logError(actor.request_id, "[channel] setting write failed", log::Attr{"channel_id", json::value(id)},
             log::Attr{"error", json::value(e.message)});
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to update channel setting"));
  }

  const bool secret = db::isChannelSettingSecret(key);
  // Waits for the commit, so a refused or failed write never cuts off a running stream.
  if (written->stop_ingest) hooks::StopChannelWHIP(id);
  if (changed) admin::audit(db, actor, "update_channel_setting", "channel", id, secret ? "key: " + key : "key: " + key + "; value: " + value);
  json::object push{{"channel_id", id}, {"setting_key", key}, {"type", "settings_change"}};
  // Viewers of the channel need not be managers, so for a secret they learn only that the key
  // changed.
  if (!secret) push.emplace("setting_value", value);
  ws::BroadcastChannelToViewersByID(db, "CHANNEL_UPDATE", id, push);
  if (theme_lock) theme_lock->release();
  // The caller gets the normalised value: "1e3" sent for size_limit_mb comes back as "1000".
  return value;
}

}  // namespace qirova::channels
