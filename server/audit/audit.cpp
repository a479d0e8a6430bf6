/*
 * Sends both audit entry points to the same insert, one on the shared connection and one on a
 * caller's transaction. They differ in how a failure is reported: the first logs it before
 * returning the error, the second leaves the report to whoever runs the transaction.
 */
#include "audit/audit.h"

#include "common/log.h"
#include "db/audit_log.h"

namespace qirova::audit {

Status write_audit_log(db::Db& db, std::string_view actor_id, std::string_view action,
                       std::string_view target_type, std::string_view target_id, std::string_view details,
                       std::string_view ip) {
  auto st = db::write_audit_log_tx_ip(db, actor_id, action, target_type, target_id, details, ip);
  // The entry names the action, actor and target, enough to tell which row was lost; details and
  // ip are left out.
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
  return db::write_audit_log_tx_ip(tx, actor_id, action, target_type, target_id, details, ip);
}

}  // namespace qirova::audit
