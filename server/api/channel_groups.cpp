/*
 * Turns HTTP requests about channel groups into calls to the channels functions and their results
 * into JSON. Each handler holds the database by reference, so it must outlive the registered
 * routes. A handler reads its body through bind_group or textList, hands the values and
 * AdminActor(ctx) to one channels call, then answers with that call's error through AnswerRefusal
 * or with the resulting group or list. The four writing routes are registered behind the
 * manage_channels permission, the listing without it.
 */
#include "api/channel_groups.h"

#include <boost/json.hpp>
#include <optional>

#include "api/admin_routes.h"
#include "channels/group_visibility.h"
#include "channels/groups.h"
#include "perm/gate.h"
#include "perm/perm.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

// Optional members: absent and null read as absent; another type fails the body.
template <class T>
bool opt_member(const json::object& o, std::string_view key, std::optional<T>& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) return false;
    out = std::string(v->get_string());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_bool()) return false;
    out = v->get_bool();
  } else {
    // A JSON number written with a fraction or exponent is held as a double, so 3.0 fails here. An
    // unsigned value above INT64_MAX fails too instead of wrapping to a negative one.
    if (v->is_int64()) out = v->get_int64();
    else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) out = int64_t(v->get_uint64());
    else return false;
  }
  return true;
}

// nullopt means the body as a whole is unusable: no JSON, not an object, or a member of the wrong
// type. An empty object is still valid and gives fields with nothing set.
std::optional<channels::GroupFields> bind_group(const http::Ctx& ctx) {
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  channels::GroupFields b;
  if (!opt_member(o, "name", b.name) || !opt_member(o, "parent_id", b.parent_id) ||
      !opt_member(o, "position", b.position) || !opt_member(o, "is_private", b.is_private))
    return std::nullopt;
  return b;
}

json::array groupsJSON(const std::vector<db::ChannelGroup>& list) {
  json::array groups;
  for (const auto& g : list) groups.emplace_back(channels::GroupJSON(g));
  return groups;
}

}  // namespace

std::optional<std::vector<std::string>> textList(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->as_array().size());
  for (const auto& e : v->as_array()) {
    // One element that is not text rejects the whole list, so a caller never works on a shortened
    // one. An empty array passes as an empty list.
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.get_string());
  }
  return out;
}

http::HandlerFn ListChannelGroupsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto seen = channels::ListGroups(db, AdminActor(ctx));
    if (!seen) return AnswerRefusal(ctx, seen.error());
    ctx.json(200, json::object{{"groups", groupsJSON(*seen)}});
  };
}

http::HandlerFn CreateChannelGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    // An unusable body becomes empty fields here, so a name of 5 is answered like a missing name.
    auto g = channels::CreateGroup(db, AdminActor(ctx), bind_group(ctx).value_or(channels::GroupFields{}));
    if (!g) return AnswerRefusal(ctx, g.error());
    ctx.json(201, json::object{{"group", channels::GroupJSON(*g)}});
  };
}

http::HandlerFn UpdateChannelGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    // The optional goes through as it is, which lets UpdateGroup tell an unusable body from one
    // that sets nothing.
    auto g = channels::UpdateGroup(db, AdminActor(ctx), ctx.param("id"), bind_group(ctx));
    if (!g) return AnswerRefusal(ctx, g.error());
    ctx.json(200, json::object{{"group", channels::GroupJSON(*g)}});
  };
}

http::HandlerFn DeleteChannelGroupHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto r = channels::DeleteGroup(db, AdminActor(ctx), ctx.param("id"));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"message", "Group deleted"}});
  };
}

http::HandlerFn ReorderChannelGroupsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto v = ctx.body_json();
    std::optional<std::vector<std::string>> ids;
    std::optional<std::string> parent;
    if (v && v->is_object()) {
      ids = textList(v->as_object(), "group_ids");
      // A parent_id of the wrong type drops the ids as well, so the request ends in the 400 below
      // and never reaches ReorderGroups.
      if (!opt_member(v->as_object(), "parent_id", parent)) ids.reset();
    }
    if (!ids) return ctx.error(400, "BAD_REQUEST", "group_ids is required");
    auto list = channels::ReorderGroups(db, AdminActor(ctx), *ids, parent);
    if (!list) return AnswerRefusal(ctx, list.error());
    ctx.json(200, json::object{{"groups", groupsJSON(*list)}});
  };
}

void register_channel_group_routes(http::Group& api, db::Db& db) {
  api.get("/channel-groups", ListChannelGroupsHandler(db));
  api.post("/channel-groups", perm::RequirePermission(perm::kManageChannels), CreateChannelGroupHandler(db));
  api.put("/channel-groups/reorder", perm::RequirePermission(perm::kManageChannels), ReorderChannelGroupsHandler(db));
  api.patch("/channel-groups/:id", perm::RequirePermission(perm::kManageChannels), UpdateChannelGroupHandler(db));
  api.del("/channel-groups/:id", perm::RequirePermission(perm::kManageChannels), DeleteChannelGroupHandler(db));
}

}  // namespace qirova::api
