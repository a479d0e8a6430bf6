/*
 * Reads message_reactions rows and folds them into one group per emoji, which the to_json
 * overloads turn into payload arrays. The single and the batch read both sort in SQL with kOrder
 * and hand their rows to group_reactions, which does no sorting itself. A failed query ends in an
 * empty result, so callers cannot tell it from a message without reactions.
 */
#include "db/reactions.h"

#include <boost/json/object.hpp>
#include <unordered_set>

namespace qirova::db {

// Rows with the same creation time fall back to user and emoji order so the
// result does not depend on the storage order.
constexpr std::string_view kOrder = " ORDER BY created_at ASC, user_id ASC, emoji ASC";
// Each id takes one bound parameter, so this caps the placeholders of a statement: 800 distinct
// ids run as 500 and 300.
constexpr size_t kMaxIdsPerQuery = 500;

boost::json::value to_json(const ReactionGroup& g) {
  boost::json::array users;
  users.reserve(g.user_ids.size());
  for (const auto& u : g.user_ids) users.emplace_back(u);
  return boost::json::object{{"emoji", g.emoji}, {"count", g.count}, {"user_ids", std::move(users)}};
}

boost::json::array to_json(const std::vector<ReactionGroup>& groups) {
  boost::json::array out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back(to_json(g));
  return out;
}

std::vector<ReactionGroup> group_reactions(std::span<const ReactionRow> rows) {
  std::vector<ReactionGroup> groups;  // in order of first appearance
  std::unordered_map<std::string, size_t> index;
  for (const auto& r : rows) {
    // A new emoji gets the current group count as its index, a known one keeps its own: 👍 ❤ 👍
    // gives 0, 1, 0.
    auto [it, fresh] = index.try_emplace(r.emoji, groups.size());
    if (fresh) groups.push_back(ReactionGroup{r.emoji, 0, {}});
    // Taken only after the push_back, which may move the groups.
    auto& g = groups[it->second];
    ++g.count;
    g.user_ids.push_back(r.user_id);
  }
  return groups;
}

std::vector<ReactionGroup> get_reactions_for_message(Querier& q, int64_t message_id) {
  std::vector<ReactionRow> rows;
  std::string sql = "SELECT user_id, emoji FROM message_reactions WHERE message_id = ?";
  sql += kOrder;
  auto st = q.query(sql, [&](const Row& r) { rows.push_back({r.text(0), r.text(1)}); }, message_id);
  if (!st) return {};
  return group_reactions(rows);
}

std::unordered_map<int64_t, std::vector<ReactionGroup>> get_reactions_for_messages(
    Querier& q, std::span<const int64_t> message_ids) {
  std::unordered_map<int64_t, std::vector<ReactionGroup>> out;
  if (message_ids.empty()) return out;
  // A repeated id would otherwise count its reactions once per run it lands in.
  std::vector<int64_t> ids;
  ids.reserve(message_ids.size());
  std::unordered_set<int64_t> seen;
  for (auto id : message_ids)
    if (seen.insert(id).second) ids.push_back(id);
  std::unordered_map<int64_t, std::vector<ReactionRow>> by_message;
  for (size_t start = 0; start < ids.size(); start += kMaxIdsPerQuery) {
    auto run = std::span<const int64_t>(ids).subspan(start, std::min(kMaxIdsPerQuery, ids.size() - start));
    std::string sql = "SELECT message_id, user_id, emoji FROM message_reactions WHERE message_id IN (" +
                      placeholders(run.size()) + ")";
    sql += kOrder;
    std::vector<Value> args(run.begin(), run.end());
    auto st = q.query_v(sql, args, [&](const Row& r) {
      // Messages arrive interleaved by time; appending keeps each one's own order, and a distinct
      // id lies in one run only.
      by_message[r.i64(0)].push_back({r.text(1), r.text(2)});
    });
    // Drops what earlier runs read too, so a partial result is never returned.
    if (!st) return {};
  }
  for (auto& [id, rows] : by_message) out.emplace(id, group_reactions(rows));
  return out;
}

}  // namespace qirova::db
