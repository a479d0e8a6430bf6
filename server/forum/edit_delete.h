#pragma once
// A forum post after its creation: the edit (title, summary, tag, the opening
// message's body and attachments) by its author or a forum admin, and the delete:
// the author's soft delete of the post and its thread, or a moderator's removal
// of an archived post with every reply and their files.
#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "forum/posts.h"

namespace qirova::forum {

// 200 body {post, thread_root_message}. Uploads the edit drops are released and
// their files removed after the commit (unless another row still names them).
Answer<boost::json::object> EditForumPost(db::Db& db, const Caller& c, std::string_view post_id, std::string_view body,
                                          const std::string& upload_dir, cache::MessageCache* cache = nullptr);
// 200 body {deleted, post_id}.
Answer<boost::json::object> DeleteForumPost(db::Db& db, const Caller& c, std::string_view post_id,
                                            const std::string& upload_dir, cache::MessageCache* cache = nullptr);

// Every message id of the thread below (and including) the root, deleted or not, in id order.
Result<std::vector<int64_t>> ThreadMessageIDs(db::Querier& q, int64_t root_message_id);

}  // namespace qirova::forum
