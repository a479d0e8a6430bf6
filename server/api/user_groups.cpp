#include "api/user_groups.h"

#include <boost/json.hpp>
#include <optional>
#include <set>

#include "api/page_exposure.h"
#include "api/admin_routes.h"
#include "api/user_group_audience.h"
#include "audit/audit.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/text_guard.h"
#include "common/log.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "hooks/hooks.h"
#include "http/redact.h"
#include "perm/authority.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "users/grants.h"
#include "users/permission_push.h"
#include "ws/channel_sight.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

constexpr size_t kMaxName = 100;
constexpr size_t kMaxColor = 32;
constexpr std::string_view kManageRefusal = "Cannot manage a group that holds permissions you lack";
constexpr std::string_view kAddPageMessage =
    "Missing permission: manage_content \xE2\x80\x94 adding a member to a user group assigned to a channel group "
    "that holds page channels is for content managers";
constexpr std::string_view kRefusedCode = "USER_GROUP_REFUSED";

json::value err_value(const Error& e) { return json::value(e.message); }

struct GroupFields {
  std::optional<std::string> name, color;
};

// Optional text members (null reads as absent); the bounds hold for both.
std::optional<GroupFields> bind_fields(const http::Ctx& ctx) {
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return std::nullopt;
  GroupFields f;
  for (auto [key, out] : {std::pair{"name", &f.name}, std::pair{"color", &f.color}}) {
    auto* m = v->as_object().if_contains(key);
    if (!m || m->is_null()) continue;
    if (!m->is_string()) return std::nullopt;
    *out = std::string(m->get_string());
  }
  if (f.name && str::utf8_length(*f.name) > kMaxName) return std::nullopt;
  if (f.name && str::has_control(*f.name)) return std::nullopt;  // a name is one line
  if (f.color && f.color->size() > kMaxColor) return std::nullopt;
  return f;
}

// Loads the group of the path; false when answered (404 for any failure).
bool load_group(http::Ctx& ctx, db::Db& db, db::UserGroup& out) {
  auto g = db::find<db::UserGroup>(db, std::string(ctx.param("id")));
  if (!g || !*g) {
    ctx.error(404, "NOT_FOUND", "Group not found");
    return false;
  }
  out = std::move(**g);
  return true;
}

// The administration rule; the verdict when allowed, otherwise answered.
std::optional<perm::GroupVerdict> administer(http::Ctx& ctx, const db::UserGroup& g) {
  auto v = perm::CanAdministerGroupVerdict(ctx.user_id, g.id);
  if (!v) {
    ctx.error(500, "INTERNAL_ERROR", "Permission check failed");
    return std::nullopt;
  }
  if (!v->can_administer) {
    AnswerRefusal(ctx, users::GroupAdministrationRefusal(kManageRefusal, *v));
    return std::nullopt;
  }
  return std::move(*v);
}

bool holds_administrator(const perm::GroupAuthority& a) {
  return std::find(a.keys.begin(), a.keys.end(), perm::kAdministrator) != a.keys.end();
}

// After a change of members: flush, the permission pushes, the administrator diff
// (when the group holds it), then the bound-channel diff.
void after_membership(db::Db& db, const std::vector<std::string>& users, const ws::ChannelSight& sight,
                      const UserGroupAudience& audience) {
  perm::Flush();
  users::pushPermissionsForUsers(users);
  ws::PushChannelSightDiff(db, sight);
  audience.BroadcastReloaded();
}

std::string member_details(const std::string& user, const perm::GroupVerdict& v) {
  return "user: " + user + "; held " + v.authority.Summary();
}

}  // namespace

http::HandlerFn ListUserGroupsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto groups = db::select<db::UserGroup>(db, "ORDER BY type ASC, name ASC");
    if (!groups) return ctx.error(500, "INTERNAL_ERROR", "Failed to list groups");
    json::array out;
    for (const auto& g : *groups) out.emplace_back(db::to_json(g));
    ctx.json(200, json::object{{"groups", std::move(out)}});
  };
}

