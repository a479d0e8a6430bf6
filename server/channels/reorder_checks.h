#pragma once
// The list checks of the channel and channel-group reorder routes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace qirova::channels {

struct ReorderCheck {
  int status = 0;  // 0: acceptable; else 400 or 500
  std::string message;
};
ReorderCheck validateReorderChannelIDs(db::Querier& tx, const std::vector<std::string>& ids,
                                       std::string_view group_id);
ReorderCheck validateReorderGroupIDs(db::Querier& tx, const std::vector<std::string>& ids,
                                     const std::optional<std::string>& parent_id);
std::string_view reorderErrCode(int status);

}  // namespace qirova::channels
