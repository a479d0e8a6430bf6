#pragma once
// The usage snapshot sent to the telemetry service when the operator opted in:
// build identity, counts read from the records and the long-term records. Nothing
// personal: no names, addresses, settings or message text.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/timeutil.h"
#include "db/sqlite.h"

namespace qirova::telemetry {

struct Snapshot {
  std::string instance_id, version, edition, protocol, os, arch;
  int64_t uptime_days = 0;
  int64_t users_total = 0, bot_count = 0, channels_total = 0, messages_today = 0, messages_total = 0;
  int64_t peak_daily_messages = 0, peak_concurrent_online = 0, total_online_seconds = 0;
  int64_t voice_peak_concurrent = 0;  // always 0: kept for the service's schema
  int64_t peak_voice_participants = 0, peak_screen_share_participants = 0;
  int64_t total_voice_seconds = 0, total_screen_share_seconds = 0, total_voice_session_count = 0;
  int64_t longest_voice_session_seconds = 0;
  int64_t total_calls = 0, total_call_seconds = 0, total_dm_conversations = 0, total_reactions = 0;
  int64_t total_uploads = 0, total_ai_tool_calls = 0, badge_types_count = 0, total_badges_awarded = 0;
  int64_t total_uptime_seconds = 0, server_restart_count = 0;
};

// The operating system and processor architecture names the service files builds under.
std::string_view BuildOS();
std::string_view BuildArch();

// One snapshot: each count a separate statement on the shared connection, no lock
// held across them. `started` is the process start time start-up recorded.
Snapshot Collect(db::Db& db, time::TimePoint started, time::TimePoint now = time::now());

// The 32 members in their fixed order.
std::string SnapshotJSON(const Snapshot& s);

}  // namespace qirova::telemetry
