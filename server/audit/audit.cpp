#include "audit/audit.h"

#include "common/log.h"
#include "db/schema_accounts.h"

namespace qirova::audit {
namespace {

Status insert_row(db::Querier& q, std::string_view actor_id, std::string_view action,
                  std::string_view target_type, std::string_view target_id, std::string_view details,
                  std::string_view ip) {
  db::AuditLog row;
  row.actor_id = actor_id;
  row.action = action;
  row.target_type = target_type;
  row.target_id = target_id;
  row.details = details;
  row.ip = ip;
  return db::insert(q, row);  // the id and created_at are filled in on insert
}

}  // namespace

Status write_audit_log(db::Db& db, std::string_view actor_id, std::string_view action,
                       std::string_view target_type, std::string_view target_id, std::string_view details,
                       std::string_view ip) {
  auto st = insert_row(db, actor_id, action, target_type, target_id, details, ip);
  if (!st) {
    log::error("[audit] write failed", {{"action", boost::json::string(action)},
                                        {"actor", boost::json::string(actor_id)},
                                        {"target_type", boost::json::string(target_type)},
                                        {"target_id", boost::json::string(target_id)},
                                        {"error", boost::json::string(st.error().message)}});
  }
  return st;
}

Status write_audit_log_tx(db::Tx& tx, std::string_view actor_id, std::string_view action,
                          std::string_view target_type, std::string_view target_id, std::string_view details,
                          std::string_view ip) {
  return insert_row(tx, actor_id, action, target_type, target_id, details, ip);
}

}  // namespace qirova::audit
