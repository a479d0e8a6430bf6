/*
 * Serves a forum channel's post list, the opening of a post and the reading of one, turning
 * database and permission failures into ApiErrors. A create passes the channel check, the body
 * parse and validation, the posting permission, the banned words and the rate limiter before
 * anything is stored; then the root message goes through the worker, a post row is linked to it
 * and two events are broadcast. A limiter guard surrounds the storing part and is kept only on
 * success. Lists grow one WHERE text and its argument list together, since the placeholders are
 * positional.
 */
#include "forum/posts.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <charconv>

#include "cache/message_cache.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/row_lock.h"
#include "db/relations.h"
#include "db/attachments.h"
#include "db/record.h"
#include "db/uploads.h"
#include "forum/payload.h"
#include "forum/ratelimit.h"
#include "hooks/hooks.h"
#include "perm/access.h"
#include "utils/banned_words.h"
#include "worker/db_worker.h"
#include "worker/inserter.h"

namespace qirova::forum {
namespace json = boost::json;
namespace {

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 are the first bytes of
// characters. "é" is C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, so the result
// is 1.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

// A limit outside 1..100, or not a number, is 20.
int64_t pageLimit(const std::optional<std::string>& raw) {
  if (!raw) return 20;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
  // The number must use up the whole text, so "50x" gives 20, and so does "+50", because
  // from_chars takes no plus sign. 0 and 101 also give 20; they are not moved to the nearest
  // bound.
  if (ec != std::errc() || p != raw->data() + raw->size() || v < 1 || v > 100) return 20;
  return v;
}

// The number part of a cursor; text that is not a number, or does not fit, is 0.
int64_t cursorNanos(std::string_view s) {
  // from_chars refuses a leading plus sign, so one is removed first and "+5" reads as 5.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A result of 0 stands for the epoch, so a page after such a cursor holds no post with later
  // activity. The caller sees an empty page and not an error.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// An empty next_cursor means that no further page exists.
struct Page {
  std::vector<db::ForumPost> posts;
  std::string next_cursor;
};

// One page ordered by activity (newest first, then id), after the cursor when
// it has two parts; one extra row tells whether a next page exists.
Result<Page> activityPage(db::Querier& q, std::string where, std::vector<db::Value> args,
                          const std::optional<std::string>& cursor, int64_t limit) {
  if (cursor) {
    // A cursor without a colon sets no position and the query starts from the newest post. The
    // split is at the first colon, so the id part may hold colons itself.
    if (auto colon = cursor->find(':'); colon != std::string::npos) {
      time::TimePoint t{std::chrono::nanoseconds(cursorNanos(std::string_view(*cursor).substr(0, colon)))};
      where += " AND (last_activity_at, id) < (?, ?)";
      // The pair is compared time first and id on a tie: after the cursor (20, "u021"), the row
      // (20, "u020") still qualifies but "u021" does not come again. Both values must be bound
      // after the caller's arguments and before the LIMIT value.
      args.emplace_back(db::time_text(t));
      args.emplace_back(cursor->substr(colon + 1));
    }
  }
  args.emplace_back(limit + 1);
  Page page;
  auto st = q.query_v("SELECT " + db::columns<db::ForumPost>() + " FROM forum_posts " + where +
                          " ORDER BY last_activity_at DESC, id DESC LIMIT ?",
                      args, [&](const db::Row& r) { page.posts.push_back(db::scan<db::ForumPost>(r)); });
  if (!st) return std::unexpected(st.error());
  // With a limit of 20 the query asks for 21 rows. If 21 come back, the last is dropped and the
  // cursor names the 20th, so the next page begins with the dropped row. With 20 or fewer the
  // cursor stays empty.
  if (int64_t(page.posts.size()) > limit) {
    page.posts.resize(size_t(limit));
    page.next_cursor = PostCursor(page.posts.back());
  }
  return page;
}

// Appends its own condition, so `where` must already hold a WHERE clause. The arguments are a
// copy, which lets the caller use its own list again for the activity query. Pins beyond the limit
// are left out without a cursor.
Result<std::vector<db::ForumPost>> pinnedPosts(db::Querier& q, const std::string& where,
                                               std::vector<db::Value> args, int64_t limit) {
  args.emplace_back(limit);
  std::vector<db::ForumPost> out;
  auto st = q.query_v("SELECT " + db::columns<db::ForumPost>() + " FROM forum_posts " + where +
                          " AND pinned_at IS NOT NULL ORDER BY sort_order ASC, pinned_at DESC, id DESC LIMIT ?",
                      args, [&](const db::Row& r) { out.push_back(db::scan<db::ForumPost>(r)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

struct CreateRequest {
  std::string title, body, summary, attachment_url, tag, client_msg_id;
  std::optional<std::string> thematic_id;
};

// Gives nothing for an unreadable body or a member of the wrong type, which the caller answers
// with 400. A missing title is not caught here: it stays empty and validateCreate answers 422.
std::optional<CreateRequest> readCreate(std::string_view body) {
  auto o = ReadBody(body);
  if (!o) return std::nullopt;
  CreateRequest r;
  // The chain stops at the first member of the wrong type; the partly filled request is then
  // thrown away.
  bool ok = BodyText(*o, "title", r.title) && BodyText(*o, "body", r.body) && BodyText(*o, "summary", r.summary) &&
            BodyText(*o, "attachment_url", r.attachment_url) && BodyText(*o, "tag", r.tag) &&
            BodyText(*o, "client_msg_id", r.client_msg_id) && BodyOptText(*o, "thematic_id", r.thematic_id);
  if (!ok) return std::nullopt;
  return r;
}

// The title is measured in code points but the body in bytes. A title of 200 "é" passes although
// it takes 400 bytes, while a body of 5001 "é" is 10002 bytes and is refused.
std::optional<ApiError> validateCreate(const CreateRequest& r) {
  if (r.title.empty()) return api_error(422, "INVALID", "title required", {{"reason", "title_empty"}});
  if (codePoints(r.title) > kMaxTitleChars)
    return api_error(422, "INVALID", "title too long", {{"reason", "title_too_long"}, {"max", int64_t(kMaxTitleChars)}});
  if (r.body.size() > kMaxBodyBytes)
    return api_error(422, "INVALID", "body too long",
                     {{"reason", "body_too_long"}, {"max", int64_t(kMaxBodyBytes)}, {"actual", int64_t(r.body.size())}});
  return std::nullopt;
}

// Banned words on the title and the body under the server's one action: "block"
// refuses; otherwise a matched title is logged and kept, a matched body logged and cleaned.
std::optional<ApiError> applyBannedWords(db::Querier& q, const Caller& c, std::string_view channel_id,
                                         CreateRequest& r) {
  utils::BannedWordCheck title = utils::CheckBannedWords(q, r.title);
  utils::BannedWordCheck body = utils::CheckBannedWords(q, r.body);
  // The title's action is used when both texts match. The reference points into one of the two
  // local results, so those must stay alive as long as it is read.
  const std::string& action = title.matched ? title.action : body.action;
  if (!title.matched && !body.matched) return std::nullopt;
  // Each matched text gets its own log row before the one refusal, so a single request can write
  // two rows.
  if (action == "block") {
    if (title.matched) utils::WriteBannedWordLog(q, c.user_id, "channel", channel_id, r.title, title.words, "block");
    if (body.matched) utils::WriteBannedWordLog(q, c.user_id, "channel", channel_id, r.body, body.words, "block");
    // CreateForumPost has already filled in an id by now, so the client is told either its own id
    // or the generated one.
    return api_error(422, "BANNED_WORD", "Forum post contains banned content", {{"client_msg_id", r.client_msg_id}});
  }
  // With any other action a matched text goes through as written and without a log row.
  if (action != "replace") return std::nullopt;
  if (title.matched) utils::WriteBannedWordLog(q, c.user_id, "channel", channel_id, r.title, title.words, "replace");
  if (body.matched) {
    // The log row needs the text as the user wrote it, so it is written before the cleaned text
    // replaces the body.
    utils::WriteBannedWordLog(q, c.user_id, "channel", channel_id, r.body, body.words, "replace");
    r.body = std::move(body.text);
  }
  return std::nullopt;
}

// An error means the read failed, while an empty optional means no live post. A message whose post
// was soft-deleted also gives the empty optional.
Result<std::optional<db::ForumPost>> livePostOfMessage(db::Querier& q, int64_t message_id) {
  return db::select_one<db::ForumPost>(q, "WHERE message_id = ? AND deleted_at IS NULL LIMIT 1", message_id);
}

// The refusal carries the existing post and its root message, so a client that repeats a request
// can show the first result without another read. The message and its attachments come from the
// worker's result.
Answer<json::object> duplicateAnswer(db::Querier& q, const Caller& c, const db::ForumPost& existing,
                                     const worker::InsertMessageResult& res) {
  json::object details;
  details["reason"] = "duplicate";
  details["existing_post_id"] = existing.id;
  details["existing_post"] = PostJson(existing);
  details["thread_root_message"] = ForumMessageWith(res.attachments, res.message);
  return std::unexpected(api_error(422, "INVALID", "duplicate post", std::move(details)));
}

// Steps after the limiter admitted the post: attachments, the root message, the post row.
Answer<json::object> storePost(db::Db& db, const Caller& c, std::string_view channel_id, CreateRequest& r,
                               cache::MessageCache* cache) {
  // One answer serves both writes below, since the channel can be deleted before the message is
  // stored or between the message and the post row.
  const ApiError channel_gone = api_error(404, "NOT_FOUND", "forum channel not found");
  auto stored = StoreForumMessage(db, c, channel_id, r.client_msg_id, r.body, r.attachment_url, std::nullopt,
                                  "Failed to create forum post", channel_gone);
  if (!stored) return std::unexpected(stored.error());
  const worker::InsertMessageResult& res = *stored;
  // The message is stored at this point even if the post row fails later, so the cached history is
  // dropped now and not at the end. A repeated message adds nothing to the history.
  if (res.is_new) DropCachedHistory(cache, channel_id);
  // The worker found an earlier message with this client message id. If a live post stands on it,
  // the request is a duplicate; a failed lookup is a 500.
  if (!res.is_new) {
    auto existing = livePostOfMessage(db, res.message.id);
    if (!existing) return std::unexpected(InternalError(c, "Failed to create forum post", existing.error()));
    if (*existing) return duplicateAnswer(db, c, **existing, res);
    // No post on that message yet: an earlier create stopped after storing it; open the post on it.
  }

  db::ForumPost post;
  post.id = crypto::uuid_v4();
  // The link back to the root message: GetForumPost finds the root through it, and the duplicate
  // lookup uses it to find the post.
  post.message_id = res.message.id;
  post.channel_id = std::string(channel_id);
  post.author_id = c.user_id;
  post.title = r.title;
  post.summary = r.summary;
  post.tag = r.tag;
  post.thematic_id = r.thematic_id;
  post.last_activity_at = time::now();
  // The author is the first participant.
  post.participants_count = 1;
  // No lock is held between the duplicate lookup and this insert, so the table's unique constraint
  // decides a race between two creates.
  if (auto st = db::insert(db, post); !st) {
    // A racing create with the same client message id opened the post first.
    if (db::is_unique_violation(st.error())) {
      // The loser of the race answers like an ordinary repeat. If the winner's post cannot be read
      // or is no longer live, the error goes on to the checks below.
      auto existing = livePostOfMessage(db, res.message.id);
      if (existing && *existing) return duplicateAnswer(db, c, **existing, res);
    }
    // The channel went after its message was stored: its delete took that message along.
    if (auto refused = RefusedWrite(st.error(), channel_gone)) return std::unexpected(std::move(*refused));
    return std::unexpected(InternalError(c, "Failed to create forum post", st.error()));
  }

  json::object root = ForumMessageWith(res.attachments, res.message);
  // Sent only after the post row is stored, and before MSG_NEW, so a client hears of the post
  // before its root message arrives as a channel message. `root` is copied here because the answer
  // below takes it by move.
  hooks::BroadcastToChannel(channel_id, "FORUM_POST_NEW", json::object{{"post", PostJson(post)}, {"thread_root_message", root}});
  hooks::BroadcastToChannel(channel_id, "MSG_NEW",
                            json::object{{"channel_id", res.message.target_id},
                                         {"message", ChannelMessagePayload(res.attachments, res.message)}});
  return json::object{{"post", PostJson(post)}, {"thread_root_message", std::move(root)}};
}

// Sight of the channel and its type, for the routes named by a channel id.
std::optional<ApiError> checkForumChannel(db::Querier& q, const Caller& c, std::string_view channel_id) {
  auto can = perm::CanSeeChannel(c.user_id, channel_id);
  if (!can) {
    // A check that could not be made differs from one that said no. Errors that map to 500 are
    // logged with the request id under the same message; the others are answered without a log
    // record.
    ApiError e = ChannelAccessError(can.error());
    if (e.status == 500) return InternalError(c, e.message, can.error());
    return e;
  }
  // Sight is decided before the channel's type is looked up, so a caller without access gets 403
  // whether or not the channel is a forum.
  if (!*can) return api_error(403, "FORBIDDEN", "access denied");
  auto ch = RequireForumChannel(q, channel_id);
  if (!ch) {
    ApiError e = ForumChannelLookupError(ch.error());
    if (e.status == 500) return InternalError(c, e.message, ch.error());
    return e;
  }
  return std::nullopt;
}

}  // namespace

Answer<worker::InsertMessageResult> StoreForumMessage(db::Db& db, const Caller& c, std::string_view channel_id,
                                                      const std::string& client_msg_id, std::string content,
                                                      const std::string& attachment_url,
                                                      std::optional<int64_t> reply_to_id,
                                                      std::string_view failure_message, const ApiError& gone) {
  // The explicit list is empty, so the attachment can come only from the single URL. The same
  // result supplies the list to claim and the URL stored on the message.
  auto normalized = db::normalize_attachments({}, attachment_url);
  if (!normalized) return std::unexpected(api_error(422, "VALIDATION_ERROR", normalized.error().message));
  // This early check gives a refusal before anything is written. It does not settle the matter, as
  // another message may claim the upload first, so the worker's result is tested for the same
  // error below.
  if (auto st = db::verify_attachments_claimable(db, normalized->list, c.user_id, 0); !st) {
    if (db::is_attachment_not_claimable(st.error()))
      return std::unexpected(api_error(422, "VALIDATION_ERROR", st.error().message));
    return std::unexpected(InternalError(c, "Failed to check attachments", st.error()));
  }
  db::Message m;
  m.target_type = "channel";
  m.target_id = std::string(channel_id);
  m.author_id = c.user_id;
  m.client_msg_id = client_msg_id;
  m.content = std::move(content);
  m.attachment_url = normalized->mirror_url;
  m.reply_to_id = reply_to_id;
  worker::InsertMessageResult res = worker::InsertMessageViaWorker(db, std::move(m), normalized->list);
  // Known refusals are picked out one by one, each with its own answer; what remains is logged and
  // becomes a 500 with the caller's failure message.
  if (res.err) {
    if (db::is_attachment_not_claimable(*res.err))
      return std::unexpected(api_error(422, "VALIDATION_ERROR", db::kAttachmentNotClaimableText));
    // The writer found this client message id on a message of another channel or conversation.
    if (worker::is_client_msg_id_conflict(*res.err))
      return std::unexpected(api_error(422, "VALIDATION_ERROR", "client_msg_id already used"));
    if (auto refused = RefusedWrite(*res.err, gone)) return std::unexpected(std::move(*refused));
    return std::unexpected(InternalError(c, failure_message, *res.err));
  }
  return res;
}

// The caller supplies `gone` because only it knows what the missing row means for its route. An
// empty result tells the caller to treat the error as internal.
std::optional<ApiError> RefusedWrite(const Error& e, const ApiError& gone) {
  if (db::is_writer_removed(e)) return api_error(401, "UNAUTHORIZED", "account not found", {{"reason", "account_not_found"}});
  if (db::is_writer_banned(e)) return api_error(403, "FORBIDDEN", "account is banned", {{"reason", "banned"}});
  if (db::is_named_row_gone(e)) return gone;
  return std::nullopt;
}

// The error's own text goes to the log alone; the client gets just the fixed message.
ApiError InternalError(const Caller& c, std::string_view message, const Error& e) {
  log::error(fmt::format("[forum] {}", message),
             {{"req_id", json::string(c.request_id)}, {"error", json::string(e.message)}});
  return api_error(500, "INTERNAL_ERROR", message);
}

ApiError PostCheckError(const Caller& c, std::string_view message, const Error& e) {
  if (IsChannelGone(e)) return api_error(404, "NOT_FOUND", "forum post not found");
  return InternalError(c, message, e);
}

// cursorNanos and activityPage read this form back. The number holds no colon, so the first colon
// is the separator: activity 20 seconds after the epoch on "u020" gives "20000000000:u020".
std::string PostCursor(const db::ForumPost& p) {
  return fmt::format("{}:{}", p.last_activity_at.time_since_epoch().count(), p.id);
}

common::RankedMutex& PostLock(std::string_view post_id) { return common::RowLock(common::RowKind::ForumPost, post_id); }

Result<std::optional<db::ForumPost>> LoadLivePost(db::Querier& q, std::string_view post_id) {
  return db::select_one<db::ForumPost>(q, "WHERE id = ? AND deleted_at IS NULL LIMIT 1", post_id);
}

// The post must be read first, because its row names the channel to check. An unknown id is
// therefore 404 and a post in a hidden channel 403.
Answer<db::ForumPost> LoadVisiblePost(db::Querier& q, const Caller& c, std::string_view post_id,
                                      std::string_view denied_message) {
  auto post = LoadLivePost(q, post_id);
  if (!post) return std::unexpected(InternalError(c, "Failed to read forum post", post.error()));
  if (!*post) return std::unexpected(api_error(404, "NOT_FOUND", "forum post not found"));
  auto can = perm::CanSeeChannel(c.user_id, (*post)->channel_id);
  if (!can) return std::unexpected(PostCheckError(c, "Failed to check channel access", can.error()));
  if (!*can) return std::unexpected(api_error(403, "FORBIDDEN", denied_message));
  return std::move(**post);
}

Answer<json::object> ListForumPosts(db::Db& db, const Caller& c, std::string_view channel_id, const ListParams& p) {
  if (auto e = checkForumChannel(db, c, channel_id)) return std::unexpected(std::move(*e));
  const int64_t limit = pageLimit(p.limit);
  const std::string filter = p.filter.empty() ? "all" : p.filter;

  // Each condition added to this text must add its values to `args` in the same order. A filter
  // name not known below lists the same posts as "all".
  std::string where = "WHERE channel_id = ? AND deleted_at IS NULL";
  std::vector<db::Value> args{std::string(channel_id)};
  if (filter == "mine") {
    where += " AND author_id = ? AND archived = 0";
    args.emplace_back(c.user_id);
  } else if (filter == "archived") {
    where += " AND archived = 1";
  } else {
    where += " AND archived = 0";
  }

  json::array posts;
  std::string next;
  // This list has its own order and no paging: a cursor is ignored and no next_cursor is returned.
  if (filter == "pinned") {
    auto pinned = pinnedPosts(db, where, args, limit);
    if (!pinned) return std::unexpected(InternalError(c, "Failed to list forum posts", pinned.error()));
    for (const auto& post : *pinned) posts.emplace_back(PostJson(post));
  } else {
    // Unarchived lists show up to five pins ahead of the first page, on top of the limit, so a
    // limit of 20 can return 25 posts. Pinned posts are then kept out of the activity pages so
    // that none appears twice. The archived list leaves pins in activity order.
    if (filter != "archived") {
      // The mere presence of a cursor marks a later page, even one without a colon that sets no
      // position.
      if (!p.cursor) {
        auto pinned = pinnedPosts(db, where, args, int64_t(kMaxPinnedOnFirstPage));
        if (!pinned) return std::unexpected(InternalError(c, "Failed to list forum posts", pinned.error()));
        for (const auto& post : *pinned) posts.emplace_back(PostJson(post));
      }
      where += " AND pinned_at IS NULL";
    }
    auto page = activityPage(db, where, std::move(args), p.cursor, limit);
    if (!page) return std::unexpected(InternalError(c, "Failed to list forum posts", page.error()));
    for (const auto& post : page->posts) posts.emplace_back(PostJson(post));
    next = std::move(page->next_cursor);
  }
  json::object out{{"channel_id", channel_id}, {"posts", std::move(posts)}};
  // The last page has no next_cursor member at all, which is how a client knows to stop.
  if (!next.empty()) out["next_cursor"] = next;
  return out;
}

void DropCachedHistory(cache::MessageCache* cache, std::string_view channel_id) {
  if (cache) cache->Invalidate(std::string(channel_id));
}

Answer<json::object> CreateForumPost(db::Db& db, const Caller& c, std::string_view channel_id, std::string_view body,
                                     cache::MessageCache* cache) {
  if (auto e = checkForumChannel(db, c, channel_id)) return std::unexpected(std::move(*e));
  auto req = readCreate(body);
  if (!req) return std::unexpected(api_error(400, "INVALID", "bad request"));
  if (auto e = validateCreate(*req)) return std::unexpected(std::move(*e));
  // A generated id makes the request a message of its own, so two identical posts sent without an
  // id do not count as duplicates.
  if (req->client_msg_id.empty()) req->client_msg_id = crypto::uuid_v4();

  auto may = CanPostForum(db, c.user_id, channel_id);
  // The channel was deleted since the lookup: its settings row is not made again.
  if (!may && IsChannelGone(may.error()))
    return std::unexpected(api_error(404, "NOT_FOUND", "forum channel not found"));
  if (!may) return std::unexpected(InternalError(c, "Failed to check posting permission", may.error()));
  if (!*may) return std::unexpected(api_error(403, "FORBIDDEN", "posting denied", {{"reason", "who_can_post_denied"}}));
  if (auto e = applyBannedWords(db, c, channel_id, *req)) return std::unexpected(std::move(*e));

  // The limiter comes after the other checks, so a post refused by them uses up nothing. A deleted
  // channel is tested first because it is a 404 and not a limit.
  RateDecision rl = ForumRLCheck(db, c.user_id, channel_id);
  if (rl.reason == kChannelGoneReason) return std::unexpected(api_error(404, "NOT_FOUND", "forum channel not found"));
  if (!rl.allowed) {
    json::object details{{"reason", rl.reason}};
    if (rl.wait_sec > 0) details["retry_after_sec"] = rl.wait_sec;
    return std::unexpected(api_error(429, "RATE_LIMITED", "rate limit exceeded", std::move(details)));
  }
  // If storePost refuses, also for a duplicate, the guard leaves scope without keep() and the
  // admission is taken back, so the user can try again at once.
  LimiterHold hold(c.user_id, channel_id);
  hold.arm();
  auto stored = storePost(db, c, channel_id, *req, cache);
  if (stored) hold.keep();
  return stored;
}

Answer<json::object> GetForumPost(db::Db& db, const Caller& c, std::string_view post_id) {
  auto post = LoadVisiblePost(db, c, post_id);
  if (!post) return std::unexpected(post.error());
  // The post and its root are read separately, so the root can vanish in between. A failed read is
  // a 500, a missing root a 404.
  auto root = db::find<db::Message>(db, post->message_id);
  if (!root) return std::unexpected(InternalError(c, "thread root missing", root.error()));
  // Its channel's delete took the root with the post since the post was read.
  if (!*root) return std::unexpected(api_error(404, "NOT_FOUND", "forum post not found"));
  auto msg = ForumMessageFor(db, **root);
  if (!msg) {
    log::error(fmt::format("forum: failed to read attachments for message {}: {}", post->message_id, msg.error().message),
               {{"req_id", json::string(c.request_id)}});
    return std::unexpected(api_error(500, "INTERNAL_ERROR", "Failed to retrieve attachments"));
  }
  auto assigned = AssignedForumAdminFor(db, c.user_id, post->channel_id);
  if (!assigned && IsChannelGone(assigned.error()))
    return std::unexpected(api_error(404, "NOT_FOUND", "forum post not found"));
  // A failed admin check does not hide the post: it is logged, and the answer reports false.
  if (!assigned)
    log::error(fmt::format("forum: forum-admin check failed for post {}: {}", post->id, assigned.error().message),
               {{"req_id", json::string(c.request_id)}});
  return json::object{{"post", PostJson(*post)},
                      {"thread_root_message", std::move(*msg)},
                      {"is_assigned_forum_admin", assigned && *assigned}};
}

}  // namespace qirova::forum
