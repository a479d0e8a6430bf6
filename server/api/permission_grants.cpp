/*
 * Turns HTTP requests about permission grants into calls on the users operations and writes their
 * results back as JSON. Registration puts a manage_roles check in front of each handler. The
 * handler then passes on the acting user and the input, and a failed operation goes to
 * AnswerRefusal instead of a JSON result. The handlers keep a reference to the database, so it
 * must outlive the routes.
 */
#include "api/permission_grants.h"

#include <boost/json.hpp>
#include <optional>

#include "api/admin_routes.h"
#include "db/record.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "users/grants.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

// Gives nullopt for a body that is not a JSON object and for a field that is absent, not a string
// or empty, so these cases look alike to the caller.
std::optional<users::GrantRequest> grantRequest(const http::Ctx& ctx) {
  auto body = ctx.body_json();
  if (!body || !body->is_object()) return std::nullopt;
  const auto& o = body->as_object();
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto* v = o.if_contains(k);
    if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
    return std::string(v->get_string());
  };
  auto p = text("permission"), t = text("subject_type"), s = text("subject_id");
  if (!p || !t || !s) return std::nullopt;
  return users::GrantRequest{std::move(*p), std::move(*t), std::move(*s)};
}

}  // namespace

http::HandlerFn ListPermissionGrantsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto r = users::ListGrants(db, AdminActor(ctx));
    if (!r) return AnswerRefusal(ctx, r.error());
    json::array list, authority;
    list.reserve(r->grants.size());
    for (const auto& g : r->grants) list.emplace_back(db::to_json(g));
    for (const auto& v : r->group_authority)
      authority.emplace_back(json::object{{"group_id", v.group_id},
                                          {"can_administer", v.can_administer},
                                          {"owner_only", v.owner_only},
                                          {"needs_content", v.needs_content}});
    ctx.json(200, json::object{{"grants", std::move(list)}, {"group_authority", std::move(authority)}});
  };
}

http::HandlerFn CreatePermissionGrantHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    // A missing request is passed on as nullopt rather than answered here, which leaves every
    // refusal of a create to CreateGrant and its order of checks.
    auto g = users::CreateGrant(db, AdminActor(ctx), grantRequest(ctx));
    if (!g) return AnswerRefusal(ctx, g.error());
    ctx.json(201, json::object{{"grant", db::to_json(*g)}});
  };
}

http::HandlerFn DeletePermissionGrantHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto r = users::DeleteGrant(db, AdminActor(ctx), ctx.param("id"));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"deleted", true}});
  };
}

void register_permission_grant_routes(http::Group& api, db::Db& db) {
  api.get("/permissions/grants", perm::RequirePermission(perm::kManageRoles), ListPermissionGrantsHandler(db));
  api.post("/permissions/grants", perm::RequirePermission(perm::kManageRoles), CreatePermissionGrantHandler(db));
  api.del("/permissions/grants/:id", perm::RequirePermission(perm::kManageRoles), DeletePermissionGrantHandler(db));
}

}  // namespace qirova::api
