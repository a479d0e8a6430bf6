/*
 * Builds the refusals and audit rows that administration operations share. refuse makes a plain
 * refusal; internal turns a store error into one, first asking whether the writer itself was
 * refused. RequireLiveActor reports a missing account through an error code that IsActorGone
 * recognises, so a caller can answer with ActorGone. audit and audit_tx take the same fields, the
 * first writing through the database and the second as part of an open transaction.
 */
#include "admin/service.h"

#include "audit/audit.h"
#include "common/log.h"
#include "utils/refused_write.h"

namespace qirova::admin {
namespace json = boost::json;

namespace {
std::string_view actor_of(const Actor& a) { return a.audit_actor.empty() ? a.user_id : a.audit_actor; }
std::string details_of(const Actor& a, std::string_view details) { return a.details_prefix + std::string(details); }
constexpr std::string_view kActorGoneCode = "ACTOR_GONE";
}  // namespace

Status RequireLiveActor(db::Querier& q, const Actor& a) {
  auto n = q.scalar_int("SELECT EXISTS (SELECT 1 FROM users WHERE id = ?)", a.user_id);
  // A failed query is passed on as it is; the ACTOR_GONE code is given when the query ran and
  // found no user.
  if (!n) return std::unexpected(n.error());
  if (n->value_or(0) == 0) return fail(std::string(kActorGoneCode), "the acting account no longer exists");
  return {};
}

bool IsActorGone(const Error& e) { return e.code == kActorGoneCode; }

Refusal ActorGone() { return refuse(401, "UNAUTHORIZED", "Invalid or expired token"); }

Refusal refuse(int status, std::string_view code, std::string_view message) {
  return Refusal{status, std::string(code), std::string(message)};
}

Refusal internal(const Actor& a, std::string_view message, const Error& e) {
  if (auto w = utils::writer_refusal(e)) {
    // The writer was banned or removed meanwhile: answered as the sign-in gate now would.
    Refusal r = refuse(w->status, w->code, w->message);
    if (w->banned) r.details = json::object{{"reason", ""}};
    return r;
  }
  log::error("[admin] " + std::string(message),
             {{"req_id", json::value(a.request_id)}, {"error", json::value(e.message)}});
  Refusal r = refuse(500, "INTERNAL_ERROR", message);
  r.cause = e.message;
  return r;
}

Refusal internal(std::string_view message, const Error& e) { return internal(Actor{}, message, e); }

// The result of the write is dropped, so the caller learns nothing of a failure. audit:: still
// names the namespace, since lookup before :: skips functions.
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
