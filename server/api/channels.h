#pragma once
// The channel routes: list (GET /channels), create (POST /channels, manage_channels),
// change (PATCH /channels/:id) and delete (DELETE /channels/:id), adapters over the
// operations of channels/channel_ops.h.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_ops.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

// The channel operations' collaborators, as the route table names them.
using ChannelRouteDeps = channels::ChannelDeps;

http::HandlerFn ListChannelsHandler(db::Db& db);
http::HandlerFn CreateChannelHandler(db::Db& db);
http::HandlerFn UpdateChannelHandler(const ChannelRouteDeps& deps);
http::HandlerFn DeleteChannelHandler(const ChannelRouteDeps& deps);

// GET and POST /channels, PATCH and DELETE /channels/:id on the signed-in group.
void register_channel_routes(http::Group& api, const ChannelRouteDeps& deps);

// Reads the channel named by the path's ":id"; false when answered (404 when it does
// not exist, 500 when the read fails).
bool ReadPathChannel(http::Ctx& ctx, db::Db& db, std::optional<db::Channel>& out);

// The refusal as {"error": {code, message}}: the body of the channel settings and
// storage routes, which carry no details member.
void AnswerRefusalWithoutDetails(http::Ctx& ctx, const admin::Refusal& r);

}  // namespace qirova::api
