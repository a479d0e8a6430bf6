/*
 * Reads and writes a channel's settings over REST. Both handlers take the channel id from the
 * path, call into channels with the acting user, and answer with JSON or a refusal. Only the write
 * route asks for the manage-channels permission up front; for reads the decision rests with
 * ChannelSettings.
 */
#include "api/channel_settings_routes.h"

#include <boost/json.hpp>

#include "api/admin_routes.h"
#include "api/channels.h"
#include "channels/settings.h"
#include "perm/gate.h"
#include "perm/perm.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

// The key and value members; both empty when the body does not have that form.
std::pair<std::string, std::string> bindSetting(const http::Ctx& ctx) {
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return {};
  const auto& o = v->as_object();
  std::string key, value;
  // An absent member just stays empty, but one of the wrong type, such as a value of 5, empties
  // both. Nothing is refused here: the empty key goes on to UpdateChannelSetting.
  if (auto* k = o.if_contains("key")) {
    if (!k->is_string()) return {};
    key = k->get_string();
  }
  if (auto* val = o.if_contains("value")) {
    if (!val->is_string()) return {};
    value = val->get_string();
  }
  return {std::move(key), std::move(value)};
}

}  // namespace

// These routes' error bodies carry no details member.
http::HandlerFn GetChannelSettingsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    const std::string id(ctx.param("id"));
    auto settings = channels::ChannelSettings(db, AdminActor(ctx), id);
    if (!settings) return AnswerRefusalWithoutDetails(ctx, settings.error());
    json::object out;
    out.reserve(settings->size());
    for (auto& [k, v] : *settings) out.emplace(k, v);
    ctx.json(200, json::object{{"channel_id", id}, {"settings", std::move(out)}});
  };
}

http::HandlerFn UpdateChannelSettingHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    const std::string id(ctx.param("id"));
    auto [key, value] = bindSetting(ctx);
    auto stored = channels::UpdateChannelSetting(db, AdminActor(ctx), id, key, std::move(value));
    if (!stored) return AnswerRefusalWithoutDetails(ctx, stored.error());
    // The answer carries the value as stored, not as sent: a size_limit_mb of "1e3" comes back as
    // "1000".
    ctx.json(200, json::object{{"setting", json::object{{"channel_id", id}, {"key", key}, {"value", *stored}}}});
  };
}

void register_channel_settings_routes(http::Group& api, db::Db& db) {
  api.get("/channels/:id/settings", GetChannelSettingsHandler(db));
  api.put("/channels/:id/settings", perm::RequirePermission(perm::kManageChannels), UpdateChannelSettingHandler(db));
}

}  // namespace qirova::api
