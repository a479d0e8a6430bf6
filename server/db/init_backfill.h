#pragma once
// Back-fills of the attachment and upload bookkeeping tables from older data,
// run by init() right after the raw indexes. Each failure stops start-up.
#include "db/sqlite.h"

namespace qirova::db {

// One position-0 message_attachments row per message that has only attachment_url.
Status backfill_legacy_attachments(Db& db);
// One uploads row per attached, not evicted "/uploads/..." file that has none.
Status backfill_upload_rows(Db& db);

}  // namespace qirova::db
