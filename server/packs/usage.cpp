/*
 * Keeps per-user usage counters for pack items and reads back the recent ones. Recording first
 * narrows the given ids to items that exist, then adds their counts and trims old rows. The
 * PackKind argument supplies the table and column names, so the same SQL serves each kind.
 */
#include "packs/usage.h"

#include <algorithm>
#include <unordered_map>

#include "common/timeutil.h"
#include "db/record.h"
#include "packs/shared.h"

namespace qirova::packs {

Result<std::vector<std::string>> ExistingItemIDs(db::Querier& q, const PackKind& k, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  // Batches keep a statement to 500 bound ids: 1200 ids become queries of 500, 500 and 200. An
  // empty list runs none.
  for (size_t i = 0; i < ids.size(); i += 500) {
    size_t n = std::min<size_t>(500, ids.size() - i);
    std::string sql = "SELECT id FROM " + std::string(k.item_table) + " WHERE id IN (" + db::placeholders(n) + ")";
    std::vector<db::Value> args(ids.begin() + i, ids.begin() + i + n);
    auto st = q.query_v(sql, args, [&](const db::Row& r) { out.push_back(r.text(0)); });
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

void RecordUsage(db::Querier& q, const PackKind& k, std::string_view user_id, const std::vector<std::string>& ids) {
  if (user_id.empty() || ids.empty()) return;
  auto existing = ExistingItemIDs(q, k, uniqueStrings(ids));
  if (!existing) return;
  // The keys are views into the strings of ids, which outlives this map.
  std::unordered_map<std::string_view, int64_t> counts;
  for (const auto& id : ids) ++counts[id];
  const std::string table(k.usage_table), col(k.item_column);
  const std::string now = db::time_text(time::now());
  const std::string upsert = "INSERT INTO " + table + " (user_id, " + col +
                             ", usage_count, last_used_at) VALUES (?, ?, ?, ?) ON CONFLICT(user_id, " + col +
                             ") DO UPDATE SET usage_count = usage_count + excluded.usage_count, "
                             "last_used_at = excluded.last_used_at";
  // For ids a, a, b where b does not exist, a's row grows by 2 and b gets no row.
  for (const auto& id : *existing) (void)q.exec(upsert, user_id, id, counts[id], now);
  // Rows older than the 60th newest go; rows tied with it stay. Fewer than 60
  // rows: the subquery is NULL and nothing matches.
  (void)q.exec("DELETE FROM " + table + " WHERE user_id = ? AND last_used_at < (SELECT last_used_at FROM " + table +
                   " WHERE user_id = ? ORDER BY last_used_at DESC LIMIT 1 OFFSET " + std::to_string(kRecentLimit - 1) + ")",
               user_id, user_id);
}

// The limit is needed here too, since rows tied with the 60th survive the trim and the table can
// hold more than 60.
std::vector<std::string> RecentItemIDs(db::Querier& q, const PackKind& k, std::string_view user_id) {
  std::vector<std::string> out;
  (void)q.query("SELECT " + std::string(k.item_column) + " FROM " + std::string(k.usage_table) +
                    " WHERE user_id = ? ORDER BY last_used_at DESC LIMIT " + std::to_string(kRecentLimit),
                [&](const db::Row& r) { out.push_back(r.text(0)); }, user_id);
  return out;
}

}  // namespace qirova::packs
