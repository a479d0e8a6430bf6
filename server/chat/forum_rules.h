#pragma once
// The forum rules that "MSG_SEND" and "MSG_DELETE" apply in forum channels.
// Outside forum channels, and for a message outside a live thread, they step aside.
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/schema_forum_ai.h"
#include "db/sqlite.h"
#include "common/lock_order.h"

namespace qirova::chat {

// A forum rule's refusal: the ERROR code and message the handler sends; without
// Details the handler sends {"reason": Reason}.
struct ForumPolicyError {
  std::string Code;
  std::string Reason;
  std::string Message;
  std::optional<boost::json::object> Details;
};

struct ForumReplyDecision {
  // Set when the reply was admitted into a thread: the rate limiter has recorded
  // it and the caller owes ForumReplyRollback on a later refusal.
  std::optional<db::ForumPost> post;
  std::optional<ForumPolicyError> refusal;
};

// The reply rules for a message sent into the channel with the optional reply
// target (the forum's rules, on the process database).
ForumReplyDecision EnforceForumReplyPolicy(std::string_view user_id, std::string_view channel_id,
                                           std::optional<int64_t> reply_to_id);
// The post's row lock for a reply admitted into its thread, held through the store
// and MSG_NEW so the reply never follows the post's delete. Not held when `live`
// is false (the post was deleted before the lock was had) or an error.
std::unique_lock<common::RankedMutex> LockForumPost(const db::ForumPost& post, Result<bool>& live);
// Undoes the rate limiter's record of the user's latest reply in the channel.
void ForumReplyRollback(std::string_view user_id, std::string_view channel_id);
// Raises the post's reply count and activity time; errors are not reported.
void ForumReplySync(const std::optional<db::ForumPost>& post);

struct ForumDeleteDecision {
  // Set when the message belongs to a live forum thread: the delete is a soft one.
  std::optional<db::ForumPost> post;
  std::optional<ForumPolicyError> refusal;
};
// The delete rules for a message of the channel (the forum's rules, on the process
// database): inside a live forum thread only the author or a forum admin deletes.
ForumDeleteDecision EnforceForumDeletePolicy(std::string_view user_id, std::string_view channel_id,
                                             int64_t message_id);
// Sets the reply's deletion time and lowers the post's reply count, running
// `extra` (the moderation audit, or nothing) in the same transaction. False when
// nothing was deleted (the opening message, or a reply already deleted).
Result<bool> ForumDeleteSoft(const db::ForumPost& post, int64_t message_id,
                             const std::function<Status(db::Tx&)>& extra);
// Adds delta to the reaction count of the live forum post whose thread holds the
// message; outside forum threads it changes nothing. Errors are not reported.
void UpdateForumPostReactionCount(int64_t message_id, int delta);

}  // namespace qirova::chat
