#include "db/channel_reads.h"

#include "db/record.h"

namespace qirova::db {

Status upsert_channel_read(Querier& q, std::string_view channel_id, std::string_view user_id, int64_t last_read_id) {
  auto r = q.exec(
      "INSERT INTO channel_reads (channel_id, user_id, last_read_message_id, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (channel_id, user_id) DO UPDATE SET last_read_message_id = excluded.last_read_message_id, "
      "updated_at = excluded.updated_at WHERE excluded.last_read_message_id > channel_reads.last_read_message_id",
      channel_id, user_id, last_read_id, time_text(time::now()));
  if (!r) return fail(r.error());
  return {};
}

}  // namespace qirova::db
