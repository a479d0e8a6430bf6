#pragma once
// The message inserter hook: REST handlers (forum posts and replies) store a
// message through it without depending on the writer. Start-up points it at the
// writer, so these messages are stored, claimed and de-duplicated exactly like
// gateway messages.
#include <functional>
#include <vector>

#include "db/attachments.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"
#include "worker/db_worker.h"

namespace qirova::worker {

// Takes the message and its attachments; answers like the writer's InsertMessage.
using MessageInserter = std::function<InsertMessageResult(db::Message, std::vector<db::AttachmentDTO>)>;

// Installs the hook, replacing any earlier one (an empty function unsets it).
void SetMessageInserter(MessageInserter fn);

// The hook start-up installs: the writer's InsertMessage with no required user.
MessageInserter WorkerInserter(DBWorker& writer);

// Calls the hook (outside its lock). With no hook set, stores the message with
// its attachments in a transaction of its own on `database`: success returns the
// stored message, the submitted list unchanged and is_new true; a repeated client
// message id surfaces as the unique-index error (no de-duplication on this path).
InsertMessageResult InsertMessageViaWorker(db::Db& database, db::Message m, std::vector<db::AttachmentDTO> atts);

}  // namespace qirova::worker
