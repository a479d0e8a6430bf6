#pragma once
// The channel routes: list (GET /channels), create (POST /channels, manage_channels),
// change (PATCH /channels/:id) and delete (DELETE /channels/:id), adapters over the
// operations of api/channel_ops.h, and the per-user channel list the tools share.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::io {
class Manager;
}

namespace qirova::api {

// The channel operations' collaborators (routes and assistant tools alike).
struct ChannelRouteDeps {
  db::Db* db = nullptr;
  std::string upload_dir;  // a deleted channel's attachment files are removed here
  // The app manager's hand-over of changed io_settings to a running app room
  // (channel id, raw JSON of io_settings); empty while there is no app manager.
  std::function<void(std::string_view channel_id, std::string_view io_settings_json)> notify_settings_change;
};

// The hand-over of changed io_settings to the app manager's running room (null: none).
std::function<void(std::string_view, std::string_view)> IOSettingsNotifier(io::Manager* apps);

// The channels the user may see (all of them for administrators), by position.
Result<std::vector<db::Channel>> ListVisibleChannels(db::Db& db, std::string_view user_id);

http::HandlerFn ListChannelsHandler(db::Db& db);
http::HandlerFn CreateChannelHandler(db::Db& db);
http::HandlerFn UpdateChannelHandler(const ChannelRouteDeps& deps);
http::HandlerFn DeleteChannelHandler(const ChannelRouteDeps& deps);

// GET and POST /channels, PATCH and DELETE /channels/:id on the signed-in group.
void register_channel_routes(http::Group& api, const ChannelRouteDeps& deps);

// Reads the channel named by the path's ":id"; false when answered (404 when it does
// not exist, 500 when the read fails).
bool ReadPathChannel(http::Ctx& ctx, db::Db& db, std::optional<db::Channel>& out);

}  // namespace qirova::api
