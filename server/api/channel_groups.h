#pragma once
// The channel-group routes: the folder tree (at most two levels deep), its order
// among siblings, and the privacy of each folder, with the per-user group and
// channel events every change calls for.
#include <mutex>

#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

http::HandlerFn ListChannelGroupsHandler(db::Db& db);
http::HandlerFn CreateChannelGroupHandler(db::Db& db);
http::HandlerFn UpdateChannelGroupHandler(db::Db& db);
http::HandlerFn DeleteChannelGroupHandler(db::Db& db);
http::HandlerFn ReorderChannelGroupsHandler(db::Db& db);

// Reorders of channels and of groups run one at a time from validation through
// the pushes, so the last list every client gets is the stored order.
std::mutex& reorderMutex();

void register_channel_group_routes(http::Group& api, db::Db& db);

}  // namespace qirova::api
