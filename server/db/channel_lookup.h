#pragma once
// Reads of channels and channel groups by lists of ids, in runs of at most 500 bound
// values each: the channels behind a change's audience, the sub-groups of groups.
#include <string>
#include <vector>

#include "common/result.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"

namespace qirova::db {

// The channels with the given ids, in the database's order; `private_only` keeps the
// private ones.
Result<std::vector<Channel>> channels_by_ids(Querier& q, const std::vector<std::string>& ids,
                                             bool private_only = false);
// The channels whose group is one of the given groups, in the database's order.
Result<std::vector<Channel>> channels_in_groups(Querier& q, const std::vector<std::string>& group_ids);
// Ids of the groups whose parent is one of the given groups.
Result<std::vector<std::string>> sub_group_ids(Querier& q, const std::vector<std::string>& parents);

}  // namespace qirova::db