http::HandlerFn CreateUserGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto f = bind_fields(ctx);
    if (!f || !f->name || f->name->empty()) return ctx.error(400, "BAD_REQUEST", "Invalid request body");
    db::UserGroup g;
    g.id = crypto::uuid_v4();
    g.name = *f->name;
    g.color = f->color.value_or("");
    g.type = "custom";
    g.created_by = ctx.user_id;
    if (auto ins = db::insert(db, g); !ins) return ctx.error(500, "INTERNAL_ERROR", "Failed to create group");
    hooks::Broadcast("USER_GROUP_CREATE", json::object{{"group", db::to_json(g)}});
    (void)audit::write_audit_log(db, ctx.user_id, "create_user_group", "user_group", g.id, "name: " + g.name,
                                 ctx.client_ip);
    ctx.json(201, json::object{{"group", db::to_json(g)}});
  };
}

http::HandlerFn UpdateUserGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    db::UserGroup g;
    if (!load_group(ctx, db, g)) return;
    auto f = bind_fields(ctx);
    if (!f) return ctx.error(400, "BAD_REQUEST", "Invalid request body");
    if (f->name || f->color) {
      Result<int64_t> r = f->name && f->color
                              ? db.exec("UPDATE user_groups SET name = ?, color = ? WHERE id = ?", *f->name, *f->color, g.id)
                          : f->name ? db.exec("UPDATE user_groups SET name = ? WHERE id = ?", *f->name, g.id)
                                    : db.exec("UPDATE user_groups SET color = ? WHERE id = ?", *f->color, g.id);
      if (!r) return ctx.error(500, "INTERNAL_ERROR", "Failed to update group");
    }
    if (auto re = db::find<db::UserGroup>(db, g.id); re && *re) g = **re;
    hooks::Broadcast("USER_GROUP_UPDATE", json::object{{"group", db::to_json(g)}});
    (void)audit::write_audit_log(db, ctx.user_id, "update_user_group", "user_group", g.id, "updated", ctx.client_ip);
    ctx.json(200, json::object{{"group", db::to_json(g)}});
  };
}

http::HandlerFn DeleteUserGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    db::UserGroup g;
    if (!load_group(ctx, db, g)) return;
    if (g.type == "system") return ctx.error(400, "BAD_REQUEST", "Cannot delete system groups");
    auto verdict = administer(ctx, g);
    if (!verdict) return;

    auto members = perm::GetGroupMemberIDs(g.id);
    if (!members) {
      log::warn("delete user group: member collection failed, permission push skipped",
                {{"group_id", json::value(g.id)}, {"error", err_value(members.error())}});
      members = std::vector<std::string>{};
    }
    auto audience = snapshotUserGroupChannelAudience(db, g.id);
    if (!audience) return ctx.error(500, "INTERNAL_ERROR", "Failed to read channel visibility");
    ws::ChannelSight sight;
    if (holds_administrator(verdict->authority)) sight = ws::SnapshotChannelSight(db, *members);

    bool on_terminal = verdict->authority.has_terminal;
    // The group's grants are read inside the deletion, so each deleted one is announced.
    std::vector<std::string> grants;
    auto grant_lock = users::LockGrantSubjects();
    auto st = db.transaction([&](db::Tx& tx) -> Status {
      grants = users::grantIDsForSubject(tx, "user_group", g.id);
      // Every row that names the group goes with it, so nothing keeps lending it authority.
      static constexpr const char* kSteps[] = {
          "DELETE FROM user_group_members WHERE group_id = ?",
          "DELETE FROM channel_user_groups WHERE user_group_id = ?",
          "DELETE FROM channel_group_user_groups WHERE user_group_id = ?",
          "DELETE FROM permission_grants WHERE subject_type = 'user_group' AND subject_id = ?",
          "DELETE FROM note_editor_groups WHERE user_group_id = ?",
          "DELETE FROM wh_ip_publisher_groups WHERE user_group_id = ?",
          "DELETE FROM sticker_pack_user_groups WHERE user_group_id = ?",
          "DELETE FROM sound_pack_user_groups WHERE user_group_id = ?",
          "DELETE FROM badge_user_groups WHERE user_group_id = ?",
          "DELETE FROM terminal_user_groups WHERE user_group_id = ?",
          "DELETE FROM user_groups WHERE id = ?",
      };
      for (const char* sql : kSteps)
        if (auto r = tx.exec(sql, g.id); !r) return std::unexpected(r.error());
      return {};
    });
    if (!st) {
      http::LogWithReq(&ctx, log::Level::Error, "[user_group] delete failed", log::Attr{"group_id", json::value(g.id)},
                       log::Attr{"error", err_value(st.error())});
      return ctx.error(500, "INTERNAL_ERROR", "Failed to delete group");
    }
    perm::Flush();
    users::pushPermissionsForUsers(*members);
    ws::PushChannelSightDiff(db, sight);
    audience->BroadcastReloaded();
    if (on_terminal) hooks::RecheckSideAccess();
    users::broadcastGrantsDeleted(grants);
    hooks::Broadcast("USER_GROUP_DELETE", json::object{{"group_id", g.id}});
    (void)audit::write_audit_log(db, ctx.user_id, "delete_user_group", "user_group", g.id,
                                 "name: " + g.name + "; held " + verdict->authority.Summary(), ctx.client_ip);
    ctx.json(200, json::object{{"deleted", true}});
  };
}

