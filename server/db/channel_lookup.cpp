/*
 * Turns a list of ids of any length into a series of IN queries and gathers their rows into one
 * vector. for_runs cuts the list, values_of makes the bound values of a run, and the row callbacks
 * append to a vector that outlives the runs. The first run that fails ends the work, and its error
 * is returned in place of the rows gathered so far.
 */
#include "db/channel_lookup.h"

#include <functional>
#include <span>
#include <string_view>

#include "db/record.h"

namespace qirova::db {

namespace {

constexpr size_t kInRun = 500;

// Runs fn for each run of at most 500 ids.
Status for_runs(const std::vector<std::string>& ids, const std::function<Status(std::span<const std::string>)>& fn) {
  // 1,200 ids give runs of 500, 500 and 200. An empty list never enters the loop, so no query is
  // sent and the result is an empty success.
  for (size_t i = 0; i < ids.size(); i += kInRun) {
    size_t n = std::min(kInRun, ids.size() - i);
    if (auto st = fn(std::span<const std::string>(ids.data() + i, n)); !st) return st;
  }
  return {};
}

std::vector<Value> values_of(std::span<const std::string> ids) {
  std::vector<Value> v;
  v.reserve(ids.size());
  for (auto& s : ids) v.emplace_back(s);
  return v;
}

// SELECT <channel columns> FROM channels WHERE <column> IN (ids) [AND extra], by runs.
Result<std::vector<Channel>> channels_where_in(Querier& q, std::string_view column, const std::vector<std::string>& ids,
                                               std::string_view extra) {
  // Only the ids are bound; column and extra go into the SQL as text, so they must be literals
  // from this code, and extra brings its own leading " AND". An id repeated within a run yields
  // its channel once, but repeated across two runs it yields it twice.
  std::vector<Channel> out;
  auto st = for_runs(ids, [&](std::span<const std::string> run) -> Status {
    std::string sql = "SELECT " + columns<Channel>() + " FROM channels WHERE " + std::string(column) + " IN (" +
                      placeholders(run.size()) + ")" + std::string(extra);
    auto args = values_of(run);
    return q.query_v(sql, args, [&](const Row& r) { out.push_back(scan<Channel>(r)); });
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace

Result<std::vector<Channel>> channels_by_ids(Querier& q, const std::vector<std::string>& ids, bool private_only) {
  return channels_where_in(q, "id", ids, private_only ? " AND is_private = 1" : "");
}

Result<std::vector<Channel>> channels_in_groups(Querier& q, const std::vector<std::string>& group_ids) {
  return channels_where_in(q, "group_id", group_ids, "");
}

Result<std::vector<std::string>> sub_group_ids(Querier& q, const std::vector<std::string>& parents) {
  std::vector<std::string> out;
  auto st = for_runs(parents, [&](std::span<const std::string> run) -> Status {
    std::string sql = "SELECT id FROM channel_groups WHERE parent_id IN (" + placeholders(run.size()) + ")";
    auto args = values_of(run);
    return q.query_v(sql, args, [&](const Row& r) { out.push_back(r.text(0)); });
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace qirova::db
