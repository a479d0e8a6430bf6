#include "admin/service.h"

#include "audit/audit.h"
#include "common/log.h"

namespace qirova::admin {
namespace json = boost::json;

namespace {
std::string_view actor_of(const Actor& a) { return a.audit_actor.empty() ? a.user_id : a.audit_actor; }
std::string details_of(const Actor& a, std::string_view details) { return a.details_prefix + std::string(details); }
}  // namespace

Refusal refuse(int status, std::string_view code, std::string_view message) {
  return Refusal{status, std::string(code), std::string(message)};
}

Refusal internal(const Actor& a, std::string_view message, const Error& e) {
  log::error("[admin] " + std::string(message),
             {{"req_id", json::value(a.request_id)}, {"error", json::value(e.message)}});
  Refusal r = refuse(500, "INTERNAL_ERROR", message);
  r.cause = e.message;
  return r;
}

Refusal internal(std::string_view message, const Error& e) { return internal(Actor{}, message, e); }

Result<bool> ActorGone(db::Querier& q, const Actor& a) {
  auto n = q.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", a.user_id);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0) == 0;
}

Refusal GoneActorRefusal() { return refuse(403, "FORBIDDEN", "Permission denied"); }

void audit(db::Db& db, const Actor& a, std::string_view action, std::string_view target_type,
           std::string_view target_id, std::string_view details) {
  (void)audit::write_audit_log(db, actor_of(a), action, target_type, target_id, details_of(a, details), a.client_ip);
}

Status audit_tx(db::Tx& tx, const Actor& a, std::string_view action, std::string_view target_type,
                std::string_view target_id, std::string_view details) {
  return audit::write_audit_log_tx(tx, actor_of(a), action, target_type, target_id, details_of(a, details),
                                   a.client_ip);
}

}  // namespace qirova::admin
