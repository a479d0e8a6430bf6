#include "api/permission_grants.h"

#include <boost/json.hpp>
#include <optional>

#include "api/permission_push.h"
#include "audit/audit.h"
#include "common/crypto.h"
#include "common/log.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "http/redact.h"
#include "perm/authority.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "ws/channel_sight.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

constexpr std::string_view kGroupRefusal = "Cannot modify grants of a group that holds permissions you lack";

struct GrantBody {
  std::string permission, subject_type, subject_id;
};

std::optional<GrantBody> bind_grant(const http::Ctx& ctx) {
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
  return GrantBody{std::move(*p), std::move(*t), std::move(*s)};
}

void check_failed(http::Ctx& ctx) { ctx.error(500, "INTERNAL_ERROR", "Permission check failed"); }

Result<bool> row_exists(db::Db& db, const char* sql, std::string_view id) {
  auto n = db.scalar_int(sql, id);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0) != 0;
}

// The group rule for a user-group subject. Answers and returns nullopt when refused;
// otherwise the audit suffix ("; group held <summary before the change>").
std::optional<std::string> group_rule(http::Ctx& ctx, std::string_view group_id) {
  auto v = perm::CanAdministerGroupVerdict(ctx.user_id, group_id);
  if (!v) {
    check_failed(ctx);
    return std::nullopt;
  }
  if (!v->can_administer) {
    refuseGroupAdministration(ctx, kGroupRefusal, *v);
    return std::nullopt;
  }
  return "; group held " + v->authority.Summary();
}

// Flush, pushes (with the channel diff when administrator moved), event, audit.
void after_change(db::Db& db, http::Ctx& ctx, const db::PermissionGrant& g, const ws::ChannelSight& sight,
                  const std::string& suffix, bool created) {
  perm::Flush();
  pushPermissionsForSubject(g.subject_type, g.subject_id);
  ws::PushChannelSightDiff(db, sight);
  if (created) broadcastGrantCreated(g);
  else broadcastGrantsDeleted({g.id});
  (void)audit::write_audit_log(db, ctx.user_id, created ? "grant_permission" : "revoke_permission", g.subject_type,
                               g.subject_id, "permission: " + g.permission + suffix, ctx.client_ip);
}

ws::ChannelSight sight_before(db::Db& db, const db::PermissionGrant& g) {
  if (g.permission != perm::kAdministrator) return {};
  return ws::SnapshotChannelSight(db, subjectUsers(g.subject_type, g.subject_id));
}

}  // namespace

http::HandlerFn ListPermissionGrantsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto grants = db::select<db::PermissionGrant>(db, "ORDER BY created_at ASC, rowid ASC");
    if (!grants) return ctx.error(500, "INTERNAL_ERROR", "Failed to query grants");
    std::vector<std::string> ids;
    auto st = db.query("SELECT id FROM user_groups ORDER BY type ASC, name ASC",
                       [&](const db::Row& r) { ids.push_back(r.text(0)); });
    if (!st) return ctx.error(500, "INTERNAL_ERROR", "Failed to query groups");
    auto verdicts = perm::CanAdministerGroups(ctx.user_id, ids);
    if (!verdicts) {
      http::LogWithReq(&ctx, log::Level::Error, "[perm] group authority check failed",
                       log::Attr{"error", json::value(verdicts.error().message)});
      return check_failed(ctx);
    }
    json::array list, authority;
    list.reserve(grants->size());
    for (const auto& g : *grants) list.emplace_back(db::to_json(g));
    for (const auto& id : ids) {
      const auto& v = verdicts->at(id);
      authority.emplace_back(json::object{{"group_id", id},
                                          {"can_administer", v.can_administer},
                                          {"owner_only", v.authority.has_terminal},
                                          {"needs_content", v.needs_content}});
    }
    ctx.json(200, json::object{{"grants", std::move(list)}, {"group_authority", std::move(authority)}});
  };
}

