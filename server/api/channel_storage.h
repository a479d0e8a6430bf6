#pragma once
// GET /channels/:id/storage: how many messages a channel holds and how many
// bytes its attachment files (with their derivatives) take on disk.
#include <string>

#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

// Open to every signed-in user who may see the channel; any channel type.
// 200 {channel_id, channel_type, message_count, file_count, total_bytes}.
http::HandlerFn GetChannelStorageHandler(db::Db& db, std::string upload_dir);

void register_channel_storage_routes(http::Group& api, db::Db& db, std::string upload_dir);

}  // namespace qirova::api
