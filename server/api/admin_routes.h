#pragma once
// Administration routes: thin adapters over the admin services (audit log,
// announcement, invite codes, bans and address bans, terminal access lists) and
// the public read-out of the registration mode.
#include <string>
#include <string_view>

#include "admin/service.h"
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

// The signed-in caller as the admin services know it.
admin::Actor AdminActor(const http::Ctx& ctx);
// Writes the refusal as the common error body (empty details).
void AnswerRefusal(http::Ctx& ctx, const admin::Refusal& r);
// A text member of the JSON body; "" when the body or member is unreadable.
std::string BodyText(const http::Ctx& ctx, std::string_view name);

// /admin/audit-log, /admin/audit-log/actions, /admin/announcement, /admin/invite-codes.
void register_admin_routes(http::Group& signed_in, db::Db& db);
// /users/:id/ban, /admin/ip-bans.
void register_ban_routes(http::Group& signed_in, db::Db& db);
// /terminal/access, /terminal/users, /terminal/user-groups.
void register_terminal_routes(http::Group& signed_in, db::Db& db);
// /admin/stats (manage_server) and /admin/system-metrics (manage_system).
void register_admin_stats_routes(http::Group& signed_in, db::Db& db, std::string data_dir);
// /admin/logs, /admin/logs/download, /admin/log-clear, /admin/log-config (manage_system).
void register_admin_log_routes(http::Group& signed_in, db::Db& db, std::string data_dir);
// GET /registration-mode (no sign-in).
void register_registration_mode_route(http::Group& pub, db::Db& db);

}  // namespace qirova::api
