#include "api/channel_group_members.h"

#include <boost/json.hpp>
#include <optional>

#include "api/group_visibility.h"
#include "api/page_exposure.h"
#include "audit/audit.h"
#include "common/log.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "http/redact.h"
#include "perm/access.h"
#include "perm/authority.h"
#include "perm/perm.h"
#include "ws/visibility.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

constexpr std::string_view kRefusedCode = "GROUP_MEMBER_REFUSED";
constexpr std::string_view kAddPageMessage =
    "Missing permission: manage_content \xE2\x80\x94 adding a member to a channel group that holds page channels is "
    "for content managers";
constexpr std::string_view kAddRefusal = "Only group owners or server admins can add members";
constexpr std::string_view kRemoveRefusal = "Only group owners or server admins can remove members";

struct Refusal {
  int status = 0;
  std::string code, message;
  json::object details;
};

json::value err_value(const Error& e) { return json::value(e.message); }

void answer(http::Ctx& ctx, const Refusal& r) { ctx.error(r.status, r.code, r.message, r.details); }

// The private group of the path; a refusal when missing, unreadable or public.
std::optional<Refusal> load_private_group(http::Ctx& ctx, db::Db& db, db::ChannelGroup& out) {
  auto g = db::find<db::ChannelGroup>(db, std::string(ctx.param("id")));
  if (!g) return Refusal{500, "database_error", "Failed to fetch group", {}};
  if (!*g) return Refusal{404, "group_not_found", "Group not found", {}};
  out = std::move(**g);
  if (out.is_private != 1) return Refusal{400, "not_private_group", "Group is not private", {}};
  return std::nullopt;
}

// A manage_channels holder or an owner of the group.
std::optional<Refusal> may_manage_members(const std::string& user, const std::string& group, std::string_view refusal,
                                          bool* manager = nullptr) {
  auto manage = perm::Has(user, perm::kManageChannels);
  if (!manage) return Refusal{500, "database_error", "Failed to check permission", {}};
  auto owner = perm::IsGroupOwner(user, group);
  if (!owner) return Refusal{500, "database_error", "Failed to check ownership", {}};
  if (manager) *manager = *manage;
  if (!*manage && !*owner) return Refusal{403, "access_denied", std::string(refusal), {}};
  return std::nullopt;
}

Status add_member_tx(db::Tx& tx, const db::ChannelGroupMember& m, const std::string& actor,
                     std::optional<Refusal>& refusal) {
  auto refuse = [&](Refusal r) {
    refusal = std::move(r);
    return std::unexpected(Error{std::string(kRefusedCode), refusal->message});
  };
  auto g = db::find<db::ChannelGroup>(tx, m.group_id);
  if (!g) return std::unexpected(g.error());
  if (!*g) return refuse({404, "group_not_found", "Group not found", {}});
  if ((*g)->is_private != 1) return refuse({400, "not_private_group", "Group is not private", {}});
  auto manage = perm::HasOn(tx, actor, perm::kManageChannels);
  if (!manage) return std::unexpected(manage.error());
  if (!*manage) {
    auto own = tx.scalar_int(
        "SELECT COUNT(*) FROM channel_group_members WHERE group_id = ? AND user_id = ? AND role = 'owner'", m.group_id,
        actor);
    if (!own) return std::unexpected(own.error());
    if (own->value_or(0) == 0) return refuse({403, "access_denied", std::string(kAddRefusal), {}});
  }
  auto user = tx.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", m.user_id);
  if (!user) return std::unexpected(user.error());
  if (user->value_or(0) == 0) return refuse({404, "user_not_found", "Target user not found", {}});
  auto pages = perm::GroupHoldsPageChannels(tx, m.group_id);
  if (!pages) return std::unexpected(pages.error());
  if (*pages) {
    auto st = requirePageExposureKey(tx, actor);
    if (!st && isPageExposureRefusal(st.error()))
      return refuse({403, "FORBIDDEN", std::string(kAddPageMessage), {{"permission", perm::kManageContent}}});
    if (!st) return st;
  }
  auto dup = tx.scalar_int("SELECT COUNT(*) FROM channel_group_members WHERE group_id = ? AND user_id = ?", m.group_id,
                           m.user_id);
  if (!dup) return std::unexpected(dup.error());
  if (dup->value_or(0) > 0) return refuse({409, "already_member", "User is already a member of this group", {}});
  return db::insert(tx, m);
}

}  // namespace

http::HandlerFn ListGroupMembersHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto g = db::find<db::ChannelGroup>(db, std::string(ctx.param("id")));
    if (!g) return ctx.error(500, "database_error", "Failed to fetch group");
    if (!*g) return ctx.error(404, "group_not_found", "Group not found");
    auto sm = perm::CanSeeOrManageGroup(ctx.user_id, (*g)->id);
    if (!sm) return ctx.error(500, "database_error", "Failed to check access");
    if (!sm->can_see) return ctx.error(403, "access_denied", "You are not a member of this group");
    if ((*g)->is_private != 1) return ctx.error(400, "not_private_group", "Group is not private");
    auto rows = db::select<db::ChannelGroupMember>(db, "WHERE group_id = ? ORDER BY created_at ASC, user_id ASC",
                                                   (*g)->id);
    if (!rows) return ctx.error(500, "database_error", "Failed to fetch members");
    bool holds = false;
    bool manager = false;
    if (!may_manage_members(ctx.user_id, (*g)->id, "", &manager) || manager) {
      auto pages = perm::GroupHoldsPageChannels(db, (*g)->id);
      if (!pages) return ctx.error(500, "database_error", "Failed to fetch members");
      holds = *pages;
    }
    json::array out;
    for (const auto& m : *rows) out.emplace_back(db::to_json(m));
    ctx.json(200, json::object{{"members", std::move(out)}, {"holds_page_channels", holds}});
  };
}

