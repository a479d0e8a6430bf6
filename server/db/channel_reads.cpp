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

Status upsert_live_channel_read(Querier& q, std::string_view channel_id, std::string_view user_id,
                                int64_t last_read_id) {
  return atomically(q, [&](Tx& tx) -> Status {
    auto n = tx.scalar_int("SELECT EXISTS (SELECT 1 FROM channels WHERE id = ?) "
                           "OR EXISTS (SELECT 1 FROM dm_conversations WHERE id = ?)",
                           channel_id, channel_id);
    if (!n) return fail(n.error());
    if (n->value_or(0) == 0) return fail(std::string(kReadTargetGoneCode), "channel or conversation not found");
    return upsert_channel_read(tx, channel_id, user_id, last_read_id);
  });
}

}  // namespace qirova::db
