/*
 * Exposes the members of a channel group over HTTP: list, add and remove. Each handler passes the
 * acting user and the path or body values to the matching channels operation and answers its
 * refusal or its result. No permission gate is attached at registration here, so access refusals
 * reach the client through the operation's error.
 */
#include "api/channel_group_members.h"

#include <boost/json.hpp>

#include "api/admin_routes.h"
#include "channels/group_members.h"
#include "db/record.h"

namespace qirova::api {
namespace json = boost::json;

http::HandlerFn ListGroupMembersHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto list = channels::ListGroupMembers(db, AdminActor(ctx), ctx.param("id"));
    if (!list) return AnswerRefusal(ctx, list.error());
    json::array out;
    for (const auto& m : list->members) out.emplace_back(db::to_json(m));
    ctx.json(200, json::object{{"members", std::move(out)}, {"holds_page_channels", list->holds_page_channels}});
  };
}

http::HandlerFn AddGroupMemberHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto v = ctx.body_json();
    std::string user_id, role;
    // A missing body, a body that is no object or a member that is no string leaves user_id and
    // role empty. The operation still runs with them, and its refusal becomes the answer.
    if (v && v->is_object()) {
      const auto& o = v->as_object();
      if (auto* u = o.if_contains("user_id"); u && u->is_string()) user_id = u->get_string();
      if (auto* r = o.if_contains("role"); r && r->is_string()) role = r->get_string();
    }
    auto m = channels::AddGroupMember(db, AdminActor(ctx), ctx.param("id"), user_id, role);
    if (!m) return AnswerRefusal(ctx, m.error());
    ctx.json(201, json::object{{"member", db::to_json(*m)}});
  };
}

http::HandlerFn RemoveGroupMemberHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto r = channels::RemoveGroupMember(db, AdminActor(ctx), ctx.param("id"), std::string(ctx.param("user_id")));
    if (!r) return AnswerRefusal(ctx, r.error());
    // Removal has nothing to return, so success is a bare 204 without JSON.
    ctx.status_only(204);
  };
}

void register_channel_group_member_routes(http::Group& api, db::Db& db) {
  api.get("/channel-groups/:id/members", ListGroupMembersHandler(db));
  api.post("/channel-groups/:id/members", AddGroupMemberHandler(db));
  api.del("/channel-groups/:id/members/:user_id", RemoveGroupMemberHandler(db));
}

}  // namespace qirova::api
