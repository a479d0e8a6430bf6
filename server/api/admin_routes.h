#pragma once
// Administration routes: the audit log and its action names, the server-wide
// announcement, and the public read-out of the registration mode.
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

// GET /admin/audit-log, GET /admin/audit-log/actions, POST and DELETE /admin/announcement.
void register_admin_routes(http::Group& signed_in, db::Db& db);
// GET /registration-mode (no sign-in).
void register_registration_mode_route(http::Group& pub, db::Db& db);

}  // namespace qirova::api
