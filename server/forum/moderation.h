#pragma once
// Forum moderation by a channel's forum admins: pin (at most 5 per channel),
// order among the pinned, lock and archive. Each change is stored with its audit
// row in one transaction and pushed as FORUM_POST_UPDATE, changed or not.
#include <boost/json/object.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "forum/posts.h"

namespace qirova::forum {

inline constexpr int64_t kMaxPinnedPerChannel = 5;

enum class Moderation { Pin, Order, Lock, Archive };

// 200 body {post}.
Answer<boost::json::object> ModerateForumPost(db::Db& db, const Caller& c, std::string_view post_id, Moderation what,
                                              std::string_view body);

// The moderation audit row inside the change's transaction; none when the actor is the author.
Status AuditForumModerationTx(db::Tx& tx, const Caller& c, std::string_view action, const db::ForumPost& post);

}  // namespace qirova::forum
