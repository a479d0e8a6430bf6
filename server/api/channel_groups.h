#pragma once
// The channel-group routes: adapters over channels/groups.h.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

http::HandlerFn ListChannelGroupsHandler(db::Db& db);
http::HandlerFn CreateChannelGroupHandler(db::Db& db);
http::HandlerFn UpdateChannelGroupHandler(db::Db& db);
http::HandlerFn DeleteChannelGroupHandler(db::Db& db);
http::HandlerFn ReorderChannelGroupsHandler(db::Db& db);

// The ids of a JSON array of texts under `key`; nullopt when absent, null or not such an array.
std::optional<std::vector<std::string>> textList(const boost::json::object& o, std::string_view key);

void register_channel_group_routes(http::Group& api, db::Db& db);

}  // namespace qirova::api
