#include "db/usage_counts.h"

#include <string>

#include "db/attachments.h"
#include "db/channel_types.h"

namespace qirova::db {
namespace {

int64_t count(Querier& q, Sql sql) {
  auto n = q.scalar_int(sql);
  return n && *n ? **n : 0;
}

}  // namespace

UsageCounts CountUsage(Querier& q, time::TimePoint now) {
  UsageCounts c;
  c.users_total = count(q, "SELECT COUNT(*) FROM users WHERE banned_at IS NULL");
  c.bot_count = count(q, "SELECT COUNT(*) FROM users WHERE banned_at IS NULL AND role = 'bot'");
  c.channels_total = count(q, "SELECT COUNT(*) FROM channels");
  c.messages_total = count(q, "SELECT COUNT(*) FROM messages");
  // From 00:00 UTC: stored times of today sort at or after the bare date, through the index.
  std::string today = time::format_rfc3339(now).substr(0, 10);
  auto m = q.scalar_int("SELECT COUNT(*) FROM messages WHERE created_at >= ?", today);
  c.messages_today = m && *m ? **m : 0;
  c.total_calls = count(q, "SELECT COUNT(*) FROM call_histories");
  // Whole seconds per ended call, cut toward zero (rounded to the millisecond first, so
  // a length of exactly 125 s never reads as 124.999...).
  c.total_call_seconds = count(q,
                               "SELECT COALESCE(SUM(CAST(ROUND((julianday(ended_at) - julianday(started_at)) * "
                               "86400000) AS INTEGER) / 1000), 0) FROM call_histories WHERE ended_at IS NOT NULL");
  c.total_dm_conversations = count(q, "SELECT COUNT(*) FROM dm_conversations");
  c.total_reactions = count(q, "SELECT COUNT(*) FROM message_reactions");
  auto uploads = count_uploaded_attachments(q);
  if (uploads) c.total_uploads = *uploads;
  else c.uploads_error = uploads.error();
  c.total_ai_tool_calls = total_ai_tool_calls(q);
  c.badge_types_count = count(q, "SELECT COUNT(*) FROM badges");
  c.total_badges_awarded = count(q, "SELECT COUNT(*) FROM user_badges");
  return c;
}

}  // namespace qirova::db
