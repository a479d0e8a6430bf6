#pragma once
// Owner notifications of theme moderation: stored directly (the inbox cap is not
// applied here) and pushed with chat::SendNotificationToUser.
#include <cstdint>
#include <string_view>

#include "db/schema_channels.h"
#include "db/sqlite.h"

namespace qirova::themes {

// "adopt", "delete" (with the theme's name) or "delete_all" (with the count); others do nothing.
// A failed insert is logged and never fails the caller.
void notifyPersonalThemeAction(db::Querier& q, std::string_view user_id, std::string_view action,
                               std::string_view name, int64_t count);

}  // namespace qirova::themes
