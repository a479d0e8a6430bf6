/*
 * Gathers one usage snapshot and writes it as JSON. Collect joins four sources: the stored
 * instance id, counts from the database, constants fixed at build time, and running totals from
 * the stats buffer if there is one. SnapshotJSON then turns the plain struct into an object with a
 * fixed member order, without touching the database. The sender uses both for a report, while its
 * collector thread calls only Collect and logs a few numbers.
 */
#include "telemetry/snapshot.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "common/log.h"
#include "config/build_info.h"
#include "db/usage_counts.h"
#include "telemetry/stats_buffer.h"

namespace qirova::telemetry {

// Decided by the compile target, not by asking the running system. The names are those Go uses for
// GOOS, and a target not tested for here is reported as linux.
std::string_view BuildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

// Uses Go's GOARCH names, hence amd64 and 386. Unlike BuildOS, a target that matches no branch,
// such as 32-bit RISC-V, is reported as unknown.
std::string_view BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Snapshot Collect(db::Db& db, time::TimePoint started, time::TimePoint now) {
  Snapshot s;
  auto id = db.scalar_text("SELECT value FROM server_settings WHERE `key` = 'instance_id'");
  // A failed read or a missing row does not stop the report; the id simply stays empty.
  if (id && *id) s.instance_id = **id;
  // Takes the same now as the uptime below, so both refer to one moment and a test can fix it.
  auto c = db::CountUsage(db, now);
  // An upload count error is only logged, and the counts are still copied, so one failing query
  // does not cost the whole report.
  if (c.uploads_error) log::error("telemetry: count uploaded attachments: " + c.uploads_error->message);
  s.users_total = c.users_total;
  s.bot_count = c.bot_count;
  s.channels_total = c.channels_total;
  s.messages_today = c.messages_today;
  s.messages_total = c.messages_total;
  s.total_calls = c.total_calls;
  s.total_call_seconds = c.total_call_seconds;
  s.total_dm_conversations = c.total_dm_conversations;
  s.total_reactions = c.total_reactions;
  s.total_uploads = c.total_uploads;
  s.total_ai_tool_calls = c.total_ai_tool_calls;
  s.badge_types_count = c.badge_types_count;
  s.total_badges_awarded = c.total_badges_awarded;

  auto hours = std::chrono::duration_cast<std::chrono::hours>(now - started).count();
  // Whole days only: both steps cut off the remainder, so 47 hours and 59 minutes become 47 hours
  // and then 1 day.
  s.uptime_days = hours / 24;
  s.version = std::string(build::kVersion);
  s.edition = std::string(build::kEdition);
  s.protocol = std::string(build::kProtocol);
  s.os = std::string(BuildOS());
  s.arch = std::string(BuildArch());

  // Without a stats buffer these members keep the values a new Snapshot starts with, and the
  // report is still built.
  if (const StatsBuffer* b = GetStatsBuffer()) {
    using S = StatsBuffer;
    s.peak_daily_messages = b->Get(S::kPeakDailyMessages);
    s.peak_concurrent_online = b->Get(S::kPeakConcurrentOnline);
    s.total_online_seconds = b->Get(S::kTotalOnlineSeconds);
    s.peak_voice_participants = b->Get(S::kPeakVoiceParticipants);
    s.peak_screen_share_participants = b->Get(S::kPeakScreenShareParticipants);
    s.total_voice_seconds = b->Get(S::kTotalVoiceSeconds);
    s.total_screen_share_seconds = b->Get(S::kTotalScreenShareSeconds);
    s.total_voice_session_count = b->Get(S::kTotalVoiceSessionCount);
    s.longest_voice_session_seconds = b->Get(S::kLongestVoiceSessionSeconds);
    s.total_uptime_seconds = b->TotalUptimeSeconds();
    s.server_restart_count = b->ServerRestartCount();
  }
  return s;
}

// The member names and their order are a contract with the service, and the snapshot test checks
// both. A new field has to be added to the struct, filled in Collect, written here and listed in
// that test.
std::string SnapshotJSON(const Snapshot& s) {
  // boost::json::object keeps insertion order, which is the order the service reads.
  boost::json::object o;
  o["instance_id"] = s.instance_id;
  o["version"] = s.version;
  o["edition"] = s.edition;
  o["protocol"] = s.protocol;
  o["os"] = s.os;
  o["arch"] = s.arch;
  o["uptime_days"] = s.uptime_days;
  o["users_total"] = s.users_total;
  o["bot_count"] = s.bot_count;
  o["channels_total"] = s.channels_total;
  o["messages_today"] = s.messages_today;
  o["messages_total"] = s.messages_total;
  o["peak_daily_messages"] = s.peak_daily_messages;
  o["peak_concurrent_online"] = s.peak_concurrent_online;
  o["total_online_seconds"] = s.total_online_seconds;
  o["voice_peak_concurrent"] = s.voice_peak_concurrent;
  o["peak_voice_participants"] = s.peak_voice_participants;
  o["peak_screen_share_participants"] = s.peak_screen_share_participants;
  o["total_voice_seconds"] = s.total_voice_seconds;
  o["total_screen_share_seconds"] = s.total_screen_share_seconds;
  o["total_voice_session_count"] = s.total_voice_session_count;
  o["longest_voice_session_seconds"] = s.longest_voice_session_seconds;
  o["total_calls"] = s.total_calls;
  o["total_call_seconds"] = s.total_call_seconds;
  o["total_dm_conversations"] = s.total_dm_conversations;
  o["total_reactions"] = s.total_reactions;
  o["total_uploads"] = s.total_uploads;
  o["total_ai_tool_calls"] = s.total_ai_tool_calls;
  o["badge_types_count"] = s.badge_types_count;
  o["total_badges_awarded"] = s.total_badges_awarded;
  o["total_uptime_seconds"] = s.total_uptime_seconds;
  o["server_restart_count"] = s.server_restart_count;
  return boost::json::serialize(o);
}

}  // namespace qirova::telemetry