http::HandlerFn CreatePermissionGrantHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto body = bind_grant(ctx);
    if (!body) return ctx.error(400, "BAD_REQUEST", "permission, subject_type and subject_id are required");
    const GrantBody& b = *body;
    if (!perm::IsValidKey(b.permission))
      return ctx.error(400, "BAD_REQUEST", "Unknown permission key", json::object{{"permission", b.permission}});

    std::string suffix;
    if (b.subject_type == "user") {
      auto found = row_exists(db, "SELECT COUNT(*) FROM users WHERE id = ?", b.subject_id);
      if (!found) return check_failed(ctx);
      if (!*found) return ctx.error(404, "NOT_FOUND", "Subject user not found");
    } else if (b.subject_type == "user_group") {
      auto found = row_exists(db, "SELECT COUNT(*) FROM user_groups WHERE id = ?", b.subject_id);
      if (!found) return check_failed(ctx);
      if (!*found) return ctx.error(404, "NOT_FOUND", "Subject group not found");
      auto s = group_rule(ctx, b.subject_id);
      if (!s) return;
      suffix = std::move(*s);
    } else {
      return ctx.error(400, "BAD_REQUEST", "subject_type must be 'user' or 'user_group'");
    }

    auto held = perm::Has(ctx.user_id, b.permission);
    if (!held) return check_failed(ctx);
    if (!*held)
      return ctx.error(403, "FORBIDDEN", "Cannot grant a permission you do not hold",
                       json::object{{"permission", b.permission}});

    auto dup = db.scalar_int(
        "SELECT COUNT(*) FROM permission_grants WHERE permission = ? AND subject_type = ? AND subject_id = ? "
        "AND scope_type = 'server' AND scope_id = ''",
        b.permission, b.subject_type, b.subject_id);
    if (!dup) return ctx.error(500, "INTERNAL_ERROR", "Failed to create grant");
    if (dup->value_or(0) != 0) return ctx.error(409, "CONFLICT", "Grant already exists");

    db::PermissionGrant g;
    g.id = crypto::uuid_v4();
    g.permission = b.permission;
    g.subject_type = b.subject_type;
    g.subject_id = b.subject_id;
    g.scope_type = "server";
    g.scope_id = "";
    g.created_by = ctx.user_id;
    auto sight = sight_before(db, g);
    if (auto ins = db::insert(db, g); !ins) {
      if (isDuplicateGrantErr(ins.error())) return ctx.error(409, "CONFLICT", "Grant already exists");
      http::LogWithReq(&ctx, log::Level::Error, "[perm] grant insert failed",
                       log::Attr{"error", json::value(ins.error().message)});
      return ctx.error(500, "INTERNAL_ERROR", "Failed to create grant");
    }
    after_change(db, ctx, g, sight, suffix, true);
    ctx.json(201, json::object{{"grant", db::to_json(g)}});
  };
}

http::HandlerFn DeletePermissionGrantHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto found = db::find<db::PermissionGrant>(db, std::string(ctx.param("id")));
    if (!found) return ctx.error(500, "INTERNAL_ERROR", "Failed to query grant");
    if (!*found) return ctx.error(404, "NOT_FOUND", "Grant not found");
    const db::PermissionGrant g = std::move(**found);
    if (g.created_by == "system") return ctx.error(400, "BAD_REQUEST", "Cannot delete a protected system grant");

    auto held = perm::Has(ctx.user_id, g.permission);
    if (!held) return check_failed(ctx);
    if (!*held)
      return ctx.error(403, "FORBIDDEN", "Cannot revoke a permission you do not hold",
                       json::object{{"permission", g.permission}});
    std::string suffix;
    if (g.subject_type == "user_group") {
      auto s = group_rule(ctx, g.subject_id);
      if (!s) return;
      suffix = std::move(*s);
    }

    auto sight = sight_before(db, g);
    auto del = db.exec("DELETE FROM permission_grants WHERE id = ?", g.id);
    if (!del) return ctx.error(500, "INTERNAL_ERROR", "Failed to delete grant");
    if (*del == 0) return ctx.error(404, "NOT_FOUND", "Grant not found");  // a concurrent delete won
    after_change(db, ctx, g, sight, suffix, false);
    ctx.json(200, json::object{{"deleted", true}});
  };
}

void register_permission_grant_routes(http::Group& api, db::Db& db) {
  api.get("/permissions/grants", perm::RequirePermission(perm::kManageRoles), ListPermissionGrantsHandler(db));
  api.post("/permissions/grants", perm::RequirePermission(perm::kManageRoles), CreatePermissionGrantHandler(db));
  api.del("/permissions/grants/:id", perm::RequirePermission(perm::kManageRoles), DeletePermissionGrantHandler(db));
}

}  // namespace qirova::api
