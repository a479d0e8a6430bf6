/*
 * Stores replies to forum posts, reads a post's thread down to a chosen depth and keeps the post's
 * reply and reaction counts. A thread is the tree of messages linked by reply_to_id, with the
 * post's message_id as its root, so membership is decided by walking up those links and reading by
 * walking down. A reply passes the permission checks, then body checks, the target check and the
 * banned-word check before it is stored; counting, dropping the cached history and the broadcast
 * come after that. That order matters, because a refusal must leave no message behind and a
 * repeated send must not be counted twice.
 */
#include "forum/threads.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <charconv>

#include "common/crypto.h"
#include "common/log.h"
#include "db/attachments.h"
#include "db/record.h"
#include "db/uploads.h"
#include "forum/payload.h"
#include "hooks/hooks.h"
#include "utils/banned_words.h"
#include "worker/db_worker.h"
#include "worker/inserter.h"

namespace qirova::forum {
namespace json = boost::json;
namespace {

// The message's reply target: nothing for a root; RECORD_NOT_FOUND when missing.
Result<std::optional<int64_t>> replyTarget(db::Querier& q, int64_t id) {
  // An empty target alone can't tell a root, whose reply_to_id is NULL, from a message that has no
  // row, so finding the row is tracked separately.
  bool found = false;
  std::optional<int64_t> target;
  auto st = q.query("SELECT reply_to_id FROM messages WHERE id = ?", [&](const db::Row& r) {
    found = true;
    target = r.opt_i64(0);
  }, id);
  if (!st) return std::unexpected(st.error());
  if (!found) return fail("RECORD_NOT_FOUND", "message not found");
  return target;
}

// Absent, malformed, zero and negative values fall back to the default, so "abc", "5x" and "0"
// give 3. A positive number too large for 64 bits becomes 21, which makes GetForumThread refuse it
// just as it refuses a plain "21".
int64_t threadDepth(const std::optional<std::string>& raw) {
  if (!raw) return kDefaultThreadDepth;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
  if (ec == std::errc::result_out_of_range) return raw->front() == '-' ? kDefaultThreadDepth : kMaxThreadDepth + 1;
  if (ec != std::errc() || p != raw->data() + raw->size() || v <= 0) return kDefaultThreadDepth;
  return v;
}

// The live messages of the thread down to `depth` levels, in id order. A deleted
// message is not collected, so its replies are left out too. Each step looks its
// replies up through the reply_to_id index in a subquery: written as a join, the
// planner (with table statistics) builds a Bloom filter over all messages per step.
constexpr const char* kThreadCte =
    "WITH RECURSIVE thread(id, lvl) AS ("
    " SELECT id, 0 FROM messages WHERE id = ? AND deleted_at IS NULL"
    " UNION"
    " SELECT m.id, t.lvl + 1 FROM thread t, messages m"
    " WHERE m.id IN (SELECT id FROM messages WHERE reply_to_id = t.id) AND m.deleted_at IS NULL AND t.lvl < ?) ";

// An empty reply_to_id means the reply goes directly under the post's root message.
struct ReplyRequest {
  std::string content, attachment_url, client_msg_id;
  std::optional<int64_t> reply_to_id;
};

// Any field that can't be read spoils the whole request, and the caller answers 400 without saying
// which one it was.
std::optional<ReplyRequest> readReply(std::string_view body) {
  auto o = ReadBody(body);
  if (!o) return std::nullopt;
  ReplyRequest r;
  if (!BodyText(*o, "content", r.content) || !BodyText(*o, "attachment_url", r.attachment_url) ||
      !BodyText(*o, "client_msg_id", r.client_msg_id) || !BodyOptInt(*o, "reply_to_id", r.reply_to_id))
    return std::nullopt;
  return r;
}

// Steps 3 to 6 of a reply: the writer, the post's state and the posting rule.
std::optional<ApiError> replyAllowed(db::Db& db, const Caller& c, const db::ForumPost& post) {
  if (auto e = RefuseBannedForumWriter(db, c.user_id)) return e;
  // A lock still lets forum admins reply, while the archive check below has no exception. On a
  // post that is both, a member is told post_locked and an admin post_archived.
  if (post.locked) {
    auto admin = IsForumAdmin(db, c.user_id, post.channel_id);
    if (!admin) return PostCheckError(c, "Failed to check forum admin", admin.error());
    if (!*admin) return api_error(422, "INVALID", "post is locked", {{"reason", "post_locked"}});
  }
  if (post.archived) return api_error(422, "INVALID", "post is archived", {{"reason", "post_archived"}});
  auto may = CanPostForum(db, c.user_id, post.channel_id);
  // A channel that vanished after the post was loaded is answered like a missing post, not as an
  // internal error.
  if (!may && IsChannelGone(may.error())) return api_error(404, "NOT_FOUND", "forum post not found");
  if (!may) return InternalError(c, "Failed to check posting permission", may.error());
  if (!*may) return api_error(403, "FORBIDDEN", "posting denied", {{"reason", "who_can_post_denied"}});
  return std::nullopt;
}

}  // namespace

Result<bool> ReplyChainBelongsToPost(db::Querier& q, int64_t message_id, int64_t root_message_id) {
  int64_t current = message_id;
  for (int reads = 0; current != root_message_id; ++reads) {
    // The loop compares with the root before this test, so a message 22 links below the root still
    // passes and one 23 below does not. The bound also ends a walk through links that form a
    // circle.
    if (reads == kMaxChainSteps) return false;
    auto target = replyTarget(q, current);
    if (!target) {
      // A missing message is an ordinary "no", which the reply route turns into a 422; other read
      // errors go up to the caller as errors.
      if (target.error().code == "RECORD_NOT_FOUND") return false;
      return std::unexpected(target.error());
    }
    if (!*target) return false;
    current = **target;
  }
  return true;
}

// Climbs to the top of the chain and uses that id to find the post. A top that belongs to no live
// post matches no row, so the update changes nothing. A chain too long for the step limit stops at
// a message that is itself a reply.
void UpdateForumPostReactionCount(db::Querier& q, int64_t message_id, int64_t delta) {
  int64_t root = message_id;
  for (int reads = 0; reads < kMaxChainSteps; ++reads) {
    auto target = replyTarget(q, root);
    if (!target) return;
    if (!*target) break;
    root = **target;
  }
  auto r = q.exec("UPDATE forum_posts SET reaction_count = reaction_count + ?, updated_at = ? "
                  "WHERE message_id = ? AND deleted_at IS NULL",
                  delta, db::time_text(time::now()), root);
  (void)r;  // a lost reaction count is repaired by nothing and harms nothing
}

// The increment happens inside the UPDATE, on the stored value, so no count read earlier can
// overwrite another reply's. A failed update is only logged, since the reply is already stored,
// and the post is still read back.
std::optional<db::ForumPost> RecordForumReply(db::Querier& q, std::string_view post_id) {
  const std::string now = db::time_text(time::now());
  // A post deleted since the reply was stored takes no write (the delete soft-deleted that reply too).
  if (auto r = q.exec("UPDATE forum_posts SET reply_count = reply_count + 1, last_activity_at = ?, updated_at = ? "
                      "WHERE id = ? AND deleted_at IS NULL",
                      now, now, post_id);
      !r)
    log::warn("[forum] reply count update failed", {{"post_id", json::string(post_id)}, {"error", json::string(r.error().message)}});
  auto post = db::find<db::ForumPost>(q, post_id);
  if (!post || !*post) return std::nullopt;
  return std::move(**post);
}

Answer<json::object> GetForumThread(db::Db& db, const Caller& c, std::string_view post_id,
                                    const std::optional<std::string>& depth_param) {
  auto post = LoadVisiblePost(db, c, post_id);
  if (!post) return std::unexpected(post.error());
  const int64_t depth = threadDepth(depth_param);
  if (depth > kMaxThreadDepth)
    return std::unexpected(
        api_error(422, "INVALID", "depth exceeds max", {{"reason", "depth_exceeds_max"}, {"max", kMaxThreadDepth}}));

  std::vector<db::Message> msgs;
  // The walk yields ids level by level, so the outer query sorts them by id. The depth bounds the
  // levels below the root: depth 1 returns the root and its direct replies.
  auto st = db.query(std::string(kThreadCte) + "SELECT " + db::columns<db::Message>() +
                         " FROM messages WHERE id IN (SELECT id FROM thread) ORDER BY id",
                     [&](const db::Row& r) { msgs.push_back(db::scan<db::Message>(r)); }, post->message_id, depth);
  if (!st) return std::unexpected(InternalError(c, "Failed to read forum thread", st.error()));

  // Apart from the root, each collected message is a reply to another collected one, which
  // accounts for size - 1 replies. Finding more means some were left out. For a chain root, a, b
  // read at depth 1, two messages are collected, their replies a and b count 2, and 2 > 1 gives
  // true.
  bool has_deeper = false;
  if (!msgs.empty()) {
    int64_t below = 0;
    std::vector<int64_t> ids;
    for (const auto& m : msgs) ids.push_back(m.id);
    // Each id takes one placeholder, so long lists go in runs. A reply has a single parent and is
    // therefore counted in one run only, which lets the sums be added.
    for (auto run : db::chunk_ids(ids)) {
      std::vector<db::Value> args(run.begin(), run.end());
      auto n = db.query_v("SELECT COUNT(*) FROM messages WHERE reply_to_id IN (" + db::placeholders(run.size()) + ")",
                          args, [&](const db::Row& r) { below += r.i64(0); });
      if (!n) {
        below = 0;  // a failed count counts as nothing below
        break;
      }
    }
    has_deeper = below > int64_t(msgs.size()) - 1;
  }
  auto payload = ForumMessagesFor(db, msgs);
  if (!payload) {
    log::error(fmt::format("forum: failed to read attachments for thread {}: {}", post->id, payload.error().message),
               {{"req_id", json::string(c.request_id)}});
    return std::unexpected(api_error(500, "INTERNAL_ERROR", "Failed to retrieve attachments"));
  }
  return json::object{{"post_id", post_id},
                      {"root_msg_id", post->message_id},
                      {"depth_requested", depth},
                      {"messages", std::move(*payload)},
                      {"has_deeper", has_deeper}};
}

Answer<json::object> ReplyForumPost(db::Db& db, const Caller& c, std::string_view post_id, std::string_view body,
                                    cache::MessageCache* cache) {
  // Held until the function returns, so another reply to this post waits from its first look at
  // the post's state until this one has been broadcast.
  std::lock_guard row(PostLock(post_id));
  auto post = LoadVisiblePost(db, c, post_id);
  if (!post) return std::unexpected(post.error());
  // Comes before the body is read, so a writer who may not reply gets that refusal even when the
  // body is malformed.
  if (auto e = replyAllowed(db, c, *post)) return std::unexpected(std::move(*e));
  auto req = readReply(body);
  if (!req) return std::unexpected(api_error(400, "INVALID", "bad request"));
  if (req->content.empty())
    return std::unexpected(api_error(422, "INVALID", "content required", {{"reason", "content_empty"}}));
  if (req->content.size() > kMaxBodyBytes)
    return std::unexpected(
        api_error(422, "INVALID", "content too long", {{"reason", "content_too_long"}, {"max", int64_t(kMaxBodyBytes)}}));
  // A repeated send is recognised by its client id. Without one a fresh id is made, so sending the
  // same text again stores a second reply.
  if (req->client_msg_id.empty()) req->client_msg_id = crypto::uuid_v4();

  int64_t target = post->message_id;
  if (req->reply_to_id) {
    auto inside = ReplyChainBelongsToPost(db, *req->reply_to_id, post->message_id);
    if (!inside) return std::unexpected(PostCheckError(c, "Failed to check reply target", inside.error()));
    if (!*inside)
      return std::unexpected(
          api_error(422, "INVALID", "reply_to_id not in thread", {{"reason", "reply_to_outside_thread"}}));
    target = *req->reply_to_id;
  }

  utils::BannedWordCheck bw = utils::CheckBannedWords(db, req->content);
  if (bw.matched) {
    if (bw.action == "block") {
      utils::WriteBannedWordLog(db, c.user_id, "channel", post->channel_id, req->content, bw.words, "block");
      return std::unexpected(
          api_error(422, "BANNED_WORD", "Reply contains banned content", {{"client_msg_id", req->client_msg_id}}));
    }
    // Any matched action other than "block" lands here. The log takes the text as written, so it
    // must come before the content is replaced.
    utils::WriteBannedWordLog(db, c.user_id, "channel", post->channel_id, req->content, bw.words, "replace");
    req->content = std::move(bw.text);
  }

  auto stored = StoreForumMessage(db, c, post->channel_id, req->client_msg_id, std::move(req->content),
                                  req->attachment_url, target, "Failed to store reply",
                                  api_error(404, "NOT_FOUND", "forum post not found"));
  if (!stored) return std::unexpected(stored.error());
  const worker::InsertMessageResult& res = *stored;

  std::optional<db::ForumPost> after;
  // A repeated send finds the message already stored: the history has not changed and the count
  // must not rise again, so the post is merely read for the event.
  if (res.is_new) DropCachedHistory(cache, post->channel_id);
  if (res.is_new) after = RecordForumReply(db, post->id);
  else if (auto again = db::find<db::ForumPost>(db, post->id); again && *again) after = std::move(**again);
  json::object message = ForumMessageWith(res.attachments, res.message);
  // The event gets its own copy of the message, because the original is moved into the answer at
  // the end.
  json::object event{{"post_id", post->id}, {"channel_id", post->channel_id}, {"message", message}};
  // When the post could not be read back, the event still goes out, just without the count and the
  // activity time.
  if (after) {
    event["reply_count"] = after->reply_count;
    event["last_activity_at"] = time::format_rfc3339(after->last_activity_at);
  }
  hooks::BroadcastToChannel(post->channel_id, "FORUM_POST_REPLY", event);
  return json::object{{"message", std::move(message)}, {"post_id", post->id}};
}

}  // namespace qirova::forum
