#include "api/channel_members.h"

#include <boost/json.hpp>
#include <optional>

#include "audit/audit.h"
#include "common/log.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "http/redact.h"
#include "perm/access.h"
#include "ws/visibility.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

constexpr std::string_view kLastOwnerCode = "last_owner";
constexpr std::string_view kAlreadyCode = "already_member";
constexpr std::string_view kGoneCode = "member_not_found";

void refuse(http::Ctx& ctx, int status, std::string_view code, std::string_view message) {
  ctx.error(status, code, message);
}

// Reads the channel of the path; false when the request has been answered.
bool read_channel(http::Ctx& ctx, db::Db& db, std::optional<db::Channel>& out) {
  auto c = db::find<db::Channel>(db, std::string(ctx.param("id")));
  if (!c) {
    refuse(ctx, 500, "database_error", "Failed to fetch channel");
    return false;
  }
  if (!*c) {
    refuse(ctx, 404, "channel_not_found", "Channel not found");
    return false;
  }
  out = std::move(**c);
  return true;
}

// The write rule shared by add and remove: the channel visible or manageable, private,
// and the actor an owner or a manager. False when the request has been answered.
bool may_write(http::Ctx& ctx, const db::Channel& c, std::string_view refusal) {
  auto sm = perm::CanSeeOrManageChannel(ctx.user_id, c.id);
  if (!sm) {
    refuse(ctx, 500, "database_error", "Failed to check channel access");
    return false;
  }
  if (!sm->can_see && !sm->can_manage) {
    refuse(ctx, 403, "access_denied", "Access denied");
    return false;
  }
  if (c.is_private != 1) {
    refuse(ctx, 400, "not_private_channel", "Channel is not private");
    return false;
  }
  auto owner = perm::IsChannelOwner(ctx.user_id, c.id);
  if (!owner) {
    refuse(ctx, 500, "database_error", "Failed to check ownership");
    return false;
  }
  if (!*owner && !sm->can_manage) {
    refuse(ctx, 403, "access_denied", refusal);
    return false;
  }
  return true;
}

}  // namespace

http::HandlerFn ListMembersHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    std::optional<db::Channel> c;
    if (!read_channel(ctx, db, c)) return;
    auto can = perm::CanSeeChannel(ctx.user_id, c->id);
    if (!can) return refuse(ctx, 500, "database_error", "Failed to check access");
    if (!*can) return refuse(ctx, 403, "access_denied", "You are not a member of this channel");
    if (c->is_private != 1) return refuse(ctx, 404, "not_private_channel", "Channel is not private");
    auto rows = db::select<db::ChannelMember>(db, "WHERE channel_id = ?", c->id);
    if (!rows) return refuse(ctx, 500, "database_error", "Failed to fetch members");
    json::array list;
    for (const auto& m : *rows) list.emplace_back(db::to_json(m));
    ctx.json(200, json::object{{"members", std::move(list)}});
  };
}

