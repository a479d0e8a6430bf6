#pragma once
// The message payload of the history events (MSG_SYNC, DM_MSG_SYNC) and of the new
// message events: one stored message with its attachments and reaction groups.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/message_cache.h"
#include "common/result.h"
#include "common/timeutil.h"
#include "db/attachments.h"
#include "db/reactions.h"
#include "db/schema_channels.h"

namespace qirova::chat {

using ReactionsByMessage = std::unordered_map<int64_t, std::vector<db::ReactionGroup>>;
using AttachmentsByMessage = std::map<int64_t, std::vector<db::AttachmentDTO>>;

// The cache's flat copy of a stored message: the target id as channel id, the pin
// time (empty when unset) and the creation time as RFC 3339 text to the second.
cache::CachedMessage ToCachedMessage(const db::Message& m);

// The newest live (not soft-deleted) messages of one target, at most `limit`,
// oldest first, as cached messages.
Result<std::vector<cache::CachedMessage>> ReadRecentMessages(db::Querier& q, std::string_view target_type,
                                                             std::string_view target_id, int limit);

// One message payload: id, channel_id (the target id), author_id, content,
// attachments ([] when none), attachment_url (the first attachment's url, else
// null), reactions ([] when none), reply_to_id, is_spoiler, is_pinned, pinned_by,
// pinned_at, url_preview and mentions (null when empty), created_at; members in
// ascending key order.
boost::json::object MessagePayload(const cache::CachedMessage& m, const std::vector<db::AttachmentDTO>& attachments,
                                   const std::vector<db::ReactionGroup>* reactions = nullptr);

// One payload per message, same order. `reactions` may be null (every message then
// carries []); messages missing from either map carry [].
boost::json::array ConvertToMessagePayload(std::span<const cache::CachedMessage> messages,
                                           const ReactionsByMessage* reactions,
                                           const AttachmentsByMessage& attachments);

// ConvertToMessagePayload with the messages' reactions and attachments read from the
// store; a failed attachment read is logged and returned.
Result<boost::json::array> HistoryPayload(db::Querier& q, std::span<const cache::CachedMessage> messages);

// RFC 3339 to the second in the server's local zone with its offset ("Z" when the
// zone is UTC): MSG_SYNC's server_time and the other times the history events
// write in local time.
std::string LocalTimeText(time::TimePoint t);

}  // namespace qirova::chat
