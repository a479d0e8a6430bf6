/*
 * Holds one process-wide insert hook behind a reader/writer lock and sends each message through a
 * copy of it, or into a local transaction when it is empty.
 */
#include "worker/inserter.h"

#include <shared_mutex>

#include "common/row_lock.h"

namespace qirova::worker {

namespace {
std::shared_mutex g_hook_mu;
MessageInserter g_hook;
}  // namespace

void SetMessageInserter(MessageInserter fn) {
  std::unique_lock lk(g_hook_mu);
  g_hook = std::move(fn);
}

MessageInserter WorkerInserter(DBWorker& writer) {
  // Captured by reference, so the writer must outlive the installed hook.
  return [&writer](db::Message m, std::vector<db::AttachmentDTO> atts) {
    return writer.InsertMessage(std::move(m), std::move(atts));
  };
}

InsertMessageResult InsertMessageViaWorker(db::Db& database, db::Message m, std::vector<db::AttachmentDTO> atts) {
  MessageInserter hook;
  {
    std::shared_lock lk(g_hook_mu);
    hook = g_hook;
  }
  if (hook) return hook(std::move(m), std::move(atts));

  InsertMessageResult res;
  // Taken before the transaction and handed back in the result, so the hold lasts until the caller
  // drops it.
  res.author_hold = std::shared_lock(common::AccountWriteLock(m.author_id));
  res.message = m;
  db::Message stored = m;
  stored.id = 0;
  auto st = database.transaction(
      [&](db::Tx& tx) -> Status { return db::insert_message_with_attachments(tx, stored, atts); });
  if (!st) {
    res.err = st.error();
    return res;
  }
  res.message = std::move(stored);
  res.attachments = std::move(atts);
  res.is_new = true;
  return res;
}

}  // namespace qirova::worker
