/*
 * Turns HTTP requests on channels into calls to the channel operations, and their results into
 * JSON answers. Create and update first bind the body into optionals; update and delete load the
 * record named in the path and hand it to the operation, which decides whether the acting user may
 * proceed. When a step fails, the handler returns at once, because the error answer has already
 * been written. The handlers share nothing but the database and the collaborators they are given,
 * and these must outlive the routes.
 */
#include "api/channels.h"

#include <boost/json.hpp>
#include <optional>

#include "api/admin_routes.h"
#include "channels/channel_ops.h"
#include "db/record.h"
#include "perm/gate.h"
#include "perm/perm.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

// ---- request bodies ----------------------------------------------------------
// Members are optional: absent and null both read as absent. A member of another JSON
// type refuses the whole body.

struct ChannelBody {
  // Optionals keep "not sent" apart from "", 0 and false, which an update needs in order to leave
  // unsent fields alone.
  std::optional<std::string> name, type, subtype, config, group_id;
  std::optional<int64_t> position, retention_limit;
  std::optional<bool> is_private;
};

// True with out untouched means absent or null; false means the wrong JSON type.
bool read_text(const json::object& o, const char* key, std::optional<std::string>& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

bool read_int(const json::object& o, const char* key, std::optional<int64_t>& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  // A fraction such as 1.5 is neither integer kind and is refused. So is 9223372036854775808, one
  // above INT64_MAX, because the cast would not keep its value.
  if (v->is_int64()) out = v->get_int64();
  else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) out = int64_t(v->get_uint64());
  else return false;
  return true;
}

bool read_bool(const json::object& o, const char* key, std::optional<bool>& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

std::optional<ChannelBody> bind_body(const http::Ctx& ctx) {
  auto body = ctx.body_json();
  if (!body) return std::nullopt;
  ChannelBody b;
  // A literal null body counts as an empty object, while an array or a bare string is refused just
  // below.
  if (body->is_null()) return b;
  if (!body->is_object()) return std::nullopt;
  const json::object& o = body->as_object();
  if (!read_text(o, "name", b.name) || !read_text(o, "type", b.type) || !read_text(o, "subtype", b.subtype) ||
      !read_text(o, "config", b.config) || !read_text(o, "group_id", b.group_id) ||
      !read_int(o, "position", b.position) || !read_int(o, "retention_limit", b.retention_limit) ||
      !read_bool(o, "is_private", b.is_private))
    return std::nullopt;
  return b;
}

}  // namespace

// The lookup has two layers: the outer one says whether the query worked, the inner one whether a
// row exists. out is set only when this returns true.
bool ReadPathChannel(http::Ctx& ctx, db::Db& db, std::optional<db::Channel>& out) {
  auto c = db::find<db::Channel>(db, std::string(ctx.param("id")));
  if (!c) {
    ctx.error(500, "INTERNAL_ERROR", "Failed to query channel");
    return false;
  }
  if (!*c) {
    ctx.error(404, "NOT_FOUND", "Channel not found");
    return false;
  }
  out = std::move(**c);
  return true;
}

void AnswerRefusalWithoutDetails(http::Ctx& ctx, const admin::Refusal& r) {
  ctx.json(r.status, json::object{{"error", json::object{{"code", r.code}, {"message", r.message}}}});
}

// ---- list ------------------------------------------------------------------------

http::HandlerFn ListChannelsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto list = channels::ListVisibleChannels(db, ctx.user_id);
    if (!list) return ctx.error(500, "INTERNAL_ERROR", "Failed to query channels");
    json::array out;
    out.reserve(list->size());
    for (const auto& c : *list) out.emplace_back(db::to_json(c));
    ctx.json(200, json::object{{"channels", std::move(out)}});
  };
}

// ---- create, update, delete: adapters over channels/channel_ops.h -------------------

http::HandlerFn CreateChannelHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto body = bind_body(ctx);
    if (!body) return ctx.error(400, "BAD_REQUEST", "Invalid request body");
    const ChannelBody& b = *body;
    channels::NewChannel req;
    // Unsent fields become empty or zero and are judged by the operation, so {"name":"a"} arrives
    // with type "" and is refused there as an invalid channel type.
    req.name = b.name.value_or("");
    req.type = b.type.value_or("");
    req.subtype = b.subtype.value_or("");
    req.config = b.config.value_or("");
    req.group_id = b.group_id.value_or("");
    req.position = b.position.value_or(0);
    req.retention_limit = b.retention_limit.value_or(0);
    req.is_private = b.is_private.value_or(false);
    // Creation fills in only the database; the other collaborators keep their defaults.
    ChannelRouteDeps deps;
    deps.db = &db;
    auto c = channels::CreateChannel(deps, AdminActor(ctx), std::move(req));
    if (!c) return AnswerRefusal(ctx, c.error());
    ctx.json(201, json::object{{"channel", db::to_json(*c)}});
  };
}

http::HandlerFn UpdateChannelHandler(const ChannelRouteDeps& deps) {
  return [deps](http::Ctx& ctx) {
    auto body = bind_body(ctx);
    // The body is checked before the channel is read, so a malformed body gets 400 even when the
    // id does not exist.
    if (!body) return ctx.error(400, "BAD_REQUEST", "Invalid request body");
    const ChannelBody& b = *body;
    std::optional<db::Channel> found;
    if (!ReadPathChannel(ctx, *deps.db, found)) return;
    // type and subtype are bound but not passed on: {"type":"voice"} changes nothing, while
    // {"type":5} still refuses the body.
    channels::ChannelChange change{.name = b.name,
                         .config = b.config,
                         .group_id = b.group_id,
                         .position = b.position,
                         .retention_limit = b.retention_limit,
                         .is_private = b.is_private};
    auto rec = channels::UpdateChannel(deps, AdminActor(ctx), *found, change);
    if (!rec) return AnswerRefusal(ctx, rec.error());
    ctx.json(200, json::object{{"channel", db::to_json(*rec)}});
  };
}

http::HandlerFn DeleteChannelHandler(const ChannelRouteDeps& deps) {
  return [deps](http::Ctx& ctx) {
    std::optional<db::Channel> found;
    if (!ReadPathChannel(ctx, *deps.db, found)) return;
    auto r = channels::DeleteChannel(deps, AdminActor(ctx), *found);
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.status_only(204);
  };
}

void register_channel_routes(http::Group& api, const ChannelRouteDeps& deps) {
  db::Db& db = *deps.db;
  api.get("/channels", ListChannelsHandler(db));
  // Only creation is guarded at the route. Update and delete leave the decision to the operation,
  // since a creator or channel owner without manage_channels may be allowed.
  api.post("/channels", perm::RequirePermission(perm::kManageChannels), CreateChannelHandler(db));
  api.patch("/channels/:id", UpdateChannelHandler(deps));
  api.del("/channels/:id", DeleteChannelHandler(deps));
}

}  // namespace qirova::api
