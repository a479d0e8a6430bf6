#pragma once
// The grant routes: adapters over the grant operations (users/grants.h).
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

http::HandlerFn ListPermissionGrantsHandler(db::Db& db);
http::HandlerFn CreatePermissionGrantHandler(db::Db& db);
http::HandlerFn DeletePermissionGrantHandler(db::Db& db);

// GET/POST /permissions/grants and DELETE /permissions/grants/:id, gated by manage_roles.
void register_permission_grant_routes(http::Group& api, db::Db& db);

}  // namespace qirova::api