http::HandlerFn ListUserGroupMembersHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    db::UserGroup g;
    if (!load_group(ctx, db, g)) return;
    json::array out;
    auto entry = [&](const db::Row& r) {
      out.emplace_back(json::object{
          {"group_id", g.id}, {"user_id", r.text(0)}, {"username", r.text(1)}, {"nickname", r.text(2)}});
    };
    Status st;
    if (g.type == "system") {
      auto ids = perm::GetGroupMemberIDs(g.id);
      if (!ids) return ctx.error(500, "INTERNAL_ERROR", "Failed to list members");
      std::set<std::string> want(ids->begin(), ids->end());
      st = db.query("SELECT id, username, nickname FROM users ORDER BY created_at ASC, id ASC", [&](const db::Row& r) {
        if (want.contains(r.text(0))) entry(r);
      });
    } else {
      st = db.query(
          "SELECT m.user_id, COALESCE(u.username, ''), COALESCE(u.nickname, '') FROM user_group_members m "
          "LEFT JOIN users u ON u.id = m.user_id WHERE m.group_id = ? ORDER BY m.created_at ASC, m.user_id ASC",
          entry, g.id);
    }
    if (!st) return ctx.error(500, "INTERNAL_ERROR", "Failed to list members");
    ctx.json(200, json::object{{"members", std::move(out)}});
  };
}

namespace {

struct AddRefusal {
  int status = 0;
  std::string code, message;
};

Status insert_member(db::Tx& tx, const db::UserGroup& g, db::UserGroupMember& m, const std::string& actor,
                     std::optional<AddRefusal>& refusal) {
  auto refuse = [&](AddRefusal r) {
    refusal = std::move(r);
    return std::unexpected(Error{std::string(kRefusedCode), refusal->message});
  };
  auto group = tx.scalar_int("SELECT COUNT(*) FROM user_groups WHERE id = ?", g.id);
  if (!group) return std::unexpected(group.error());
  if (group->value_or(0) == 0) return refuse({404, "NOT_FOUND", "Group not found"});
  auto pages = perm::UserGroupConfersPageVisibility(tx, g.id);
  if (!pages) return std::unexpected(pages.error());
  if (*pages)
    if (auto st = requirePageExposureKey(tx, actor); !st) return st;
  auto user = tx.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", m.user_id);
  if (!user) return std::unexpected(user.error());
  if (user->value_or(0) == 0) return refuse({404, "NOT_FOUND", "User not found"});
  auto dup = tx.scalar_int("SELECT COUNT(*) FROM user_group_members WHERE group_id = ? AND user_id = ?", g.id, m.user_id);
  if (!dup) return std::unexpected(dup.error());
  if (dup->value_or(0) > 0) return refuse({409, "CONFLICT", "User already in group"});
  return db::insert(tx, m);
}

}  // namespace

