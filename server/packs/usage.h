#pragma once
// Recent use of stickers and sounds: one row per (user, item) with a count and the
// last use, at most the 60 most recent per user (rows tied with the 60th stay).
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "packs/kind.h"

namespace qirova::packs {

inline constexpr int kRecentLimit = 60;

// Adds each existing item's number of occurrences in `ids` to the user's row (one
// atomic insert-or-add per item), then trims. Best effort: failures are ignored.
void RecordUsage(db::Querier& q, const PackKind& k, std::string_view user_id, const std::vector<std::string>& ids);
// The user's item ids, most recently used first, at most 60; a failed read is empty.
std::vector<std::string> RecentItemIDs(db::Querier& q, const PackKind& k, std::string_view user_id);

// Ids of `ids` (already distinct) that name an item of the kind, active or not.
Result<std::vector<std::string>> ExistingItemIDs(db::Querier& q, const PackKind& k, const std::vector<std::string>& ids);

}  // namespace qirova::packs
