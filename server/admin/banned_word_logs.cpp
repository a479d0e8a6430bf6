/*
 * Lists the banned-word log with readable names and clears it. Listing first reads the filtered
 * rows, then collects the distinct user and channel ids in them, looks up their names in bulk, and
 * finally joins the names to the rows in memory. This takes a few queries instead of one or two
 * for each row. A failed name lookup leaves names blank but does not fail the list.
 */
#include "admin/banned_word_logs.h"

#include <map>
#include <set>

#include <boost/json/object.hpp>

#include "db/record.h"
#include "db/schema_channels.h"

namespace qirova::admin {
namespace json = boost::json;

namespace {

// id -> name for the ids, in runs the statement limit allows; failures give no names.
std::map<std::string, std::string> names(db::Querier& q, std::string_view table, std::string_view column,
                                         const std::set<std::string>& ids) {
  std::map<std::string, std::string> out;
  std::vector<std::string> all(ids.begin(), ids.end());
  // 1,201 ids would be asked for in runs of 500, 500 and 201. An empty set never enters the loop,
  // so no query with an empty IN list is sent.
  for (size_t i = 0; i < all.size(); i += 500) {
    size_t n = std::min<size_t>(500, all.size() - i);
    std::vector<db::Value> args(all.begin() + long(i), all.begin() + long(i + n));
    // Table and column are joined into the SQL as text, so callers must pass fixed names and never
    // input; the ids are bound as arguments.
    std::string sql = "SELECT id, " + std::string(column) + " FROM " + std::string(table) + " WHERE id IN (" +
                      db::placeholders(n) + ")";
    (void)q.query_v(sql, args, [&](const db::Row& r) { out[r.text(0)] = r.is_null(1) ? "" : r.text(1); });
  }
  return out;
}

}  // namespace

Outcome<json::array> ListBannedWordLogs(db::Db& db, const Actor& actor, const BannedWordLogFilter& f) {
  std::string where = "WHERE 1";
  std::vector<db::Value> args;
  // The column names are literals from this list and only the values come from the filter.
  // Pointers avoid copying the strings.
  for (auto [column, value] : {std::pair{"target_type", &f.target_type}, std::pair{"action", &f.action},
                               std::pair{"target_id", &f.target_id}, std::pair{"user_id", &f.user_id}}) {
    if (value->empty()) continue;
    where += std::string(" AND ") + column + " = ?";
    args.emplace_back(*value);
  }
  std::vector<db::BannedWordLog> rows;
  auto st = db.query_v("SELECT " + db::columns<db::BannedWordLog>() + " FROM banned_word_logs " + where +
                           " ORDER BY created_at DESC, id DESC LIMIT 200",
                       args, [&](const db::Row& r) { rows.push_back(db::scan<db::BannedWordLog>(r)); });
  if (!st) return std::unexpected(internal(actor, "Failed to query banned word logs", st.error()));
  std::set<std::string> users, channels;
  for (const auto& r : rows) {
    users.insert(r.user_id);
    // For other target types the target id is no channel id, so it is left out of the channel
    // lookup.
    if (r.target_type == "channel") channels.insert(r.target_id);
  }
  auto user_names = names(db, "users", "username", users);
  auto channel_names = names(db, "channels", "name", channels);
  json::array logs;
  for (const auto& r : rows) {
    json::object o = db::to_json(r);
    auto u = user_names.find(r.user_id);
    // The name is empty when the account no longer exists or its lookup failed; the log row is
    // still listed.
    o["username"] = u == user_names.end() ? "" : u->second;
    if (r.target_type == "channel") {
      auto c = channel_names.find(r.target_id);
      o["target_name"] = c == channel_names.end() ? "" : c->second;
    } else {
      o["target_name"] = "DM";
    }
    logs.push_back(std::move(o));
  }
  return logs;
}

Outcome<void> ClearBannedWordLogs(db::Db& db, const Actor& actor) {
  if (auto st = db.exec("DELETE FROM banned_word_logs WHERE 1"); !st)
    return std::unexpected(internal(actor, "Failed to clear banned word logs", st.error()));
  // Reached only when the delete succeeded, so a failed clearing leaves no audit row claiming it.
  audit(db, actor, "clear_banned_word_logs", "", "", "");
  return {};
}

}  // namespace qirova::admin