http::HandlerFn AddUserGroupMemberHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    db::UserGroup g;
    if (!load_group(ctx, db, g)) return;
    if (g.type == "system") return ctx.error(400, "BAD_REQUEST", "Cannot modify system group members");
    auto verdict = administer(ctx, g);
    if (!verdict) return;
    auto v = ctx.body_json();
    std::string user_id;
    if (v && v->is_object())
      if (auto* u = v->as_object().if_contains("user_id"); u && u->is_string()) user_id = u->get_string();
    if (user_id.empty()) return ctx.error(400, "BAD_REQUEST", "Invalid request body");
    auto dup = db.scalar_int("SELECT COUNT(*) FROM user_group_members WHERE group_id = ? AND user_id = ?", g.id, user_id);
    if (dup && dup->value_or(0) > 0) return ctx.error(409, "CONFLICT", "User already in group");

    auto audience = snapshotUserGroupChannelAudience(db, g.id);
    if (!audience) return ctx.error(500, "INTERNAL_ERROR", "Failed to read channel visibility");
    ws::ChannelSight sight;
    if (holds_administrator(verdict->authority)) sight = ws::SnapshotChannelSight(db, {user_id});
    db::UserGroupMember m;
    m.group_id = g.id;
    m.user_id = user_id;
    std::optional<AddRefusal> refusal;
    auto st = db.transaction([&](db::Tx& tx) -> Status { return insert_member(tx, g, m, ctx.user_id, refusal); });
    if (!st) {
      if (refusal) return ctx.error(refusal->status, refusal->code, refusal->message);
      if (isPageExposureRefusal(st.error()))
        return ctx.error(403, "FORBIDDEN", kAddPageMessage, json::object{{"permission", perm::kManageContent}});
      if (db::is_unique_violation(st.error())) return ctx.error(409, "CONFLICT", "User already in group");
      http::LogWithReq(&ctx, log::Level::Error, "[user_group] add member failed",
                       log::Attr{"group_id", json::value(g.id)}, log::Attr{"error", err_value(st.error())});
      return ctx.error(500, "INTERNAL_ERROR", "Failed to add member");
    }
    after_membership(db, {user_id}, sight, *audience);
    hooks::Broadcast("USER_GROUP_MEMBER_ADD", json::object{{"group_id", g.id}, {"user_id", user_id}});
    (void)audit::write_audit_log(db, ctx.user_id, "add_user_group_member", "user_group", g.id,
                                 member_details(user_id, *verdict), ctx.client_ip);
    ctx.json(201, json::object{{"member", db::to_json(m)}});
  };
}

http::HandlerFn RemoveUserGroupMemberHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    db::UserGroup g;
    if (!load_group(ctx, db, g)) return;
    if (g.type == "system") return ctx.error(400, "BAD_REQUEST", "Cannot modify system group members");
    auto verdict = administer(ctx, g);
    if (!verdict) return;
    const std::string user_id(ctx.param("user_id"));
    auto audience = snapshotUserGroupChannelAudience(db, g.id);
    if (!audience) return ctx.error(500, "INTERNAL_ERROR", "Failed to read channel visibility");
    ws::ChannelSight sight;
    if (holds_administrator(verdict->authority)) sight = ws::SnapshotChannelSight(db, {user_id});
    auto del = db.exec("DELETE FROM user_group_members WHERE group_id = ? AND user_id = ?", g.id, user_id);
    if (!del) return ctx.error(500, "INTERNAL_ERROR", "Failed to remove member");
    if (*del == 0) return ctx.error(404, "NOT_FOUND", "Member not found in group");
    after_membership(db, {user_id}, sight, *audience);
    hooks::Broadcast("USER_GROUP_MEMBER_REMOVE", json::object{{"group_id", g.id}, {"user_id", user_id}});
    (void)audit::write_audit_log(db, ctx.user_id, "remove_user_group_member", "user_group", g.id,
                                 member_details(user_id, *verdict), ctx.client_ip);
    ctx.json(200, json::object{{"removed", true}});
  };
}

void register_user_group_routes(http::Group& api, db::Db& db) {
  auto gate = [] { return perm::RequirePermission(perm::kManageRoles); };
  api.get("/user-groups", ListUserGroupsHandler(db));
  api.post("/user-groups", gate(), CreateUserGroupHandler(db));
  api.patch("/user-groups/:id", gate(), UpdateUserGroupHandler(db));
  api.del("/user-groups/:id", gate(), DeleteUserGroupHandler(db));
  api.get("/user-groups/:id/members", ListUserGroupMembersHandler(db));
  api.post("/user-groups/:id/members", gate(), AddUserGroupMemberHandler(db));
  api.del("/user-groups/:id/members/:user_id", gate(), RemoveUserGroupMemberHandler(db));
}

}  // namespace qirova::api
