// User groups bound to channels and channel groups (declared in channel_group_members.h).
#include <boost/json.hpp>
#include <optional>

#include "api/channel_group_members.h"
#include "api/group_visibility.h"
#include "api/page_exposure.h"
#include "audit/audit.h"
#include "common/log.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "db/schema_channels.h"
#include "http/redact.h"
#include "perm/access.h"
#include "perm/authority.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "ws/visibility.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

constexpr std::string_view kGroupPageMessage =
    "Missing permission: manage_content \xE2\x80\x94 a channel group that holds page channels can only be reshaped "
    "by content managers";
constexpr std::string_view kRefusedCode = "BINDING_REFUSED";

json::value err_value(const Error& e) { return json::value(e.message); }

std::optional<std::string> bind_user_group_id(const http::Ctx& ctx) {
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return std::nullopt;
  auto* g = v->as_object().if_contains("user_group_id");
  if (!g || !g->is_string() || g->get_string().empty()) return std::nullopt;
  return std::string(g->get_string());
}

// The bound user groups, by name then id; answers the request.
void answer_bound(http::Ctx& ctx, db::Db& db, const char* table, const char* column, const std::string& id) {
  auto rows = db::select<db::UserGroup>(
      db, std::string("WHERE id IN (SELECT user_group_id FROM ") + table + " WHERE " + column +
              " = ?) ORDER BY name ASC, id ASC",
      id);
  if (!rows) return ctx.error(500, "INTERNAL_ERROR", "Failed to list groups");
  json::array out;
  for (const auto& g : *rows) out.emplace_back(db::to_json(g));
  ctx.json(200, json::object{{"groups", std::move(out)}});
}

struct Refusal {
  int status = 0;
  std::string code, message;
  json::object details;
};
Error refused(std::optional<Refusal>& slot, Refusal r) {
  slot = std::move(r);
  return Error{std::string(kRefusedCode), slot->message};
}

void answer_page_channel(http::Ctx& ctx) {
  ctx.error(403, "FORBIDDEN", kPageExposureMessage, json::object{{"permission", perm::kManageContent}});
}

// The after-change row of a channel group; on a failed read the before row marked
// private, so the full refresh follows.
db::ChannelGroup reread_group(db::Db& db, db::ChannelGroup before) {
  auto re = db::find<db::ChannelGroup>(db, before.id);
  if (re && *re) return **re;
  before.is_private = 1;
  return before;
}

void binding_change(db::Db& db, const ws::ChannelAudience& audience, const db::ChannelGroup& before,
                    const db::ChannelGroup& after) {
  if (before.is_private != 1 && after.is_private != 1) {
    audience.RequestVoiceRecheck();
    return;
  }
  broadcastCurrentGroupList(db);
  audience.BroadcastReloaded();
}

}  // namespace

// ---- channels ------------------------------------------------------------------

http::HandlerFn ListChannelUserGroupsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    const std::string id(ctx.param("id"));
    auto can = perm::CanSeeChannel(ctx.user_id, id);
    if (!can && can.error().code == perm::kNotFoundCode) return ctx.error(404, "NOT_FOUND", "Channel not found");
    if (!can) return ctx.error(500, "INTERNAL_ERROR", "Failed to check access");
    if (!*can) return ctx.error(403, "FORBIDDEN", "You do not have access to this channel");
    answer_bound(ctx, db, "channel_user_groups", "channel_id", id);
  };
}

