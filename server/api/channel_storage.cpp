/*
 * Answers a request for a channel's storage figures by passing the acting user, the path id and
 * the upload directory to channels::ChannelStorage. A refusal is written out and ends the request;
 * otherwise the five figures become the JSON body.
 */
#include "api/channel_storage.h"

#include <boost/json.hpp>

#include "api/admin_routes.h"
#include "api/channels.h"
#include "channels/storage.h"

namespace qirova::api {
namespace json = boost::json;

http::HandlerFn GetChannelStorageHandler(db::Db& db, std::string upload_dir) {
  // The database is only borrowed and must outlive the route; the directory string lives inside
  // the handler.
  return [&db, upload_dir = std::move(upload_dir)](http::Ctx& ctx) {
    auto f = channels::ChannelStorage(db, AdminActor(ctx), ctx.param("id"), upload_dir);
    // This route's error bodies carry no details member.
    if (!f) return AnswerRefusalWithoutDetails(ctx, f.error());
    json::object body;
    body.reserve(5);
    body.emplace("channel_id", f->channel_id);
    body.emplace("channel_type", f->channel_type);
    body.emplace("message_count", f->message_count);
    body.emplace("file_count", f->file_count);
    body.emplace("total_bytes", f->total_bytes);
    ctx.json(200, body);
  };
}

void register_channel_storage_routes(http::Group& api, db::Db& db, std::string upload_dir) {
  api.get("/channels/:id/storage", GetChannelStorageHandler(db, std::move(upload_dir)));
}

}  // namespace qirova::api
