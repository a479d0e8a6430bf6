/*
 * Decides whether a reply or a delete aimed at a forum channel may go ahead, and carries out the
 * soft delete of a reply. Both decisions first ask whether the channel is a forum, then climb the
 * reply chain to the message that answers nothing and look for the live post tied to it. An empty
 * decision means that these rules have no say, while a refusal carries the code and reason to
 * send. A delete decision also hands back the post, whose id the soft delete needs to lower the
 * right reply count.
 */
#include "forum/gateway_rules.h"

#include <fmt/format.h>

#include "common/log.h"
#include "db/record.h"
#include "forum/ratelimit.h"
#include "forum/rules.h"

namespace qirova::forum {
namespace {

PolicyRefusal refusal(std::string_view code, std::string_view reason, std::string_view message) {
  return PolicyRefusal{std::string(code), std::string(reason), std::string(message), std::nullopt};
}

// The store's error text goes to the log only; the refusal carries a fixed message.
PolicyRefusal checkFailed(std::string_view what, const Error& e) {
  log::error(fmt::format("[forum] gateway rule: {} failed: {}", what, e.message));
  return refusal("INTERNAL_ERROR", "permission_check_failed", "failed to check permission");
}

const PolicyRefusal& outsideThread() {
  static const PolicyRefusal r =
      refusal("INVALID", "reply_to_outside_thread", "reply target is not in a forum thread");
  return r;
}

// The channel when it is a forum channel; nothing when it is missing or of another type.
Result<bool> isForumChannel(db::Querier& q, std::string_view channel_id) {
  // Only these two error codes turn into false. Other errors stay errors, so callers refuse
  // instead of treating the channel as a non-forum one.
  auto ch = RequireForumChannel(q, channel_id);
  if (ch) return true;
  if (ch.error().code == kNotForumChannelCode || ch.error().code == kChannelNotFoundCode) return false;
  return std::unexpected(ch.error());
}

}  // namespace

Result<ThreadRoot> FindForumThreadRoot(db::Querier& q, int64_t message_id) {
  int64_t current = message_id;
  // With a bound of 26, an opening message 25 links up is found on the last read; one 26 links up
  // is not. The bound also ends a chain that loops back on itself.
  for (int reads = 0; reads < kGatewayChainReads; ++reads) {
    auto m = db::find<db::Message>(q, current);
    if (!m) return std::unexpected(m.error());
    if (!*m) return ThreadRoot{};
    if (!(*m)->reply_to_id) {
      ThreadRoot out;
      // Without a live post, `post` stays empty although `opening` is set, so callers must test
      // `post` itself.
      auto post = db::select_one<db::ForumPost>(q, "WHERE message_id = ? AND deleted_at IS NULL LIMIT 1", (*m)->id);
      if (!post) return std::unexpected(post.error());
      out.post = std::move(*post);
      out.opening = std::move(**m);
      return out;
    }
    current = *(*m)->reply_to_id;
  }
  return ThreadRoot{};
}

PolicyDecision EnforceForumReplyPolicy(db::Querier& q, std::string_view user_id, std::string_view channel_id,
                                       std::optional<int64_t> reply_to_id) {
  // A message that replies to nothing passes without a single read, even in a forum channel.
  if (!reply_to_id) return {};
  auto forum = isForumChannel(q, channel_id);
  if (!forum) return {std::nullopt, checkFailed("channel read", forum.error())};
  if (!*forum) return {};
  auto root = FindForumThreadRoot(q, *reply_to_id);
  if (!root) return {std::nullopt, checkFailed("thread walk", root.error())};
  // The thread must be a live post of this very channel, or the reply would count in another forum.
  if (!root->post || !root->opening || root->opening->target_type != "channel" ||
      root->opening->target_id != channel_id || root->post->channel_id != channel_id)
    return {std::nullopt, outsideThread()};
  const db::ForumPost& post = *root->post;
  // Archived posts refuse forum admins too, whereas the lock below lets them through.
  if (post.archived) return {std::nullopt, refusal("INVALID", "post_archived", "post is archived")};
  if (post.locked) {
    auto admin = IsForumAdmin(q, user_id, channel_id);
    if (!admin) return {std::nullopt, checkFailed("forum admin check", admin.error())};
    if (!*admin) return {std::nullopt, refusal("INVALID", "post_locked", "post is locked")};
  }
  auto may = CanPostForum(q, user_id, channel_id);
  // The channel was deleted since the walk: the target is in no live thread.
  if (!may && IsChannelGone(may.error())) return {std::nullopt, outsideThread()};
  if (!may) return {std::nullopt, checkFailed("posting check", may.error())};
  if (!*may) return {std::nullopt, refusal("FORBIDDEN", "who_can_post_denied", "posting denied")};
  // The limiter comes last because an admitted reply is recorded there; a reply refused by an
  // earlier check must not use up quota.
  RateDecision rl = ForumRLCheck(q, user_id, channel_id);
  if (rl.reason == kChannelGoneReason) return {std::nullopt, outsideThread()};
  if (!rl.allowed) {
    PolicyRefusal r = refusal("RATE_LIMITED", rl.reason, "rate limit exceeded");
    r.details = boost::json::object{{"reason", rl.reason}};
    // The wait is added only when positive, so without it the details hold just the reason.
    if (rl.wait_sec > 0) (*r.details)["retry_after_sec"] = rl.wait_sec;
    return {std::nullopt, std::move(r)};
  }
  return {post, std::nullopt};
}

PolicyDecision EnforceForumDeletePolicy(db::Querier& q, std::string_view user_id, std::string_view channel_id,
                                        int64_t message_id) {
  auto forum = isForumChannel(q, channel_id);
  if (!forum) return {std::nullopt, checkFailed("channel read", forum.error())};
  if (!*forum) return {};
  auto root = FindForumThreadRoot(q, message_id);
  if (!root) return {std::nullopt, checkFailed("thread walk", root.error())};
  // Here the rules step aside, where the reply rule would refuse.
  if (!root->post || root->post->channel_id != channel_id) return {};
  // The walk keeps only the opening message, so the target is read again for its author.
  auto msg = db::find<db::Message>(q, message_id);
  if (!msg || !*msg) return {root->post, refusal("NOT_FOUND", "message_not_found", "message not found")};
  // Authors pass before the admin lookup. The post accompanies refusals as well, so a caller must
  // check `refusal` before deleting.
  if ((*msg)->author_id == user_id) return {root->post, std::nullopt};
  auto admin = IsForumAdmin(q, user_id, channel_id);
  if (!admin) return {root->post, checkFailed("forum admin check", admin.error())};
  if (*admin) return {root->post, std::nullopt};
  return {root->post, refusal("FORBIDDEN", "not_owner_or_forum_admin", "must be author or forum admin to delete")};
}

Result<bool> ForumDeleteSoft(db::Db& db, const db::ForumPost& post, int64_t message_id,
                             const std::function<Status(db::Tx&)>& extra) {
  if (message_id == post.message_id) return false;
  const std::string now = db::time_text(time::now());
  bool deleted = false;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // The deleted_at condition makes a repeated delete match no row; the callback then returns
    // early, leaving the count alone and skipping `extra`.
    auto m = tx.exec("UPDATE messages SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL", now, message_id);
    if (!m) return std::unexpected(m.error());
    if (*m == 0) return {};
    deleted = true;
    // A count of 1 becomes 0, and 0 stays 0.
    auto p = tx.exec("UPDATE forum_posts SET reply_count = MAX(reply_count - 1, 0) WHERE id = ? AND deleted_at IS NULL",
                     post.id);
    if (!p) return std::unexpected(p.error());
    if (extra) return extra(tx);
    return {};
  });
  // `deleted` may already be true when a later step fails, so the transaction's status is looked
  // at first.
  if (!st) return std::unexpected(st.error());
  return deleted;
}

}  // namespace qirova::forum
