#pragma once
// The writers of audit rows: who acted, what was done, to what, free-text
// details and the client address. Rows are never updated or deleted. Both go
// through db::write_audit_log_tx_ip (db/audit_log.h), the one insert.
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::audit {

// Inserts one row through the shared connection. A failure is logged once
// ("[audit] write failed") and returned; callers audit after their change is
// done, so they do not act on it.
Status write_audit_log(db::Db& db, std::string_view actor_id, std::string_view action,
                       std::string_view target_type, std::string_view target_id, std::string_view details,
                       std::string_view ip);

// Inserts the same row inside the caller's open transaction and returns the
// insert's error without logging: returning it from the transaction function
// rolls the audited change back with it.
Status write_audit_log_tx(db::Tx& tx, std::string_view actor_id, std::string_view action,
                          std::string_view target_type, std::string_view target_id, std::string_view details,
                          std::string_view ip);

}  // namespace qirova::audit
