// Batch deletion of messages: the queued delete and the routines that retention
// runs on its own thread.
#include <algorithm>

#include "db/message_delete.h"
#include "db/record.h"
#include "worker/db_worker.h"

namespace qirova::worker {

// Picks up to batch_size matching ids, deletes those messages with their attachments and runs the
// recorder, all inside one db::atomically call, so an error at any step undoes the whole batch.
DeleteMessagesResult DBWorker::deleteMessageBatch(db::Querier& q, const std::string& target_type,
                                                  const std::string& target_id, const MessageFilter& filter,
                                                  int64_t batch_size, bool exclude_pinned,
                                                  const BatchRecorder* recorder) {
  DeleteMessagesResult res;
  auto st = db::atomically(q, [&](db::Tx& tx) -> Status {
    res = DeleteMessagesResult{};
    // The filter's condition is spliced in as SQL text and must hold exactly one placeholder:
    // filter.arg is bound third, between target_id and batch_size.
    std::string sql = "SELECT id, created_at FROM messages WHERE target_type = ? AND target_id = ? AND " +
                      filter.condition;
    if (exclude_pinned) sql += " AND is_pinned = 0";
    // Ascending order makes the front and back ids the batch's lowest and highest. With ids 1 to
    // 5, 2 pinned and excluded, and a limit of 3, the batch is 1, 3, 4, so the reported range 1 to
    // 4 can span kept rows.
    sql += " ORDER BY id ASC LIMIT ?";
    std::vector<int64_t> ids;
    bool first = true;
    auto sel = tx.query(
        sql,
        [&](const db::Row& r) {
          ids.push_back(r.i64(0));
          auto at = db::parse_time(r.text_view(1));
          // Times are compared row by row because id order need not match created_at order; the
          // first row seeds both bounds.
          if (first || at < res.oldest_at) res.oldest_at = at;
          if (first || at > res.newest_at) res.newest_at = at;
          first = false;
        },
        target_type, target_id, filter.arg, batch_size);
    if (!sel) return sel;
    if (ids.empty()) return {};  // nothing to delete; no recorder call
    res.first_id = ids.front();
    res.last_id = ids.back();
    auto files = db::delete_messages_with_attachments(tx, ids);
    if (!files) return fail(files.error());
    res.files = std::move(*files);
    res.deleted_count = static_cast<int64_t>(ids.size());
    // Covers both a null pointer and an empty recorder.
    if (recorder && *recorder) {
      if (auto r = (*recorder)(tx, res); !r) return r;
    }
    return {};
  });
  // A fresh result drops the counts and files already filled in for rows that were rolled back.
  if (!st) return DeleteMessagesResult{.err = st.error()};
  return res;
}

DeleteMessagesResult DBWorker::handleDeleteMessages(db::Tx& tx, const DeleteMessagesRequest& req) {
  // Runs in the transaction it is handed, and pinned messages are deleted too.
  return deleteMessageBatch(tx, "channel", req.channel_id, idBelow(req.cutoff_id), req.batch_size, false, nullptr);
}

DeleteMessagesResult DBWorker::DeleteMessagesExcludePinned(const std::string& target_type,
                                                           const std::string& target_id, int64_t cutoff_id,
                                                           int64_t batch_size) {
  return deleteMessageBatch(database_, target_type, target_id, idBelow(cutoff_id), batch_size, true, nullptr);
}

DeleteMessagesResult DBWorker::TrimMessagesExcludePinned(const std::string& target_type, const std::string& target_id,
                                                         const MessageFilter& filter, int64_t batch_size,
                                                         const BatchRecorder& recorder) {
  return deleteMessageBatch(database_, target_type, target_id, filter, batch_size, true, &recorder);
}

}  // namespace qirova::worker
