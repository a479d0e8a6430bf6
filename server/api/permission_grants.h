#pragma once
// The grant routes: list every grant with a per-group administration verdict,
// create one, delete one. Each change is followed by Flush, the permission pushes
// (and, for administrator, the affected users' channel creates and deletes), the
// grant event to every session and the audit row.
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

http::HandlerFn ListPermissionGrantsHandler(db::Db& db);
http::HandlerFn CreatePermissionGrantHandler(db::Db& db);
http::HandlerFn DeletePermissionGrantHandler(db::Db& db);

// GET/POST /permissions/grants and DELETE /permissions/grants/:id, gated by manage_roles.
void register_permission_grant_routes(http::Group& api, db::Db& db);

}  // namespace qirova::api
