#pragma once
// PUT /channels/reorder: the listed channels get positions 0..n-1 and all move into
// one channel group (or out of every group); viewers get the channel creates and
// deletes their sight calls for, then every user his full visible channel list.
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

http::HandlerFn ReorderChannelsHandler(db::Db& db);
void register_channel_reorder_route(http::Group& api, db::Db& db);

}  // namespace qirova::api
