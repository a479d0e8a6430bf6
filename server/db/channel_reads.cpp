/*
 * Writes read markers with an upsert whose shared tail overwrites a stored marker only with a
 * higher id. The live variant takes its row from a SELECT that is empty unless target and reader
 * exist, then uses the count of changed rows to decide whether a second query must find out why
 * nothing was written.
 */
#include "db/channel_reads.h"

#include <optional>

#include "db/record.h"

// Raise only: a marker never moves back.
#define QIROVA_RAISE_READ                                                                                   \
  " ON CONFLICT (channel_id, user_id) DO UPDATE SET last_read_message_id = excluded.last_read_message_id, " \
  "updated_at = excluded.updated_at WHERE excluded.last_read_message_id > channel_reads.last_read_message_id"

namespace qirova::db {

Status upsert_channel_read(Querier& q, std::string_view channel_id, std::string_view user_id, int64_t last_read_id) {
  auto r = q.exec(
      "INSERT INTO channel_reads (channel_id, user_id, last_read_message_id, updated_at) VALUES (?, ?, ?, ?)"
      QIROVA_RAISE_READ,
      channel_id, user_id, last_read_id, time_text(time::now()));
  // Zero changed rows still count as success: with 9 stored, a mark of 5 leaves both the id and
  // updated_at as they were.
  if (!r) return fail(r.error());
  return {};
}

// The numbered parameters let one bound id serve the insert and both existence checks. The WHERE
// also keeps SQLite from reading ON CONFLICT as a join condition of the SELECT.
Status upsert_live_channel_read(Querier& q, std::string_view channel_id, std::string_view user_id,
                                int64_t last_read_id) {
  // One statement: the marker's target and its reader are re-checked where it is written.
  auto r = q.exec(
      "INSERT INTO channel_reads (channel_id, user_id, last_read_message_id, updated_at) SELECT ?1, ?2, ?3, ?4 "
      "WHERE (EXISTS (SELECT 1 FROM channels WHERE id = ?1) OR EXISTS (SELECT 1 FROM dm_conversations WHERE id = ?1)) "
      "AND EXISTS (SELECT 1 FROM users WHERE id = ?2)" QIROVA_RAISE_READ,
      channel_id, user_id, last_read_id, time_text(time::now()));
  if (!r) return fail(r.error());
  if (*r > 0) return {};
  // Nothing written: a marker already as high, or a target or reader gone.
  std::optional<int64_t> target, reader;
  // This query only picks the answer; the write was already decided above.
  auto st = q.query("SELECT EXISTS (SELECT 1 FROM channels WHERE id = ?1) OR "
                    "EXISTS (SELECT 1 FROM dm_conversations WHERE id = ?1), EXISTS (SELECT 1 FROM users WHERE id = ?2)",
                    [&](const Row& row) {
                      target = row.i64(0);
                      reader = row.i64(1);
                    },
                    channel_id, user_id);
  if (!st) return fail(st.error());
  // The target is tested first, so when both are gone the caller gets kReadTargetGoneCode.
  if (target.value_or(0) == 0) return fail(std::string(kReadTargetGoneCode), "channel or conversation not found");
  if (reader.value_or(0) == 0) return fail(std::string(kReadReaderGoneCode), "the reader's account no longer exists");
  return {};
}

}  // namespace qirova::db

#undef QIROVA_RAISE_READ