http::HandlerFn AddGroupMemberHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto v = ctx.body_json();
    db::ChannelGroupMember m;
    if (v && v->is_object()) {
      const auto& o = v->as_object();
      if (auto* u = o.if_contains("user_id"); u && u->is_string()) m.user_id = u->get_string();
      if (auto* r = o.if_contains("role"); r && r->is_string()) m.role = r->get_string();
    }
    // Only the two roles with a meaning are accepted.
    if (m.user_id.empty() || (m.role != "owner" && m.role != "member"))
      return ctx.error(400, "invalid_request", "Invalid request body");
    db::ChannelGroup g;
    if (auto r = load_private_group(ctx, db, g)) return answer(ctx, *r);
    if (auto r = may_manage_members(ctx.user_id, g.id, kAddRefusal)) return answer(ctx, *r);
    auto user = db.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", m.user_id);
    if (!user) return ctx.error(500, "database_error", "Failed to fetch user");
    if (user->value_or(0) == 0) return ctx.error(404, "user_not_found", "Target user not found");
    auto dup = db::find<db::ChannelGroupMember>(db, g.id, m.user_id);
    if (!dup) return ctx.error(500, "database_error", "Failed to check membership");
    if (*dup) return ctx.error(409, "already_member", "User is already a member of this group");

    ws::ChannelAudience audience = ws::snapshotGroupChannelAudience(db, g.id);
    m.group_id = g.id;
    std::optional<Refusal> refusal;
    auto st = db.transaction([&](db::Tx& tx) -> Status { return add_member_tx(tx, m, ctx.user_id, refusal); });
    if (!st) {
      if (refusal) return answer(ctx, *refusal);
      if (db::is_unique_violation(st.error()))
        return ctx.error(409, "already_member", "User is already a member of this group");
      http::LogWithReq(&ctx, log::Level::Error, "[channel_group] add member failed",
                       log::Attr{"group_id", json::value(g.id)}, log::Attr{"error", err_value(st.error())});
      return ctx.error(500, "database_error", "Failed to add member");
    }
    broadcastGroupMembershipChange(&ctx, db, g.id, audience);
    (void)audit::write_audit_log(db, ctx.user_id, "add_channel_group_member", "user", m.user_id,
                                 "group_id: " + g.id + "; role: " + m.role, ctx.client_ip);
    ctx.json(201, json::object{{"member", db::to_json(m)}});
  };
}

http::HandlerFn RemoveGroupMemberHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    db::ChannelGroup g;
    if (auto r = load_private_group(ctx, db, g)) return answer(ctx, *r);
    if (auto r = may_manage_members(ctx.user_id, g.id, kRemoveRefusal)) return answer(ctx, *r);
    const std::string user_id(ctx.param("user_id"));
    auto row = db::find<db::ChannelGroupMember>(db, g.id, user_id);
    if (!row) return ctx.error(500, "database_error", "Failed to fetch member");
    if (!*row) return ctx.error(404, "member_not_found", "Member not found");

    ws::ChannelAudience audience = ws::snapshotGroupChannelAudience(db, g.id);
    // The owner count and the delete share one transaction, so two owners removing
    // each other at once leave one owner.
    std::optional<Refusal> refusal;
    std::string role;
    auto st = db.transaction([&](db::Tx& tx) -> Status {
      auto cur = db::find<db::ChannelGroupMember>(tx, g.id, user_id);
      if (!cur) return std::unexpected(cur.error());
      if (!*cur) {
        refusal = Refusal{404, "member_not_found", "Member not found", {}};
        return fail("gone");
      }
      role = (*cur)->role;
      if (role == "owner") {
        auto n = tx.scalar_int("SELECT COUNT(*) FROM channel_group_members WHERE group_id = ? AND role = 'owner'", g.id);
        if (!n || n->value_or(0) <= 1) {
          refusal = Refusal{409, "last_owner", "Cannot remove the last owner of the group", {}};
          return fail("last owner");
        }
      }
      auto del = tx.exec("DELETE FROM channel_group_members WHERE group_id = ? AND user_id = ?", g.id, user_id);
      if (!del) return std::unexpected(del.error());
      return {};
    });
    if (!st) {
      if (refusal) return answer(ctx, *refusal);
      return ctx.error(500, "database_error", "Failed to remove member");
    }
    broadcastGroupMembershipChange(&ctx, db, g.id, audience);
    (void)audit::write_audit_log(db, ctx.user_id, "remove_channel_group_member", "user", user_id,
                                 "group_id: " + g.id + "; role: " + role, ctx.client_ip);
    ctx.status_only(204);
  };
}

void register_channel_group_member_routes(http::Group& api, db::Db& db) {
  api.get("/channel-groups/:id/members", ListGroupMembersHandler(db));
  api.post("/channel-groups/:id/members", AddGroupMemberHandler(db));
  api.del("/channel-groups/:id/members/:user_id", RemoveGroupMemberHandler(db));
}

}  // namespace qirova::api
