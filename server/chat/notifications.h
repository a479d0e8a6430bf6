#pragma once
// The notification inbox: one user's short stored messages (mentions, update reports,
// administrators' removals), capped per user, with the unread count pushed to the
// user's open sessions when one arrives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/result.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"

namespace qirova::chat {

inline constexpr int64_t kDefaultNotificationCap = 200;

// Stores one notification and trims the user's inbox to the cap in the same
// transaction (oldest first), so the cap holds exactly after every creation.
// Metadata given (even empty): its JSON text with the keys in alphabetical order;
// none: "". Errors: "failed to create notification: <cause>"; nothing stored then.
Result<db::Notification> CreateNotification(db::Db& db, std::string_view user_id, std::string_view type,
                                            std::string_view title, std::string_view body,
                                            const std::optional<boost::json::object>& metadata);

// The cap: setting notification_retention_count when it is a decimal integer of 1 or
// more, else 200.
int64_t NotificationRetentionCap(db::Querier& q);
// Deletes all but the user's `cap` newest notifications (by created_at, then insertion
// order). Failures leave the inbox as it is.
void enforceRetentionLimit(db::Querier& q, std::string_view user_id);

// The user's unread notifications; 0 when the count fails.
int64_t UnreadNotificationCount(db::Querier& q, std::string_view user_id);

// NOTIFICATION_NEW with the record, then NOTIFICATION_COUNT, to every open session of
// the user (nothing when none is open).
void SendNotificationToUser(db::Querier& q, std::string_view user_id, const db::Notification& n);

// CreateNotification, then SendNotificationToUser on success: the one call of
// reporters that make a notification for a user (the self-update report).
Status NotifyUser(db::Db& db, const std::string& user_id, const std::string& type, const std::string& title,
                  const std::string& body, const boost::json::object& metadata);

// The body of a mention: the text when at most 100 bytes, else its longest prefix
// of whole characters within 100 bytes followed by "...".
std::string MentionBody(std::string_view content);

// One "mention" notification per listed user other than the sender, each pushed;
// failures are logged per user. The list is the stored message's mention list (users
// who can see the channel, each once). Run on a task of its own.
void CreateMentionNotifications(db::Db& db, std::string_view sender_id, std::string_view channel_id,
                                int64_t message_id, std::string_view content, const std::vector<std::string>& mentions);

// The inbox routes' operations, each on the caller's own rows only.
struct NotificationPage {
  boost::json::array notifications;
  int64_t unread_count = 0;
};
Result<NotificationPage> ListNotifications(db::Querier& q, std::string_view user_id, int64_t limit, int64_t offset,
                                           bool unread_only);
// nullopt: no such notification of this user.
Result<std::optional<db::Notification>> MarkNotificationRead(db::Db& db, std::string_view user_id,
                                                             std::string_view id);
Result<int64_t> MarkAllNotificationsRead(db::Querier& q, std::string_view user_id);
// false: no such notification of this user.
Result<bool> DeleteNotification(db::Querier& q, std::string_view user_id, std::string_view id);

}  // namespace qirova::chat
