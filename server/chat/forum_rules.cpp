/*
 * Connects the message handlers to the forum module on the process database, which every function
 * but the rollback gets from perm::Database(). A reply goes through EnforceForumReplyPolicy and
 * then LockForumPost, and ForumReplyRollback takes its rate-limit record back if a later step
 * refuses it. Without a database the policy checks refuse and the lock and soft delete report an
 * error, while the count updates silently do nothing.
 */
#include "chat/forum_rules.h"

#include "forum/gateway_rules.h"
#include "forum/posts.h"
#include "forum/ratelimit.h"
#include "forum/threads.h"
#include "perm/perm.h"

namespace qirova::chat {
namespace {

ForumPolicyError fromForum(const forum::PolicyRefusal& r) { return {r.code, r.reason, r.message, r.details}; }

}  // namespace

ForumReplyDecision EnforceForumReplyPolicy(std::string_view user_id, std::string_view channel_id,
                                           std::optional<int64_t> reply_to_id) {
  // An empty decision means the forum rules have no say. A message without a reply target gets it
  // before the database is needed.
  if (!reply_to_id) return {};
  db::Db* db = perm::Database();
  if (!db) return {std::nullopt, ForumPolicyError{"INTERNAL_ERROR", "permission_check_failed", "failed to check permission", std::nullopt}};
  forum::PolicyDecision d = forum::EnforceForumReplyPolicy(*db, user_id, channel_id, reply_to_id);
  ForumReplyDecision out;
  out.post = std::move(d.post);
  if (d.refusal) out.refusal = fromForum(*d.refusal);
  return out;
}

std::unique_lock<common::RankedMutex> LockForumPost(const db::ForumPost& post, Result<bool>& live) {
  // The post is read only once its lock is held. Read earlier, it could be deleted between the
  // read and the lock, and live would be out of date.
  std::unique_lock lock(forum::PostLock(post.id));
  db::Db* db = perm::Database();
  if (!db) {
    live = fail("no database");
  } else if (auto again = forum::LoadLivePost(*db, post.id); !again) {
    live = std::unexpected(again.error());
  } else {
    live = again->has_value();
  }
  // The caller must test live before relying on the lock. An error is tested first because there
  // is then no bool to read.
  if (!live || !*live) lock.unlock();
  return lock;
}

void ForumReplyRollback(std::string_view user_id, std::string_view channel_id) {
  forum::ForumRLRollback(user_id, channel_id);
}

void ForumReplySync(const std::optional<db::ForumPost>& post) {
  db::Db* db = perm::Database();
  if (post && db) (void)forum::RecordForumReply(*db, post->id);
}

ForumDeleteDecision EnforceForumDeletePolicy(std::string_view user_id, std::string_view channel_id,
                                             int64_t message_id) {
  db::Db* db = perm::Database();
  if (!db) return {std::nullopt, ForumPolicyError{"INTERNAL_ERROR", "permission_check_failed", "failed to check permission", std::nullopt}};
  forum::PolicyDecision d = forum::EnforceForumDeletePolicy(*db, user_id, channel_id, message_id);
  ForumDeleteDecision out;
  out.post = std::move(d.post);
  if (d.refusal) out.refusal = fromForum(*d.refusal);
  return out;
}

Result<bool> ForumDeleteSoft(const db::ForumPost& post, int64_t message_id,
                             const std::function<Status(db::Tx&)>& extra) {
  db::Db* db = perm::Database();
  if (!db) return fail("no database");
  return forum::ForumDeleteSoft(*db, post, message_id, extra);
}

void UpdateForumPostReactionCount(int64_t message_id, int delta) {
  if (db::Db* db = perm::Database()) forum::UpdateForumPostReactionCount(*db, message_id, delta);
}

}  // namespace qirova::chat
