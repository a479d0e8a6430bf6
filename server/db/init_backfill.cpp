// Start-up back-fills of the attachment and upload bookkeeping (see attachments.h).
#include "db/init_backfill.h"

#include "db/attachments.h"

namespace qirova::db {

Status backfill_legacy_attachments(Db& db) { return backfill_message_attachment_rows(db); }
Status backfill_upload_rows(Db& db) { return backfill_attachment_upload_rows(db); }

}  // namespace qirova::db
