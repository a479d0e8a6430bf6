#pragma once
// Reactions grouped by emoji for payloads: one group per emoji with its count
// and the reacting users, the emoji reacted with earliest first.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"

namespace qirova::db {

struct ReactionGroup {
  std::string emoji;
  int64_t count = 0;
  std::vector<std::string> user_ids;  // in the order they reacted

  bool operator==(const ReactionGroup&) const = default;
};

// {"emoji", "count", "user_ids"}.
boost::json::value to_json(const ReactionGroup& g);
// Always an array, [] when there are no groups.
boost::json::array to_json(const std::vector<ReactionGroup>& groups);

// One reaction row, as read in creation order.
struct ReactionRow {
  std::string user_id;
  std::string emoji;
};
// Groups rows that are already in creation order.
std::vector<ReactionGroup> group_reactions(std::span<const ReactionRow> rows);

// The groups of one message; a failed read yields an empty list.
std::vector<ReactionGroup> get_reactions_for_message(Querier& q, int64_t message_id);
// Groups per message id. Messages without reactions have no entry (callers use
// an empty list); an empty id list returns at once. A failed read behaves as
// no reactions.
std::unordered_map<int64_t, std::vector<ReactionGroup>> get_reactions_for_messages(
    Querier& q, std::span<const int64_t> message_ids);

}  // namespace qirova::db
