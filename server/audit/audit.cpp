#include "audit/audit.h"

#include "common/log.h"
#include "common/timeutil.h"
#include "db/record.h"

namespace qirova::audit {
namespace {

Status insert_row(db::Querier& q, std::string_view actor_id, std::string_view action,
                  std::string_view target_type, std::string_view target_id, std::string_view details,
                  std::string_view ip) {
  auto r = q.exec(
      "INSERT INTO audit_logs (actor_id, action, target_type, target_id, details, ip, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      actor_id, action, target_type, target_id, details, ip, db::time_text(time::now()));
  if (!r) return fail(r.error());
  return {};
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
