#pragma once
// Forum replies and threads: the REST reply, the thread read down to a depth, the
// test that a reply target lies in a post's thread, and the reaction counter.
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "db/sqlite.h"
#include "forum/posts.h"

namespace qirova::forum {

inline constexpr int kMaxChainSteps = 22;
inline constexpr int64_t kMaxThreadDepth = 20;
inline constexpr int64_t kDefaultThreadDepth = 3;

// True when following reply_to_id up from the message reaches the root within 22
// steps (the root itself needs none). A missing message is false; a failed read an error.
Result<bool> ReplyChainBelongsToPost(db::Querier& q, int64_t message_id, int64_t root_message_id);

// Adds delta to the reaction count of the live post whose thread holds the
// message; silent when there is none or a read fails.
void UpdateForumPostReactionCount(db::Querier& q, int64_t message_id, int64_t delta);

// reply_count + 1 and last_activity_at now, in one statement; the post as read back after.
std::optional<db::ForumPost> RecordForumReply(db::Querier& q, std::string_view post_id);

Answer<boost::json::object> GetForumThread(db::Db& db, const Caller& c, std::string_view post_id,
                                           const std::optional<std::string>& depth);
// 201 body {message, post_id}.
Answer<boost::json::object> ReplyForumPost(db::Db& db, const Caller& c, std::string_view post_id,
                                           std::string_view body, cache::MessageCache* cache = nullptr);

}  // namespace qirova::forum
