#pragma once
// Notifications for the users a channel message mentions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace qirova::utils {

// One "mention" notification per listed user other than the sender, pushed to
// that user; failures are logged per user. Run on a task of its own.
// Notifications are not created yet: nothing is stored or pushed.
void CreateMentionNotifications(db::Db& db, std::string_view sender_id, std::string_view channel_id,
                                int64_t message_id, std::string_view text, const std::vector<std::string>& mentions);

}  // namespace qirova::utils
