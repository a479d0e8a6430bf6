/*
 * Lists, adds and removes the members of one channel by passing the path ids and AdminActor(ctx)
 * to a single channels call per handler. A failed call is answered through AnswerRefusal, a
 * successful one with the rows as JSON or with a bare 204. The routes carry no permission gate of
 * their own, so a refusal for lack of rights has to come back from those calls.
 */
#include "api/channel_members.h"

#include <boost/json.hpp>

#include "api/admin_routes.h"
#include "channels/members.h"
#include "db/record.h"

namespace qirova::api {
namespace json = boost::json;

http::HandlerFn ListMembersHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto rows = channels::ListMembers(db, AdminActor(ctx), ctx.param("id"));
    if (!rows) return AnswerRefusal(ctx, rows.error());
    json::array list;
    for (const auto& m : *rows) list.emplace_back(db::to_json(m));
    ctx.json(200, json::object{{"members", std::move(list)}});
  };
}

http::HandlerFn AddMemberHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto body = ctx.body_json();
    // A missing member, one of another type, or a body that is not an object leaves these empty,
    // and AddMember gets the empty text to judge.
    std::string user_id, role;
    if (body && body->is_object()) {
      const auto& o = body->as_object();
      auto* u = o.if_contains("user_id");
      auto* r = o.if_contains("role");
      if (u && u->is_string()) user_id = u->get_string();
      if (r && r->is_string()) role = r->get_string();
    }
    auto m = channels::AddMember(db, AdminActor(ctx), ctx.param("id"), user_id, role);
    if (!m) return AnswerRefusal(ctx, m.error());
    ctx.json(201, json::object{{"member", db::to_json(*m)}});
  };
}

http::HandlerFn RemoveMemberHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto r = channels::RemoveMember(db, AdminActor(ctx), ctx.param("id"), std::string(ctx.param("user_id")));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.status_only(204);
  };
}

void register_channel_member_routes(http::Group& api, db::Db& db) {
  api.get("/channels/:id/members", ListMembersHandler(db));
  api.post("/channels/:id/members", AddMemberHandler(db));
  api.del("/channels/:id/members/:user_id", RemoveMemberHandler(db));
}

}  // namespace qirova::api
