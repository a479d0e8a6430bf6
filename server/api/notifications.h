#pragma once
// The caller's notification inbox: list, mark one or all read, delete one.
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

http::HandlerFn GetNotificationsHandler(db::Db& db);
http::HandlerFn MarkNotificationReadHandler(db::Db& db);
http::HandlerFn MarkAllReadHandler(db::Db& db);
http::HandlerFn DeleteNotificationHandler(db::Db& db);

// GET /notifications, PATCH /notifications/:id/read, PATCH /notifications/read-all,
// DELETE /notifications/:id (signed-in group, no permission key).
void register_notification_routes(http::Group& g, db::Db& db);

// A query number: not a decimal integer → 0; beyond 64 bits → the nearest 64-bit bound.
int64_t query_int_saturating(std::string_view text);

}  // namespace qirova::api
