/*
 * Translates HTTP requests into calls on the admin services and their outcomes into JSON. A
 * signed-in route first passes its permission gate; the handler then builds an actor from the
 * request context, calls the service and writes either the refusal or the success body. The
 * handlers keep a raw pointer to the database, which must outlive the routes. Reading the
 * registration mode is the one route here without a permission gate.
 */
#include "api/admin_routes.h"

#include <boost/json.hpp>

#include "admin/announcements.h"
#include "admin/audit_log.h"
#include "admin/invites.h"
#include "perm/gate.h"
#include "perm/perm.h"

namespace qirova::api {
namespace json = boost::json;
namespace {

// Gives 0 for a missing body, a body that is no object, a missing member and any non-integer such
// as 2.5 or "5", so the caller cannot tell these from an explicit 0. Negative numbers pass through
// unchanged.
int64_t bodyInt(const std::optional<json::value>& body, std::string_view name) {
  const json::value* v = body && body->is_object() ? body->get_object().if_contains(name) : nullptr;
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  // The range is checked before the cast: 9223372036854775808 would turn negative as int64_t, so
  // it becomes 0 instead.
  if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) return int64_t(v->get_uint64());
  return 0;
}

// Answers `ok` with the outcome's value under `key`, or the refusal.
template <class T>
void answer(http::Ctx& ctx, const admin::Outcome<T>& r, int status, std::string_view key) {
  // Leaving here keeps the refusal the only reply; going on would read a value the outcome does
  // not hold.
  if (!r) return AnswerRefusal(ctx, r.error());
  ctx.json(status, json::object{{key, *r}});
}

void createInvite(http::Ctx& ctx, db::Db& db) {
  auto body = ctx.body_json();  // unreadable counts as no body
  // A request without a body sends 0 for both limits, which gives a code with max_uses 0 and no
  // expiry.
  auto r = admin::CreateInviteCode(db, AdminActor(ctx), bodyInt(body, "max_uses"), bodyInt(body, "expires_in"));
  if (!r) return AnswerRefusal(ctx, r.error());
  ctx.json(201, json::object{{"invite_code", admin::InviteCodeJSON(*r)}});
}

}  // namespace

// The identity comes from the request context and not from the body, so a caller cannot act under
// another user's id by sending one.
admin::Actor AdminActor(const http::Ctx& ctx) {
  return admin::Actor{.user_id = ctx.user_id, .client_ip = ctx.client_ip, .request_id = ctx.request_id};
}

void AnswerRefusal(http::Ctx& ctx, const admin::Refusal& r) { ctx.error(r.status, r.code, r.message, r.details); }

// A member that is missing, not a string or empty gives the same "", so a required text has to be
// refused by the service. The result is a copy because the parsed body ends with this function.
std::string BodyText(const http::Ctx& ctx, std::string_view name) {
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return {};
  const json::value* m = v->get_object().if_contains(name);
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

void register_admin_routes(http::Group& signed_in, db::Db& db) {
  // The handlers run long after this function has returned, so they capture the pointer by value.
  db::Db* d = &db;
  signed_in.get("/admin/invite-codes", perm::RequirePermission(perm::kManageSecurity),
                [d](http::Ctx& ctx) { answer(ctx, admin::ListInviteCodes(*d, AdminActor(ctx)), 200, "invite_codes"); });
  signed_in.post("/admin/invite-codes", perm::RequirePermission(perm::kManageSecurity),
                 [d](http::Ctx& ctx) { createInvite(ctx, *d); });
  // The reply does not say whether the code existed: an unknown one gets the same message.
  signed_in.del("/admin/invite-codes/:code", perm::RequirePermission(perm::kManageSecurity), [d](http::Ctx& ctx) {
    auto r = admin::DeleteInviteCode(*d, AdminActor(ctx), ctx.param("code"));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"message", "Invite code deleted"}});
  });
  signed_in.get("/admin/audit-log", perm::RequirePermission(perm::kViewAuditLog), [d](http::Ctx& ctx) {
    // Only the exact text "1" hides system rows; hide_system=true leaves them in. A missing action
    // becomes "", which applies no filter.
    admin::AuditFilter f{.action = ctx.query("action").value_or(""),
                         .hide_system = ctx.query("hide_system").value_or("") == "1"};
    answer(ctx, admin::ListAuditLog(*d, AdminActor(ctx), f), 200, "audit_logs");
  });
  signed_in.get("/admin/audit-log/actions", perm::RequirePermission(perm::kViewAuditLog),
                [d](http::Ctx& ctx) { answer(ctx, admin::ListAuditActions(*d, AdminActor(ctx)), 200, "actions"); });
  signed_in.post("/admin/announcement", perm::RequirePermission(perm::kManageServer), [d](http::Ctx& ctx) {
    auto r = admin::SendAnnouncement(*d, AdminActor(ctx), BodyText(ctx, "message"));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"message", "Announcement sent"}});
  });
  signed_in.del("/admin/announcement", perm::RequirePermission(perm::kManageServer), [d](http::Ctx& ctx) {
    auto r = admin::DismissAnnouncement(*d, AdminActor(ctx));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"message", "Announcement dismissed"}});
  });
}

void register_registration_mode_route(http::Group& pub, db::Db& db) {
  db::Db* d = &db;
  // The mode is asked for on each request, so a changed setting shows without a restart.
  pub.get("/registration-mode", [d](http::Ctx& ctx) {
    ctx.json(200, json::object{{"registration_mode", admin::RegistrationMode(*d)}});
  });
}

}  // namespace qirova::api
