#include "chat/forum_rules.h"

namespace qirova::chat {

ForumReplyDecision EnforceForumReplyPolicy(std::string_view, std::string_view, std::optional<int64_t>) { return {}; }

void ForumReplyRollback(std::string_view, std::string_view) {}

void ForumReplySync(const std::optional<db::ForumPost>&) {}

ForumDeleteDecision EnforceForumDeletePolicy(std::string_view, std::string_view, int64_t) { return {}; }

Result<bool> ForumDeleteSoft(const db::ForumPost&, int64_t, const std::function<Status(db::Tx&)>&) { return false; }

void UpdateForumPostReactionCount(int64_t, int) {}

}  // namespace qirova::chat
