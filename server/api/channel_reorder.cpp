/*
 * Answers a channel reorder request by turning the JSON body into ids and a target group and
 * passing them to channels::ReorderChannels with the acting user. A refusal goes back through
 * AnswerRefusal, and a stored order is answered with the channel list. The route asks for the
 * manage-channels permission, and the handler keeps a reference to db, which must outlive it.
 */
#include "api/channel_reorder.h"

#include <boost/json.hpp>
#include <optional>

#include "api/admin_routes.h"
#include "api/channel_groups.h"
#include "channels/reorder.h"
#include "db/record.h"
#include "perm/gate.h"
#include "perm/perm.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

struct ReorderBody {
  std::vector<std::string> ids;
  std::string group_id;
};

std::optional<ReorderBody> bind(const http::Ctx& ctx) {
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  auto ids = textList(o, "channel_ids");
  if (!ids) return std::nullopt;
  ReorderBody b{std::move(*ids), {}};
  if (auto* g = o.if_contains("group_id"); g && !g->is_null()) {
    // An absent or null group_id leaves the group empty, while any other non-string, such as 5,
    // turns the whole body into a 400.
    if (!g->is_string()) return std::nullopt;
    b.group_id = g->get_string();
  }
  return b;
}

}  // namespace

http::HandlerFn ReorderChannelsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto body = bind(ctx);
    if (!body) return ctx.error(400, "BAD_REQUEST", "channel_ids is required");
    auto list = channels::ReorderChannels(db, AdminActor(ctx), body->ids, body->group_id);
    if (!list) return AnswerRefusal(ctx, list.error());
    // The order is stored: the answer is 200 even when the list could not be read.
    if (!*list) return ctx.json(200, json::object{});
    json::array out;
    for (const auto& c : **list) out.emplace_back(db::to_json(c));
    ctx.json(200, json::object{{"channels", std::move(out)}});
  };
}

void register_channel_reorder_route(http::Group& api, db::Db& db) {
  api.put("/channels/reorder", perm::RequirePermission(perm::kManageChannels), ReorderChannelsHandler(db));
}

}  // namespace qirova::api
