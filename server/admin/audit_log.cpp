/*
 * Reads the audit table for administrators: one query gives a page of rows as JSON objects, the
 * other the action names found in the table, which fit the action filter of the first. The page
 * query is built step by step, and a condition is added together with its bound value so that
 * placeholders and arguments stay in step.
 */
#include "admin/audit_log.h"

#include <boost/json/object.hpp>

#include "common/timeutil.h"
#include "db/record.h"

namespace qirova::admin {
namespace json = boost::json;

Outcome<json::array> ListAuditLog(db::Db& db, const Actor& actor, const AuditFilter& f) {
  // The condition that is true for every row lets each filter below append its part with AND,
  // whichever of them are set.
  std::string sql =
      "SELECT id, actor_id, action, target_type, target_id, details, ip, created_at FROM audit_logs WHERE 1 = 1";
  std::vector<db::Value> args;
  if (!f.action.empty()) {
    sql += " AND action = ?";
    args.emplace_back(f.action);
  }
  if (f.hide_system) sql += " AND actor_id <> 'system'";
  // The id settles the order of rows with equal created_at, so the cut at the limit falls in the
  // same place each time. The limit is a constant integer, so no outside text enters the SQL here.
  sql += " ORDER BY created_at DESC, id DESC LIMIT " + std::to_string(kAuditPage);
  json::array rows;
  auto st = db.query_v(sql, args, [&](const db::Row& r) {
    rows.push_back(json::object{{"id", r.i64(0)},
                                {"actor_id", r.text(1)},
                                {"action", r.text(2)},
                                {"target_type", r.text(3)},
                                {"target_id", r.text(4)},
                                {"details", r.text(5)},
                                {"ip", r.text(6)},
                                {"created_at", time::format_rfc3339(db::parse_time(r.text_view(7)))}});
  });
  // An empty list would read as "nothing happened".
  if (!st) return std::unexpected(internal(actor, "Failed to list the audit log", st.error()));
  return rows;
}

Outcome<json::array> ListAuditActions(db::Db& db, const Actor& actor) {
  json::array names;
  auto st = db.query("SELECT DISTINCT action FROM audit_logs ORDER BY action",
                     [&](const db::Row& r) { names.emplace_back(r.text(0)); });
  if (!st) return std::unexpected(internal(actor, "Failed to list the audit actions", st.error()));
  return names;
}

}  // namespace qirova::admin
