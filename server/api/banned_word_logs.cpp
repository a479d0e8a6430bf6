#include "api/banned_word_logs.h"

#include <map>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "audit/audit.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "perm/gate.h"
#include "perm/perm.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

// id -> name for the ids, in runs the statement limit allows; failures give no names.
std::map<std::string, std::string> names(db::Querier& q, std::string_view table, std::string_view column,
                                         const std::set<std::string>& ids) {
  std::map<std::string, std::string> out;
  std::vector<std::string> all(ids.begin(), ids.end());
  for (size_t i = 0; i < all.size(); i += 500) {
    size_t n = std::min<size_t>(500, all.size() - i);
    std::vector<db::Value> args(all.begin() + long(i), all.begin() + long(i + n));
    std::string sql = "SELECT id, " + std::string(column) + " FROM " + std::string(table) + " WHERE id IN (" +
                      db::placeholders(n) + ")";
    (void)q.query_v(sql, args, [&](const db::Row& r) { out[r.text(0)] = r.is_null(1) ? "" : r.text(1); });
  }
  return out;
}

}  // namespace

http::HandlerFn GetBannedWordLogsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    std::string where = "WHERE 1";
    std::vector<db::Value> args;
    for (const char* f : {"target_type", "action", "target_id", "user_id"}) {
      auto v = ctx.query(f);
      if (!v || v->empty()) continue;
      where += std::string(" AND ") + f + " = ?";
      args.emplace_back(*v);
    }
    std::vector<db::BannedWordLog> rows;
    auto st = db.query_v("SELECT " + db::columns<db::BannedWordLog>() + " FROM banned_word_logs " + where +
                             " ORDER BY created_at DESC, id DESC LIMIT 200",
                         args, [&](const db::Row& r) { rows.push_back(db::scan<db::BannedWordLog>(r)); });
    if (!st) return ctx.error(500, "INTERNAL_ERROR", "Failed to query banned word logs");
    std::set<std::string> users, channels;
    for (const auto& r : rows) {
      users.insert(r.user_id);
      if (r.target_type == "channel") channels.insert(r.target_id);
    }
    auto user_names = names(db, "users", "username", users);
    auto channel_names = names(db, "channels", "name", channels);
    json::array logs;
    for (const auto& r : rows) {
      json::object o = db::to_json(r);
      auto u = user_names.find(r.user_id);
      o["username"] = u == user_names.end() ? "" : u->second;
      if (r.target_type == "channel") {
        auto c = channel_names.find(r.target_id);
        o["target_name"] = c == channel_names.end() ? "" : c->second;
      } else {
        o["target_name"] = "DM";
      }
      logs.push_back(std::move(o));
    }
    ctx.json(200, json::object{{"logs", std::move(logs)}});
  };
}

http::HandlerFn DeleteBannedWordLogsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    if (auto st = db.exec("DELETE FROM banned_word_logs WHERE 1"); !st)
      return ctx.error(500, "INTERNAL_ERROR", "Failed to clear banned word logs");
    (void)audit::write_audit_log(db, ctx.user_id, "clear_banned_word_logs", "", "", "", ctx.client_ip);
    ctx.json(200, json::object{{"message", "All banned word logs cleared"}});
  };
}

void register_banned_word_log_routes(http::Group& signed_in, db::Db& db) {
  signed_in.get("/admin/banned-word-logs", perm::RequirePermission(perm::kViewAuditLog), GetBannedWordLogsHandler(db));
  signed_in.del("/admin/banned-word-logs", perm::RequirePermission(perm::kManageSecurity),
                DeleteBannedWordLogsHandler(db));
}

}  // namespace qirova::api
