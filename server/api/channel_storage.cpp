#include "api/channel_storage.h"

#include <boost/json.hpp>

#include "db/message_delete.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "http/context.h"
#include "http/redact.h"
#include "perm/access.h"
#include "ws/channel_file_space.h"

namespace qirova::api {
namespace json = boost::json;
namespace {

// This route's error bodies carry no details member.
void refuse(http::Ctx& ctx, int status, std::string_view code, std::string_view message) {
  ctx.json(status, json::object{{"error", json::object{{"code", code}, {"message", message}}}});
}

}  // namespace

http::HandlerFn GetChannelStorageHandler(db::Db& db, std::string upload_dir) {
  return [&db, upload_dir = std::move(upload_dir)](http::Ctx& ctx) {
    const std::string channel_id(ctx.param("id"));
    auto channel = db::select_one<db::Channel>(db, "WHERE id = ?", channel_id);
    if (!channel || !*channel) return refuse(ctx, 404, "NOT_FOUND", "Channel not found");

    auto can = perm::CanSeeChannel(ctx.user_id, channel_id);
    if (!can) {
      http::LogWithReq(&ctx, log::Level::Error, "[channels] storage access check failed",
                       log::Attr{"channel_id", channel_id}, log::Attr{"error", can.error().message});
      return refuse(ctx, 500, "INTERNAL_ERROR", "Failed to check channel access");
    }
    if (!*can) return refuse(ctx, 403, "FORBIDDEN", "No access to this channel");

    // Every message with this target, deleted ones included; a failed count shows 0.
    auto count = db.scalar_int("SELECT COUNT(*) FROM messages WHERE target_type = 'channel' AND target_id = ?",
                               channel_id);
    int64_t message_count = count && *count ? **count : 0;

    auto names = db::attachment_file_paths_for_target(db, "channel", channel_id);
    if (!names) {
      http::LogWithReq(&ctx, log::Level::Error, "[channels] storage attachment read failed",
                       log::Attr{"channel_id", channel_id}, log::Attr{"error", names.error().message});
      return refuse(ctx, 500, "INTERNAL_ERROR", "Failed to read channel attachments");
    }
    ws::UploadUsage usage = ws::measureUploadTargets(upload_dir, *names);

    json::object body;
    body.reserve(5);
    body.emplace("channel_id", channel_id);
    body.emplace("channel_type", (*channel)->type);
    body.emplace("message_count", message_count);
    body.emplace("file_count", usage.file_count);
    body.emplace("total_bytes", usage.total_bytes);
    ctx.json(200, body);
  };
}

void register_channel_storage_routes(http::Group& api, db::Db& db, std::string upload_dir) {
  api.get("/channels/:id/storage", GetChannelStorageHandler(db, std::move(upload_dir)));
}

}  // namespace qirova::api
