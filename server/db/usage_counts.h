#pragma once
// The server-wide usage figures read from the records: shown on the statistics board
// and sent in the opt-in usage snapshot. One statement per figure on the shared
// connection, so none holds it long; a failed figure reads 0.
#include <cstdint>
#include <optional>

#include "common/result.h"
#include "common/timeutil.h"
#include "db/sqlite.h"

namespace qirova::db {

struct UsageCounts {
  int64_t users_total = 0;  // unbanned users, bots included
  int64_t bot_count = 0;    // unbanned bots
  int64_t channels_total = 0;
  int64_t messages_today = 0;  // created at or after 00:00 UTC of `now`'s day
  int64_t messages_total = 0;  // deleted ones included
  int64_t total_calls = 0;
  int64_t total_call_seconds = 0;
  int64_t total_dm_conversations = 0;
  int64_t total_reactions = 0;
  int64_t total_uploads = 0;
  int64_t total_ai_tool_calls = 0;
  int64_t badge_types_count = 0;
  int64_t total_badges_awarded = 0;
  // Set when counting the uploaded attachments failed (callers log it their own way).
  std::optional<Error> uploads_error;
};

UsageCounts CountUsage(Querier& q, time::TimePoint now);

}  // namespace qirova::db
