// Placeholder bodies until the attachment bookkeeping lands.
#include "db/init_backfill.h"

namespace qirova::db {

Status backfill_legacy_attachments(Db&) { return {}; }
Status backfill_upload_rows(Db&) { return {}; }

}  // namespace qirova::db
