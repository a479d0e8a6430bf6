/*
 * Copies the caller's fields into an AuditLog record and passes it to the generic insert. The
 * variant without an address delegates to the other with an empty ip, so both build their row in
 * one place and a new column needs filling in only there.
 */
#include "db/audit_log.h"

#include "db/schema_accounts.h"

namespace qirova::db {

Status write_audit_log_tx_ip(Querier& q, std::string_view actor_id, std::string_view action,
                             std::string_view target_type, std::string_view target_id, std::string_view details,
                             std::string_view ip) {
  AuditLog row;
  row.actor_id = actor_id;
  row.action = action;
  row.target_type = target_type;
  row.target_id = target_id;
  row.details = details;
  row.ip = ip;
  return insert(q, row);  // the id and created_at are filled in on insert
}

Status write_audit_log_tx(Querier& q, std::string_view actor_id, std::string_view action,
                          std::string_view target_type, std::string_view target_id, std::string_view details) {
  return write_audit_log_tx_ip(q, actor_id, action, target_type, target_id, details, "");
}

}  // namespace qirova::db
