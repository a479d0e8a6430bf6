#pragma once
// The forum rules of the gateway's message operations: a reply sent with
// MSG_SEND into a forum channel, and a delete with MSG_DELETE inside a forum
// thread. Outside forum channels, and for a message outside a live thread, they
// step aside. They fail closed: any read error other than a missing channel or
// message refuses.
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/schema_channels.h"
#include "db/schema_forum_ai.h"
#include "db/sqlite.h"

namespace qirova::forum {

// At most 26 reads up the reply chain, the start message included.
inline constexpr int kGatewayChainReads = 26;

// A rule's refusal as the gateway sends it; without details it sends {"reason": reason}.
struct PolicyRefusal {
  std::string code, reason, message;
  std::optional<boost::json::object> details;
};

struct ThreadRoot {
  std::optional<db::ForumPost> post;    // the live post of the thread
  std::optional<db::Message> opening;   // the thread's opening message
};
// Walks up from the message. A missing message, or a chain longer than the bound,
// gives an empty answer; other read failures are errors.
Result<ThreadRoot> FindForumThreadRoot(db::Querier& q, int64_t message_id);

struct PolicyDecision {
  std::optional<db::ForumPost> post;  // set when the rules apply (reply admitted / delete inside a thread)
  std::optional<PolicyRefusal> refusal;
};

// A reply into a forum channel must target a message of a live thread of that
// channel; the post must not be archived, nor locked unless the user is a forum
// admin; the user must be allowed to post; the limiter must admit it (recorded).
PolicyDecision EnforceForumReplyPolicy(db::Querier& q, std::string_view user_id, std::string_view channel_id,
                                       std::optional<int64_t> reply_to_id);

// Inside a forum thread only the author or a forum admin deletes, and the delete is soft.
PolicyDecision EnforceForumDeletePolicy(db::Querier& q, std::string_view user_id, std::string_view channel_id,
                                        int64_t message_id);
// Sets the reply's deletion time and lowers the post's reply count (never below 0),
// running `extra` in the same transaction. False when nothing was deleted: the
// opening message is never deleted here, nor a reply twice.
Result<bool> ForumDeleteSoft(db::Db& db, const db::ForumPost& post, int64_t message_id,
                             const std::function<Status(db::Tx&)>& extra);

}  // namespace qirova::forum
