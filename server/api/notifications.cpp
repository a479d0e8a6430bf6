/*
 * Serves the signed-in user's notification inbox over HTTP. Each handler factory returns a closure
 * holding the database by reference, so that database must outlive the routes. A request passes
 * the caller's user id to a chat function, which scopes the work to that user, and the result
 * becomes JSON. An empty result means the database work failed and gives a 500; for a single
 * notification, a second, inner answer tells found from not found.
 */
#include "api/notifications.h"

#include <limits>

#include <boost/json/object.hpp>

#include "chat/notifications.h"
#include "db/record.h"

namespace qirova::api {
namespace json = boost::json;

int64_t query_int_saturating(std::string_view s) {
  bool neg = !s.empty() && (s[0] == '-' || s[0] == '+') ? s[0] == '-' : false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  int64_t v = 0;
  bool saturated = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Tests for overflow before multiplying, as signed overflow is undefined. With v at
    // 922337203685477580, a next digit 7 still fits and gives exactly the maximum, while 8 lowers
    // the bound to 922337203685477579 and saturates. The loop runs on afterwards, so a later
    // non-digit still yields 0.
    if (!saturated && v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) saturated = true;
    if (!saturated) v = v * 10 + (c - '0');
  }
  if (saturated) return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return neg ? -v : v;
}

http::HandlerFn GetNotificationsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto lp = ctx.query("limit"), op = ctx.query("offset");
    int64_t limit = lp ? query_int_saturating(*lp) : 50;
    int64_t offset = op ? query_int_saturating(*op) : 0;
    // Malformed text parses to 0, so it lands on the default of 50 too.
    if (limit <= 0) limit = 50;
    if (limit > 200) limit = 200;
    if (offset < 0) offset = 0;
    auto unread = ctx.query("unread_only");
    auto page = chat::ListNotifications(db, ctx.user_id, limit, offset, unread && *unread == "true");
    if (!page) return ctx.error(500, "INTERNAL_ERROR", "Failed to query notifications");
    ctx.json(200, json::object{{"notifications", std::move(page->notifications)}, {"unread_count", page->unread_count}});
  };
}

http::HandlerFn MarkNotificationReadHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto n = chat::MarkNotificationRead(db, ctx.user_id, ctx.param("id"));
    if (!n) return ctx.error(500, "INTERNAL_ERROR", "Failed to mark notification as read");
    // The query worked but matched no notification of this user.
    if (!*n) return ctx.error(404, "NOT_FOUND", "Notification not found");
    ctx.json(200, json::object{{"notification", db::to_json(**n)}});
  };
}

http::HandlerFn MarkAllReadHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto n = chat::MarkAllNotificationsRead(db, ctx.user_id);
    if (!n) return ctx.error(500, "INTERNAL_ERROR", "Failed to mark notifications as read");
    ctx.json(200, json::object{{"updated", *n}});
  };
}

http::HandlerFn DeleteNotificationHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto gone = chat::DeleteNotification(db, ctx.user_id, ctx.param("id"));
    if (!gone) return ctx.error(500, "INTERNAL_ERROR", "Failed to delete notification");
    if (!*gone) return ctx.error(404, "NOT_FOUND", "Notification not found");
    ctx.json(200, json::object{{"deleted", true}});
  };
}

void register_notification_routes(http::Group& g, db::Db& db) {
  g.get("/notifications", GetNotificationsHandler(db));
  g.patch("/notifications/read-all", MarkAllReadHandler(db));
  g.patch("/notifications/:id/read", MarkNotificationReadHandler(db));
  g.del("/notifications/:id", DeleteNotificationHandler(db));
}

}  // namespace qirova::api