http::HandlerFn AddChannelUserGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto gid = bind_user_group_id(ctx);
    if (!gid) return ctx.error(400, "BAD_REQUEST", "Invalid request body");
    const std::string id(ctx.param("id"));
    auto c = db::find<db::Channel>(db, id);
    if (!c) return ctx.error(500, "INTERNAL_ERROR", "Failed to read channel");
    if (!*c) return ctx.error(404, "NOT_FOUND", "Channel not found");
    auto ug = db.scalar_int("SELECT COUNT(*) FROM user_groups WHERE id = ?", *gid);
    if (!ug) return ctx.error(500, "INTERNAL_ERROR", "Failed to read user group");
    if (ug->value_or(0) == 0) return ctx.error(404, "NOT_FOUND", "User group not found");
    if ((*c)->type == "page") {
      auto ok = perm::Has(ctx.user_id, perm::kManageContent);
      if (!ok) return ctx.error(500, "INTERNAL_ERROR", "Permission check failed");
      if (!*ok) return answer_page_channel(ctx);
    }
    auto dup = db.scalar_int("SELECT COUNT(*) FROM channel_user_groups WHERE channel_id = ? AND user_group_id = ?", id,
                             *gid);
    if (dup && dup->value_or(0) > 0) return ctx.error(409, "CONFLICT", "Group already assigned");
    auto audience = ws::snapshotPrivateChannelAudience(db, {id});
    if (!audience) return ctx.error(500, "INTERNAL_ERROR", "Failed to read channel visibility");
    std::optional<Refusal> refusal;
    auto st = db.transaction([&](db::Tx& tx) -> Status {
      auto cur = db::find<db::Channel>(tx, id);
      if (!cur) return std::unexpected(cur.error());
      if (!*cur) return std::unexpected(refused(refusal, {404, "NOT_FOUND", "Channel not found", {}}));
      if ((*cur)->type == "page")
        if (auto ok = requirePageExposureKey(tx, ctx.user_id); !ok) return ok;
      db::ChannelUserGroup b;
      b.channel_id = id;
      b.user_group_id = *gid;
      return db::insert(tx, b);
    });
    if (!st) {
      if (refusal) return ctx.error(refusal->status, refusal->code, refusal->message);
      if (isPageExposureRefusal(st.error())) return answer_page_channel(ctx);
      // A binding inserted meanwhile by another request.
      if (db::is_unique_violation(st.error())) return ctx.error(409, "CONFLICT", "Group already assigned");
      return ctx.error(500, "INTERNAL_ERROR", "Failed to assign group");
    }
    audience->BroadcastReloaded();
    (void)audit::write_audit_log(db, ctx.user_id, "add_channel_user_group", "channel", id, "group: " + *gid,
                                 ctx.client_ip);
    ctx.json(201, json::object{{"assigned", true}});
  };
}

http::HandlerFn RemoveChannelUserGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    const std::string id(ctx.param("id")), gid(ctx.param("group_id"));
    auto audience = ws::snapshotPrivateChannelAudience(db, {id});
    if (!audience) return ctx.error(500, "INTERNAL_ERROR", "Failed to read channel visibility");
    auto del = db.exec("DELETE FROM channel_user_groups WHERE channel_id = ? AND user_group_id = ?", id, gid);
    if (!del) return ctx.error(500, "INTERNAL_ERROR", "Failed to remove group");
    if (*del == 0) return ctx.error(404, "NOT_FOUND", "Group not assigned to channel");
    audience->BroadcastReloaded();
    (void)audit::write_audit_log(db, ctx.user_id, "remove_channel_user_group", "channel", id, "group: " + gid,
                                 ctx.client_ip);
    ctx.json(200, json::object{{"removed", true}});
  };
}

// ---- channel groups ---------------------------------------------------------------

http::HandlerFn ListChannelGroupUserGroupsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    const std::string id(ctx.param("id"));
    auto sm = perm::CanSeeOrManageGroup(ctx.user_id, id);
    if (!sm && sm.error().code == perm::kNotFoundCode) return ctx.error(404, "NOT_FOUND", "Group not found");
    if (!sm) return ctx.error(500, "INTERNAL_ERROR", "Failed to check access");
    if (!sm->can_see) return ctx.error(403, "FORBIDDEN", "You do not have access to this group");
    answer_bound(ctx, db, "channel_group_user_groups", "channel_group_id", id);
  };
}

