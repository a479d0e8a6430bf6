#pragma once
// The one insert of audit rows. The audit area's writers call it; db code that
// runs inside a transaction (retention work) calls it directly, as db cannot
// link the audit area.
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::db {

// One audit row through the caller's handle (committed or rolled back with its
// work); created_at is the current time. The insert's error is returned as is.
Status write_audit_log_tx_ip(Querier& q, std::string_view actor_id, std::string_view action,
                             std::string_view target_type, std::string_view target_id, std::string_view details,
                             std::string_view ip);
// The same row without a client address.
Status write_audit_log_tx(Querier& q, std::string_view actor_id, std::string_view action,
                          std::string_view target_type, std::string_view target_id, std::string_view details);

}  // namespace qirova::db
