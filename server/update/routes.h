#pragma once
// The administrator's self-update routes under /api/admin/update (manage_system).
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::update {

http::HandlerFn CheckUpdateHandler(db::Db& db);
http::HandlerFn DownloadUpdateHandler(db::Db& db);
http::HandlerFn GetUpdateProgressHandler();
http::HandlerFn DiscardPendingUpdateHandler(db::Db& db);
http::HandlerFn PromoteUnverifiedHandler();
// Owner only (after manage_system): POST /admin/update/apply and POST /admin/server-action.
http::HandlerFn ApplyUpdateHandler(db::Db& db);
http::HandlerFn ServerActionHandler(db::Db& db);

// On the signed-in /api group (authentication and consent gate already in its chain).
void register_update_routes(http::Group& signed_in, db::Db& db);

}  // namespace qirova::update
