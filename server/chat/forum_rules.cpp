#include "chat/forum_rules.h"

namespace qirova::chat {

ForumReplyDecision EnforceForumReplyPolicy(std::string_view, std::string_view, std::optional<int64_t>) { return {}; }

void ForumReplyRollback(std::string_view, std::string_view) {}

void ForumReplySync(const std::optional<db::ForumPost>&) {}

}  // namespace qirova::chat
