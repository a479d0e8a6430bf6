#pragma once
// Forum posts: the channel's post list, opening a post (root message through the
// single writer, the post row, the two channel events) and reading one post.
// Transport-free: the REST adapters hand in the caller and the raw body and
// write the answer or the ApiError.
#include <boost/json/object.hpp>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/schema_forum_ai.h"
#include "db/sqlite.h"
#include "forum/rules.h"
#include "worker/db_worker.h"
#include "common/lock_order.h"

namespace qirova::cache {
class MessageCache;
}

namespace qirova::forum {

inline constexpr size_t kMaxTitleChars = 200;
inline constexpr size_t kMaxBodyBytes = 10000;
inline constexpr size_t kMaxPinnedOnFirstPage = 5;

struct Caller {
  std::string user_id;
  std::string request_id;  // tags the log records of failures
  std::string client_ip;   // the audit rows' address
};

template <class T>
using Answer = std::expected<T, ApiError>;

// Logs the failure with the request id and answers 500 with the fixed message.
ApiError InternalError(const Caller& c, std::string_view message, const Error& e);
// A check about a post that failed because its channel (and with it the post) went
// meanwhile answers 404 "forum post not found", as a later request would; any other
// failure is InternalError.
ApiError PostCheckError(const Caller& c, std::string_view message, const Error& e);

// A write the declared relations refused inside its transaction (db/relations.h): the
// writer's lock-out as the account checks answer it, or `gone` for a row it names that
// was deleted before it committed. Nothing for any other error.
std::optional<ApiError> RefusedWrite(const Error& e, const ApiError& gone);

// Checks the single attachment and stores the channel message through the writer
// (a repeated client message id returns the earlier message with is_new false).
Answer<worker::InsertMessageResult> StoreForumMessage(db::Db& db, const Caller& c, std::string_view channel_id,
                                                      const std::string& client_msg_id, std::string content,
                                                      const std::string& attachment_url,
                                                      std::optional<int64_t> reply_to_id,
                                                      std::string_view failure_message, const ApiError& gone);

// Orders one post's writes and their events (common::RowLock, RowKind::ForumPost):
// the edit, the moderation changes, replies and the delete hold it from their load
// through the queueing of their events, so nothing about a post follows its delete.
common::RankedMutex& PostLock(std::string_view post_id);

// The live (not soft-deleted) post, or nothing.
Result<std::optional<db::ForumPost>> LoadLivePost(db::Querier& q, std::string_view post_id);
// A live post and the caller's sight of its channel: 404, 403 or 500 otherwise.
Answer<db::ForumPost> LoadVisiblePost(db::Querier& q, const Caller& c, std::string_view post_id,
                                      std::string_view denied_message = "access denied");

struct ListParams {
  std::string filter;               // "all" when empty
  std::optional<std::string> limit;
  std::optional<std::string> cursor;
};
Answer<boost::json::object> ListForumPosts(db::Db& db, const Caller& c, std::string_view channel_id,
                                           const ListParams& p);
// 201 body {post, thread_root_message}.
// `cache` (may be null): the gateway's history cache, dropped for the channel once the message is stored.
Answer<boost::json::object> CreateForumPost(db::Db& db, const Caller& c, std::string_view channel_id,
                                            std::string_view body, cache::MessageCache* cache = nullptr);
// Drops the channel's cached history after a forum write to its messages (nothing without a cache).
void DropCachedHistory(cache::MessageCache* cache, std::string_view channel_id);
Answer<boost::json::object> GetForumPost(db::Db& db, const Caller& c, std::string_view post_id);

// The page cursor of a post: "<ns of last_activity_at>:<id>".
std::string PostCursor(const db::ForumPost& p);

}  // namespace qirova::forum
