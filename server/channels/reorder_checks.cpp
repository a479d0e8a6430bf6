/*
 * Checks a reorder list before it is written and gives back a status with a message, 0 meaning
 * acceptable. Duplicates are refused first, without the database, and the later tests build on
 * that. Ids are then looked up in runs of bounded size on the caller's querier, so a caller in a
 * transaction gets an answer that holds for its write.
 */
#include "channels/reorder_checks.h"

#include <map>
#include <set>

namespace qirova::channels {

namespace {

constexpr size_t kRun = 500;

std::optional<std::string> first_duplicate(const std::vector<std::string>& ids) {
  // The views point into `ids`, which outlives the set. The id returned is the second occurrence
  // met in list order.
  std::set<std::string_view> seen;
  for (const auto& id : ids)
    if (!seen.insert(id).second) return id;
  return std::nullopt;
}

// Runs fn over runs of at most 500 ids, with the run's values bound.
template <class Fn>
Status each_run(const std::vector<std::string>& ids, Fn&& fn) {
  // With 1200 ids the runs hold 500, 500 and 200; an empty list runs nothing. The first failing
  // run ends the loop.
  for (size_t i = 0; i < ids.size(); i += kRun) {
    size_t n = std::min(kRun, ids.size() - i);
    std::vector<db::Value> args(ids.begin() + long(i), ids.begin() + long(i + n));
    if (auto st = fn(args); !st) return st;
  }
  return {};
}

}  // namespace

std::string_view reorderErrCode(int status) { return status < 500 ? "BAD_REQUEST" : "INTERNAL_ERROR"; }

ReorderCheck validateReorderChannelIDs(db::Querier& tx, const std::vector<std::string>& ids,
                                       std::string_view group_id) {
  if (auto dup = first_duplicate(ids)) return {400, "channel_ids contains a duplicate id: " + *dup};
  if (!ids.empty()) {
    int64_t found = 0;
    auto st = each_run(ids, [&](std::span<const db::Value> args) -> Status {
      return tx.query_v("SELECT COUNT(*) FROM channels WHERE id IN (" + db::placeholders(args.size()) + ")", args,
                        [&](const db::Row& r) { found += r.i64(0); });
    });
    if (!st) return {500, "Failed to check channel_ids"};
    // Comparing counts works only because duplicates are already out: a, a would find one row for
    // two ids and be reported as missing.
    if (found != int64_t(ids.size())) return {400, "channel_ids contains a channel that does not exist"};
  }
  // An empty group id takes the channels out of every group, so there is nothing to look up.
  if (!group_id.empty()) {
    auto n = tx.scalar_int("SELECT COUNT(*) FROM channel_groups WHERE id = ?", group_id);
    if (!n) return {500, "Failed to check group_id"};
    if (n->value_or(0) == 0) return {400, "group_id does not exist"};
  }
  return {};
}

ReorderCheck validateReorderGroupIDs(db::Querier& tx, const std::vector<std::string>& ids,
                                     const std::optional<std::string>& parent_id) {
  if (auto dup = first_duplicate(ids)) return {400, "group_ids contains a duplicate id: " + *dup};
  std::map<std::string, std::string, std::less<>> parent_of;  // id -> parent ("" at the top level)
  auto st = each_run(ids, [&](std::span<const db::Value> args) -> Status {
    return tx.query_v("SELECT id, parent_id FROM channel_groups WHERE id IN (" + db::placeholders(args.size()) + ")",
                      args, [&](const db::Row& r) { parent_of[r.text(0)] = r.text(1); });
  });
  if (!st) return {500, "Failed to check group_ids"};
  // An unset parent and an empty one both mean the top level.
  const std::string want = parent_id.value_or("");
  // Walks the request's order, not the query's, so the message names the first offending id of the
  // list.
  for (const auto& id : ids) {
    auto it = parent_of.find(id);
    if (it == parent_of.end()) return {400, "group_ids contains a group that does not exist: " + id};
    if (it->second != want) return {400, "group_ids contains a group that is not under the given parent: " + id};
  }
  return {};
}

}  // namespace qirova::channels
