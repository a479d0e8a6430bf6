#pragma once
// Administration routes: the audit log and its action names, the server-wide
// announcement, and the public read-out of the registration mode.
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

// 12 lower-case hex digits from 6 secure random bytes; "" when the source fails.
std::string GenerateInviteCode();
// The first six characters and "..." (shorter codes unchanged): what audit rows carry.
std::string InviteCodeAuditID(std::string_view code);

// GET /admin/audit-log, GET /admin/audit-log/actions, POST and DELETE /admin/announcement.
void register_admin_routes(http::Group& signed_in, db::Db& db);
// GET /registration-mode (no sign-in).
void register_registration_mode_route(http::Group& pub, db::Db& db);

}  // namespace qirova::api