http::HandlerFn AddMemberHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto body = ctx.body_json();
    std::string user_id, role;
    if (body && body->is_object()) {
      const auto& o = body->as_object();
      auto* u = o.if_contains("user_id");
      auto* r = o.if_contains("role");
      if (u && u->is_string()) user_id = u->get_string();
      if (r && r->is_string()) role = r->get_string();
    }
    // Only the two roles with a meaning are accepted.
    if (user_id.empty() || (role != "owner" && role != "member"))
      return refuse(ctx, 400, "invalid_request", "Invalid request body");

    std::optional<db::Channel> c;
    if (!read_channel(ctx, db, c)) return;
    if (!may_write(ctx, *c, "Only channel owners or server admins can add members")) return;
    auto user = db.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", user_id);
    if (!user) return refuse(ctx, 500, "database_error", "Failed to fetch user");
    if (user->value_or(0) == 0) return refuse(ctx, 404, "user_not_found", "Target user not found");
    auto existing = db::find<db::ChannelMember>(db, c->id, user_id);
    if (!existing) return refuse(ctx, 500, "database_error", "Failed to check membership");
    if (*existing) return refuse(ctx, 409, kAlreadyCode, "User is already a member of this channel");

    ws::ChannelAudience audience = ws::SnapshotChannelAudience(db, {*c});
    db::ChannelMember m;
    m.channel_id = c->id;
    m.user_id = user_id;
    m.role = role;
    if (auto ins = db::insert(db, m); !ins) {
      // A concurrent add of the same user passed the test above together with this one.
      if (db::is_unique_violation(ins.error()))
        return refuse(ctx, 409, kAlreadyCode, "User is already a member of this channel");
      http::LogWithReq(&ctx, log::Level::Error, "[channel] member insert failed",
                       log::Attr{"error", json::value(ins.error().message)});
      return refuse(ctx, 500, "database_error", "Failed to add member");
    }
    audience.BroadcastReloaded();
    (void)audit::write_audit_log(db, ctx.user_id, "add_channel_member", "user", user_id,
                                 "channel_id: " + c->id + "; role: " + role, ctx.client_ip);
    ctx.json(201, json::object{{"member", db::to_json(m)}});
  };
}

http::HandlerFn RemoveMemberHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    std::optional<db::Channel> c;
    if (!read_channel(ctx, db, c)) return;
    if (!may_write(ctx, *c, "Only channel owners or server admins can remove members")) return;
    const std::string user_id(ctx.param("user_id"));
    auto row = db::find<db::ChannelMember>(db, c->id, user_id);
    if (!row) return refuse(ctx, 500, "database_error", "Failed to fetch member");
    if (!*row) return refuse(ctx, 404, "member_not_found", "Member not found");

    ws::ChannelAudience audience = ws::SnapshotChannelAudience(db, {*c});
    // The owner count and the delete share one transaction, so two owners removing
    // each other at once leave one owner.
    std::string removed_role;
    auto st = db.transaction([&](db::Tx& tx) -> Status {
      auto cur = db::find<db::ChannelMember>(tx, c->id, user_id);
      if (!cur) return std::unexpected(cur.error());
      if (!*cur) return std::unexpected(Error{std::string(kGoneCode), "member vanished"});
      removed_role = (*cur)->role;
      if (removed_role == "owner") {
        auto n = tx.scalar_int("SELECT COUNT(*) FROM channel_members WHERE channel_id = ? AND role = 'owner'", c->id);
        if (!n || n->value_or(0) <= 1) return std::unexpected(Error{std::string(kLastOwnerCode), "last owner"});
      }
      auto del = tx.exec("DELETE FROM channel_members WHERE channel_id = ? AND user_id = ?", c->id, user_id);
      if (!del) return std::unexpected(del.error());
      return {};
    });
    if (!st) {
      if (st.error().code == kLastOwnerCode)
        return refuse(ctx, 409, kLastOwnerCode, "Cannot remove the last owner of the channel");
      if (st.error().code == kGoneCode) return refuse(ctx, 404, kGoneCode, "Member not found");
      http::LogWithReq(&ctx, log::Level::Error, "[channel] member delete failed",
                       log::Attr{"error", json::value(st.error().message)});
      return refuse(ctx, 500, "database_error", "Failed to remove member");
    }
    audience.BroadcastReloaded();
    (void)audit::write_audit_log(db, ctx.user_id, "remove_channel_member", "user", user_id,
                                 "channel_id: " + c->id + "; role: " + removed_role, ctx.client_ip);
    ctx.status_only(204);
  };
}

void register_channel_member_routes(http::Group& api, db::Db& db) {
  api.get("/channels/:id/members", ListMembersHandler(db));
  api.post("/channels/:id/members", AddMemberHandler(db));
  api.del("/channels/:id/members/:user_id", RemoveMemberHandler(db));
}

}  // namespace qirova::api
