// User groups bound to channels and channel groups (declared in channel_group_members.h):
// read the request, call the binding operation (users/bindings.h), answer.
#include <boost/json.hpp>
#include <optional>

#include "api/admin_routes.h"
#include "api/channel_group_members.h"
#include "db/record.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "users/bindings.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

// Collapses an unparsable body, a non-object, and a missing, non-text or empty id into one
// nullopt. For example, {"user_group_id":5} and {"user_group_id":""} both give nullopt, so the
// bind operations have a single "no id" case to refuse.
std::optional<std::string> userGroupID(const http::Ctx& ctx) {
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return std::nullopt;
  auto* g = v->as_object().if_contains("user_group_id");
  if (!g || !g->is_string() || g->get_string().empty()) return std::nullopt;
  // Builds an owned string, because g only points into the parsed body.
  return std::string(g->get_string());
}

// A refusal ends the request before any list is built. Zero bound groups is a success and answers
// 200 with an empty "groups" array.
void answerList(http::Ctx& ctx, const users::Outcome<std::vector<db::UserGroup>>& groups) {
  if (!groups) return AnswerRefusal(ctx, groups.error());
  json::array out;
  for (const auto& g : *groups) out.emplace_back(db::to_json(g));
  ctx.json(200, json::object{{"groups", std::move(out)}});
}

// The caller picks the success status and the single member name, so binding answers 201 with
// {"assigned":true} and unbinding 200 with {"removed":true}. On a refusal both are ignored.
void answer(http::Ctx& ctx, const users::Outcome<void>& r, int status, std::string_view key) {
  if (!r) return AnswerRefusal(ctx, r.error());
  ctx.json(status, json::object{{key, true}});
}

}  // namespace

http::HandlerFn ListChannelUserGroupsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) { answerList(ctx, users::ListChannelUserGroups(db, AdminActor(ctx), ctx.param("id"))); };
}

http::HandlerFn AddChannelUserGroupHandler(db::Db& db) {
  // Captures the database by reference, as the other handlers here do, so it must outlive the
  // registered routes. A nullopt id is passed on, not answered here, which leaves the choice of
  // refusal to the operation.
  return [&db](http::Ctx& ctx) {
    answer(ctx, users::BindChannelUserGroup(db, AdminActor(ctx), ctx.param("id"), userGroupID(ctx)), 201, "assigned");
  };
}

http::HandlerFn RemoveChannelUserGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    answer(ctx, users::UnbindChannelUserGroup(db, AdminActor(ctx), ctx.param("id"), ctx.param("group_id")), 200,
           "removed");
  };
}

http::HandlerFn ListChannelGroupUserGroupsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    answerList(ctx, users::ListChannelGroupUserGroups(db, AdminActor(ctx), ctx.param("id")));
  };
}

http::HandlerFn AddChannelGroupUserGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    answer(ctx, users::BindChannelGroupUserGroup(db, AdminActor(ctx), ctx.param("id"), userGroupID(ctx)), 201,
           "assigned");
  };
}

http::HandlerFn RemoveChannelGroupUserGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    answer(ctx, users::UnbindChannelGroupUserGroup(db, AdminActor(ctx), ctx.param("id"), ctx.param("group_id")), 200,
           "removed");
  };
}

void register_user_group_binding_routes(http::Group& api, db::Db& db) {
  // Called once for each changing route, so each gets its own permission check. The two list
  // routes carry no gate, and their operations receive the actor instead.
  auto gate = [] { return perm::RequirePermission(perm::kManageChannels); };
  api.get("/channels/:id/user-groups", ListChannelUserGroupsHandler(db));
  api.post("/channels/:id/user-groups", gate(), AddChannelUserGroupHandler(db));
  api.del("/channels/:id/user-groups/:group_id", gate(), RemoveChannelUserGroupHandler(db));
  api.get("/channel-groups/:id/user-groups", ListChannelGroupUserGroupsHandler(db));
  api.post("/channel-groups/:id/user-groups", gate(), AddChannelGroupUserGroupHandler(db));
  api.del("/channel-groups/:id/user-groups/:group_id", gate(), RemoveChannelGroupUserGroupHandler(db));
}

}  // namespace qirova::api
