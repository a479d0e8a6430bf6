// The user-group routes: read the request, call the user-group operation, answer.
#include "api/user_groups.h"

#include <boost/json.hpp>
#include <optional>

#include "api/admin_routes.h"
#include "db/record.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "users/user_groups.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

// Optional text members (null reads as absent); nullopt when the body is unreadable.
std::optional<users::GroupFields> groupFields(const http::Ctx& ctx) {
  auto v = ctx.body_json();
  // An empty object passes this test and gives fields with nothing set, which is how a PATCH of {}
  // succeeds while changing nothing.
  if (!v || !v->is_object()) return std::nullopt;
  users::GroupFields f;
  // The braced list needs both pairs to be of one type, so the name and color members must share a
  // type. A new text member is added by adding a pair here.
  for (auto [key, out] : {std::pair{"name", &f.name}, std::pair{"color", &f.color}}) {
    auto* m = v->as_object().if_contains(key);
    if (!m || m->is_null()) continue;
    // One member of the wrong type rejects the whole body. For {"name":"Mods","color":5} the name
    // is already stored in f when the color fails, but f is dropped and the caller gets nullopt.
    if (!m->is_string()) return std::nullopt;
    *out = std::string(m->get_string());
  }
  return f;
}

// Shared by create (201) and update (200), so both return the full group under "group".
void answerGroup(http::Ctx& ctx, const users::Outcome<db::UserGroup>& g, int status) {
  if (!g) return AnswerRefusal(ctx, g.error());
  ctx.json(status, json::object{{"group", db::to_json(*g)}});
}

}  // namespace

// Unlike the channel binding lists, this passes no actor to the operation, so the result cannot
// depend on who asks.
http::HandlerFn ListUserGroupsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto groups = users::ListUserGroups(db);
    if (!groups) return AnswerRefusal(ctx, groups.error());
    json::array out;
    for (const auto& g : *groups) out.emplace_back(db::to_json(g));
    ctx.json(200, json::object{{"groups", std::move(out)}});
  };
}

http::HandlerFn CreateUserGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) { answerGroup(ctx, users::CreateUserGroup(db, AdminActor(ctx), groupFields(ctx)), 201); };
}

http::HandlerFn UpdateUserGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    // The body is read but not judged here. The operation sees the id and the possibly unreadable
    // fields together, so an unknown group can answer 404 even when the body is broken JSON, an
    // order the tests rely on.
    answerGroup(ctx, users::UpdateUserGroup(db, AdminActor(ctx), ctx.param("id"), groupFields(ctx)), 200);
  };
}

http::HandlerFn DeleteUserGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto r = users::DeleteUserGroup(db, AdminActor(ctx), ctx.param("id"));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"deleted", true}});
  };
}

http::HandlerFn ListUserGroupMembersHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto members = users::ListUserGroupMembers(db, ctx.param("id"));
    if (!members) return AnswerRefusal(ctx, members.error());
    json::array out;
    // Rows are built by hand because they carry the username and nickname and repeat the group id
    // from the path. An empty group yields an empty array, not a refusal.
    for (const auto& m : *members)
      out.emplace_back(json::object{
          {"group_id", ctx.param("id")}, {"user_id", m.user_id}, {"username", m.username}, {"nickname", m.nickname}});
    ctx.json(200, json::object{{"members", std::move(out)}});
  };
}

http::HandlerFn AddUserGroupMemberHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto v = ctx.body_json();
    // Stays empty when the body is unreadable, lacks user_id or holds a non-text value. The
    // operation turns that into the refusal, so a body of {} ends as 400 "Invalid request body".
    std::string user_id;
    if (v && v->is_object())
      if (auto* u = v->as_object().if_contains("user_id"); u && u->is_string()) user_id = u->get_string();
    auto m = users::AddUserGroupMember(db, AdminActor(ctx), ctx.param("id"), user_id);
    if (!m) return AnswerRefusal(ctx, m.error());
    ctx.json(201, json::object{{"member", db::to_json(*m)}});
  };
}

http::HandlerFn RemoveUserGroupMemberHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto r = users::RemoveUserGroupMember(db, AdminActor(ctx), ctx.param("id"), ctx.param("user_id"));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"removed", true}});
  };
}

void register_user_group_routes(http::Group& api, db::Db& db) {
  // Only the changing routes need manage_roles; the group and member lists are open to callers
  // without it. The gate comes before the handler in each registration, and the operations still
  // do their own checks with the actor.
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
