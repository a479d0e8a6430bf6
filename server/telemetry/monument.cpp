/*
 * Builds the JSON answer for one channel's statistics board. `ReadMonument` checks that the
 * channel exists, is a board and is visible to the actor, then has one object filled in turn with
 * database counts, records and live counts from the process's statistics buffer, and the channel's
 * display flags. The flags do not filter anything here: a figure is sent even when its flag is
 * false. Boost.JSON keeps insertion order, so the order of the assignments is the order of the
 * answer.
 */
#include "telemetry/monument.h"

#include <array>

#include "common/log.h"
#include "db/channel_settings.h"
#include "db/channel_types.h"
#include "db/usage_counts.h"
#include "perm/access.h"
#include "telemetry/stats_buffer.h"

namespace qirova::telemetry {
namespace json = boost::json;
namespace {

// The order here is the order of `visibility` in the answer. A new key needs the `monument_show_`
// prefix, or the LIKE filter in `visibility` never reads its row, and the array size must grow
// with it.
constexpr std::array<std::string_view, 24> kVisibilityKeys = {
    "monument_show_first_boot",   "monument_show_uptime",         "monument_show_users",
    "monument_show_peak_online",  "monument_show_messages",       "monument_show_messages_today",
    "monument_show_channels",     "monument_show_online_hours",   "monument_show_voice_hours",
    "monument_show_screen_hours", "monument_show_peak_voice",     "monument_show_peak_screen",
    "monument_show_longest_voice", "monument_show_voice_sessions", "monument_show_calls",
    "monument_show_dm_count",     "monument_show_reactions",      "monument_show_uploads",
    "monument_show_ai_tools",     "monument_show_peak_daily_msg", "monument_show_restarts",
    "monument_show_badges",       "monument_show_stickers",       "monument_show_sounds"};

// The database figures, one statement each, in the board's order.
void database_figures(db::Db& db, json::object& o) {
  // Two layers are tested: the query may fail, or it may yield no value. Both give an empty
  // string.
  auto boot = db.scalar_text("SELECT value FROM server_settings WHERE `key` = 'first_boot_at'");
  o["first_boot_at"] = boot && *boot ? **boot : std::string();
  auto c = db::CountUsage(db, time::now());
  o["total_users"] = c.users_total;
  o["bot_count"] = c.bot_count;
  o["total_channels"] = c.channels_total;
  o["total_messages"] = c.messages_total;
  o["messages_today"] = c.messages_today;
  o["total_calls"] = c.total_calls;
  o["total_call_seconds"] = c.total_call_seconds;
  o["total_dm_conversations"] = c.total_dm_conversations;
  o["total_reactions"] = c.total_reactions;
  // A failed upload count is logged and does not stop the board; the field then carries whatever
  // `c` holds.
  if (c.uploads_error) log::error("monument: count uploaded attachments: " + c.uploads_error->message);
  o["total_uploads"] = c.total_uploads;
  o["total_ai_tool_calls"] = c.total_ai_tool_calls;
  o["badge_types_count"] = c.badge_types_count;
  o["total_badges_awarded"] = c.total_badges_awarded;
}

void buffer_figures(json::object& o) {
  using S = telemetry::StatsBuffer;
  // Without a buffer the numbers become 0 and the times empty strings, so the set of keys stays
  // the same.
  const S* b = telemetry::GetStatsBuffer();
  auto n = [&](S::Record r) { return b ? b->Get(r) : int64_t(0); };
  auto t = [&](S::Record r) { return b ? telemetry::UnixToISO(b->Get(r)) : std::string(); };
  o["total_uptime_seconds"] = n(S::kTotalUptimeSeconds);
  o["peak_concurrent_online"] = n(S::kPeakConcurrentOnline);
  o["peak_concurrent_online_at"] = t(S::kPeakConcurrentOnlineAt);
  o["total_voice_seconds"] = n(S::kTotalVoiceSeconds);
  o["total_screen_share_seconds"] = n(S::kTotalScreenShareSeconds);
  o["total_online_seconds"] = n(S::kTotalOnlineSeconds);
  o["peak_voice_participants"] = n(S::kPeakVoiceParticipants);
  o["peak_voice_participants_at"] = t(S::kPeakVoiceParticipantsAt);
  o["peak_screen_share_participants"] = n(S::kPeakScreenShareParticipants);
  o["peak_screen_share_participants_at"] = t(S::kPeakScreenShareParticipantsAt);
  // Live counts come from their own methods, not from a stored record.
  o["current_online_count"] = b ? b->CurrentOnlineCount() : 0;
  o["current_voice_count"] = b ? b->CurrentVoicePeerCount() : 0;
  o["current_screen_share_count"] = b ? b->CurrentScreenShareCount() : 0;
  o["longest_voice_session_seconds"] = n(S::kLongestVoiceSessionSeconds);
  o["longest_voice_session_at"] = t(S::kLongestVoiceSessionAt);
  o["total_voice_session_count"] = n(S::kTotalVoiceSessionCount);
  o["peak_daily_messages"] = n(S::kPeakDailyMessages);
  o["peak_daily_messages_at"] = t(S::kPeakDailyMessagesAt);
  o["server_restart_count"] = n(S::kServerRestartCount);
  o["total_sticker_sends"] = n(S::kTotalStickerSends);
  o["total_sound_plays"] = n(S::kTotalSoundPlays);
}

// One read of the channel's stored display keys; a key without a row takes its default.
json::object visibility(db::Db& db, std::string_view channel_id) {
  // Slot i belongs to key i. An empty slot means no row, which differs from a stored empty string.
  // The query's result is dropped, so a failed read leaves the slots empty and the defaults apply.
  std::array<std::optional<std::string>, kVisibilityKeys.size()> stored;
  (void)db.query(
      "SELECT `key`, value FROM channel_settings WHERE channel_id = ? AND `key` LIKE 'monument\\_show\\_%' ESCAPE '\\'",
      [&](const db::Row& r) {
        std::string k = r.text(0);
        // Rows may come in any order, and a key that matches the pattern but is not in the list is
        // ignored.
        for (size_t i = 0; i < kVisibilityKeys.size(); ++i)
          if (kVisibilityKeys[i] == k) stored[i] = r.text(1);
      },
      channel_id);
  json::object v;
  for (size_t i = 0; i < kVisibilityKeys.size(); ++i) {
    // Stands as the value unless `channelSettingDefault` replaces it.
    std::string_view def = "true";
    db::channelSettingDefault(kVisibilityKeys[i], def);
    std::string value = stored[i] ? *stored[i] : std::string(def);
    // Only the exact text `false` hides a figure; `False` and an empty string both count as shown.
    v[kVisibilityKeys[i]] = value != "false";
  }
  return v;
}

}  // namespace


// The span points into a constant with static lifetime, so callers may keep it.
std::span<const std::string_view> MonumentVisibilityKeys() { return kVisibilityKeys; }

admin::Outcome<json::object> ReadMonument(db::Db& db, const admin::Actor& actor, const std::string& channel_id) {
  std::optional<std::pair<std::string, std::string>> channel;
  auto st = db.query("SELECT type, COALESCE(subtype, '') FROM channels WHERE id = ?",
                     [&](const db::Row& r) { channel = std::pair{r.text(0), r.text(1)}; }, channel_id);
  // Must come before the test for a missing row, or a database failure would be answered as 404.
  if (!st) return std::unexpected(admin::internal(actor, "Failed to load channel", st.error()));
  if (!channel) return std::unexpected(admin::refuse(404, "NOT_FOUND", "Channel not found"));
  // Type is tested before access, so a channel that is no board gives 400 even to a user who
  // cannot see it.
  if (channel->first != "multi" || channel->second != "monument")
    return std::unexpected(admin::refuse(400, "BAD_REQUEST", "Channel is not a monument"));
  auto can = perm::CanSeeChannel(actor.user_id, channel_id);
  if (!can) return std::unexpected(admin::internal(actor, "Failed to check channel access", can.error()));
  if (!*can) return std::unexpected(admin::refuse(403, "FORBIDDEN", "No access to this channel"));
  // 14 database figures, 21 buffer figures and `visibility` make 36 entries.
  json::object o;
  database_figures(db, o);
  buffer_figures(o);
  o["visibility"] = visibility(db, channel_id);
  return o;
}

}  // namespace qirova::telemetry