http::HandlerFn AddChannelGroupUserGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto gid = bind_user_group_id(ctx);
    if (!gid) return ctx.error(400, "BAD_REQUEST", "Invalid request body");
    const std::string id(ctx.param("id"));
    auto g = db::find<db::ChannelGroup>(db, id);
    if (!g) return ctx.error(500, "INTERNAL_ERROR", "Failed to read group");
    if (!*g) return ctx.error(404, "NOT_FOUND", "Group not found");
    auto ug = db.scalar_int("SELECT COUNT(*) FROM user_groups WHERE id = ?", *gid);
    if (!ug) return ctx.error(500, "INTERNAL_ERROR", "Failed to read user group");
    if (ug->value_or(0) == 0) return ctx.error(404, "NOT_FOUND", "User group not found");
    auto audience = ws::snapshotBoundAudience(db, {}, {id});
    if (!audience) return ctx.error(500, "INTERNAL_ERROR", "Failed to read channel visibility");
    audience->anyVoice = true;

    std::optional<Refusal> refusal;
    auto st = db.transaction([&](db::Tx& tx) -> Status {
      auto cur = db::find<db::ChannelGroup>(tx, id);
      if (!cur) return std::unexpected(cur.error());
      if (!*cur) return std::unexpected(refused(refusal, {404, "NOT_FOUND", "Group not found", {}}));
      auto n = tx.scalar_int("SELECT COUNT(*) FROM user_groups WHERE id = ?", *gid);
      if (!n) return std::unexpected(n.error());
      if (n->value_or(0) == 0) return std::unexpected(refused(refusal, {404, "NOT_FOUND", "User group not found", {}}));
      auto pages = perm::GroupHoldsPageChannels(tx, id);
      if (!pages) return std::unexpected(pages.error());
      if (*pages)
        if (auto ok = requirePageExposureKey(tx, ctx.user_id); !ok) return ok;
      auto dup = tx.scalar_int(
          "SELECT COUNT(*) FROM channel_group_user_groups WHERE channel_group_id = ? AND user_group_id = ?", id, *gid);
      if (!dup) return std::unexpected(dup.error());
      if (dup->value_or(0) > 0) return std::unexpected(refused(refusal, {409, "CONFLICT", "Group already assigned", {}}));
      db::ChannelGroupUserGroup b;
      b.channel_group_id = id;
      b.user_group_id = *gid;
      return db::insert(tx, b);
    });
    if (!st) {
      if (refusal) return ctx.error(refusal->status, refusal->code, refusal->message);
      if (isPageExposureRefusal(st.error()))
        return ctx.error(403, "FORBIDDEN", kGroupPageMessage, json::object{{"permission", perm::kManageContent}});
      if (db::is_unique_violation(st.error())) return ctx.error(409, "CONFLICT", "Group already assigned");
      http::LogWithReq(&ctx, log::Level::Error, "[channel_group] bind user group failed",
                       log::Attr{"group_id", json::value(id)}, log::Attr{"error", err_value(st.error())});
      return ctx.error(500, "INTERNAL_ERROR", "Failed to assign group");
    }
    binding_change(db, *audience, **g, reread_group(db, **g));
    (void)audit::write_audit_log(db, ctx.user_id, "add_channel_group_user_group", "channel_group", id,
                                 "group: " + *gid, ctx.client_ip);
    ctx.json(201, json::object{{"assigned", true}});
  };
}

http::HandlerFn RemoveChannelGroupUserGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    const std::string id(ctx.param("id")), gid(ctx.param("group_id"));
    auto g = db::find<db::ChannelGroup>(db, id);
    if (!g) return ctx.error(500, "INTERNAL_ERROR", "Failed to read group");
    db::ChannelGroup before;
    before.id = id;
    if (*g) before = **g;
    auto audience = ws::snapshotBoundAudience(db, {}, {id});
    if (!audience) return ctx.error(500, "INTERNAL_ERROR", "Failed to read channel visibility");
    audience->anyVoice = true;
    auto del = db.exec("DELETE FROM channel_group_user_groups WHERE channel_group_id = ? AND user_group_id = ?", id, gid);
    if (!del) {
      http::LogWithReq(&ctx, log::Level::Error, "[channel_group] unbind user group failed",
                       log::Attr{"group_id", json::value(id)}, log::Attr{"error", err_value(del.error())});
      return ctx.error(500, "INTERNAL_ERROR", "Failed to remove group");
    }
    if (*del == 0) return ctx.error(404, "NOT_FOUND", "Group not assigned");
    binding_change(db, *audience, before, reread_group(db, before));
    (void)audit::write_audit_log(db, ctx.user_id, "remove_channel_group_user_group", "channel_group", id,
                                 "group: " + gid, ctx.client_ip);
    ctx.json(200, json::object{{"removed", true}});
  };
}

void register_user_group_binding_routes(http::Group& api, db::Db& db) {
  auto gate = [] { return perm::RequirePermission(perm::kManageChannels); };
  api.get("/channels/:id/user-groups", ListChannelUserGroupsHandler(db));
  api.post("/channels/:id/user-groups", gate(), AddChannelUserGroupHandler(db));
  api.del("/channels/:id/user-groups/:group_id", gate(), RemoveChannelUserGroupHandler(db));
  api.get("/channel-groups/:id/user-groups", ListChannelGroupUserGroupsHandler(db));
  api.post("/channel-groups/:id/user-groups", gate(), AddChannelGroupUserGroupHandler(db));
  api.del("/channel-groups/:id/user-groups/:group_id", gate(), RemoveChannelGroupUserGroupHandler(db));
}

}  // namespace qirova::api
