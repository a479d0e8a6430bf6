#pragma once
// Owner notifications of theme moderation, stored and pushed as NOTIFICATION_NEW
// and NOTIFICATION_COUNT to the owner's sessions.
#include <cstdint>
#include <string_view>

#include "db/schema_channels.h"
#include "db/sqlite.h"

namespace qirova::themes {

// Pushes a stored notification, then the owner's unread count.
void sendNotificationToUser(db::Querier& q, const db::Notification& n);
// "adopt", "delete" (with the theme's name) or "delete_all" (with the count); others do nothing.
// A failed insert is logged and never fails the caller.
void notifyPersonalThemeAction(db::Querier& q, std::string_view user_id, std::string_view action,
                               std::string_view name, int64_t count);

}  // namespace qirova::themes
