#pragma once
// GET and PUT /channels/:id/settings: adapters over channels/settings.h.
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

http::HandlerFn GetChannelSettingsHandler(db::Db& db);
http::HandlerFn UpdateChannelSettingHandler(db::Db& db);
void register_channel_settings_routes(http::Group& api, db::Db& db);

}  // namespace qirova::api
