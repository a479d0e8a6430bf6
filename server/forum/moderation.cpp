/*
 * Applies a forum admin's pin, order, lock or archive change to a post and announces the result to
 * the channel. A request loads the post under its lock, checks visibility and admin rights, reads
 * the body, then writes the change and its audit row in one transaction. The in-memory post is
 * altered alongside the database row, because the answer and the broadcast are built from it
 * without another read. Failures inside the transaction are sorted afterwards into refusals for
 * the client and internal errors for the log.
 */
#include "forum/moderation.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "audit/audit.h"
#include "common/log.h"
#include "db/changed.h"
#include "db/relations.h"
#include "db/record.h"
#include "forum/payload.h"
#include "forum/posts.h"
#include "hooks/hooks.h"

namespace qirova::forum {
namespace json = boost::json;
namespace {

// The change a route asks for, read from its body.
struct Change {
  // Holds pinned, locked or archived, depending on the route. A missing or null member leaves it
  // false, so a body of {} on the pin route unpins.
  bool flag = false;
  int64_t sort_order = 0;
};

std::optional<Change> readChange(Moderation what, std::string_view body) {
  auto o = ReadBody(body);
  // An empty body is not decodable; "null" reads as all members missing.
  if (!o) return std::nullopt;
  Change ch;
  bool ok = true;
  switch (what) {
    // Both members must have the right type. {"pinned": true} alone pins with sort_order 0.
    case Moderation::Pin: ok = BodyBool(*o, "pinned", ch.flag) && BodyInt(*o, "sort_order", ch.sort_order); break;
    case Moderation::Order: ok = BodyInt(*o, "sort_order", ch.sort_order); break;
    case Moderation::Lock: ok = BodyBool(*o, "locked", ch.flag); break;
    case Moderation::Archive: ok = BodyBool(*o, "archived", ch.flag); break;
  }
  if (!ok) return std::nullopt;
  return ch;
}

// Stores the post's changed columns, only while the post is live: a post deleted
// meanwhile answers 404 and nothing is stored.
Answer<void> storeLive(db::Tx& tx, const db::ForumPost& post, const std::string& set, std::vector<db::Value> args) {
  // The id goes last because its placeholder follows those in `set`; `args` must arrive in the
  // order of the placeholders there. `set` becomes part of the SQL, so values belong in `args`.
  args.emplace_back(post.id);
  auto r = tx.exec_v("UPDATE forum_posts SET " + set + " WHERE id = ? AND deleted_at IS NULL", args);
  if (auto st = db::require_changed(r, "forum post"); !st) {
    // An update that matched no live row becomes a 404, while other store errors become a 500 that
    // the caller logs.
    if (db::is_row_gone(st.error())) return std::unexpected(api_error(404, "NOT_FOUND", "forum post not found"));
    return std::unexpected(api_error(500, "", st.error().message));
  }
  return {};
}

// Applies the change inside the transaction; the audit action ("" for none), or a refusal.
Answer<std::string> applyChange(db::Tx& tx, Moderation what, const Change& ch, db::ForumPost& post,
                                const std::string& now) {
  switch (what) {
    case Moderation::Pin: {
      // Unpinning also resets the order. Unpinning a post that was not pinned still stores
      // updated_at but names no audit action.
      if (!ch.flag) {
        const bool was = post.pinned_at.has_value();
        post.pinned_at.reset();
        post.sort_order = 0;
        if (auto r = storeLive(tx, post, "pinned_at = NULL, sort_order = 0, updated_at = ?", {db::Value(now)}); !r)
          return std::unexpected(r.error());
        return std::string(was ? "unpin_forum_post" : "");
      }
      // The post itself is left out of the count. With five pinned, pinning one of them again
      // counts 4 and passes, while a sixth post counts 5 and is refused.
      auto others = tx.scalar_int("SELECT COUNT(*) FROM forum_posts WHERE channel_id = ? AND pinned_at IS NOT NULL "
                                  "AND deleted_at IS NULL AND id <> ?",
                                  post.channel_id, post.id);
      if (!others) return std::unexpected(api_error(500, "", others.error().message));
      const int64_t n = others->value_or(0);
      if (n >= kMaxPinnedPerChannel)
        return std::unexpected(api_error(422, "INVALID", "pinned cap exceeded",
                                         {{"reason", "pinned_max_exceeded"}, {"current_pinned", n}, {"max", kMaxPinnedPerChannel}}));
      // Parsed from the same text that is stored, so the answer agrees with the row.
      post.pinned_at = db::parse_time(now);
      post.sort_order = ch.sort_order;
      if (auto r = storeLive(tx, post, "pinned_at = ?, sort_order = ?, updated_at = ?",
                             {db::Value(now), db::Value(ch.sort_order), db::Value(now)});
          !r)
        return std::unexpected(r.error());
      return std::string("pin_forum_post");
    }
    case Moderation::Order: {
      // Compared before the field is overwritten; an equal order is still saved but not audited.
      const bool changed = post.sort_order != ch.sort_order;
      post.sort_order = ch.sort_order;
      if (auto r = storeLive(tx, post, "sort_order = ?, updated_at = ?", {db::Value(ch.sort_order), db::Value(now)}); !r)
        return std::unexpected(r.error());
      return std::string(changed ? "reorder_forum_post" : "");
    }
    case Moderation::Lock:
    case Moderation::Archive: {
      const bool lock = what == Moderation::Lock;
      // A reference, so the assignment below changes the post that the caller later sends out.
      bool& field = lock ? post.locked : post.archived;
      const bool changed = field != ch.flag;
      field = ch.flag;
      if (auto r = storeLive(tx, post, std::string(lock ? "locked" : "archived") + " = ?, updated_at = ?",
                             {db::Value(int64_t(ch.flag)), db::Value(now)});
          !r)
        return std::unexpected(r.error());
      if (!changed) return std::string();
      if (lock) return std::string(ch.flag ? "lock_forum_post" : "unlock_forum_post");
      return std::string(ch.flag ? "archive_forum_post" : "unarchive_forum_post");
    }
  }
  return std::string();
}

}  // namespace

Status AuditForumModerationTx(db::Tx& tx, const Caller& c, std::string_view action, const db::ForumPost& post) {
  if (c.user_id == post.author_id) return {};
  return audit::write_audit_log_tx(tx, c.user_id, action, "forum_post", post.id,
                                   fmt::format("channel_id: {}; author_id: {}", post.channel_id, post.author_id),
                                   c.client_ip);
}

Answer<json::object> ModerateForumPost(db::Db& db, const Caller& c, std::string_view post_id, Moderation what,
                                       std::string_view body) {
  // Held until the function returns, so requests taking this post's lock load, change and
  // broadcast it one at a time.
  std::lock_guard row(PostLock(post_id));
  auto loaded = LoadVisiblePost(db, c, post_id, "Access denied");
  if (!loaded) return std::unexpected(loaded.error());
  db::ForumPost post = std::move(*loaded);
  auto admin = IsForumAdmin(db, c.user_id, post.channel_id);
  if (!admin) return std::unexpected(PostCheckError(c, "Failed to check forum admin", admin.error()));
  if (!*admin) return std::unexpected(api_error(403, "FORBIDDEN", "forum admin required", {{"reason", "not_forum_admin"}}));
  // Tested before the body is read, so an unpinned post answers 422 even when the body is
  // malformed.
  if (what == Moderation::Order && !post.pinned_at)
    return std::unexpected(api_error(422, "INVALID", "post is not pinned", {{"reason", "not_pinned"}}));
  auto ch = readChange(what, body);
  if (!ch) return std::unexpected(api_error(400, "INVALID", "bad request"));

  // The pin count, the change and its audit row commit together, so concurrent pins never pass the cap.
  std::optional<ApiError> refusal;
  // One timestamp serves the stored columns and the returned post.
  const std::string now = db::time_text(time::now());
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    auto action = applyChange(tx, what, *ch, post, now);
    // The callback can return only a Status, so the full refusal with its details is kept outside,
    // and the failure returned here rolls the transaction back.
    if (!action) {
      refusal = action.error();
      return fail(action.error().message);
    }
    if (!action->empty())
      if (auto a = AuditForumModerationTx(tx, c, *action, post); !a) return a;
    return {};
  });
  // Refusals such as the pin cap go out unchanged. Those with status 500 hold only store text and
  // fall through to the handling below.
  if (refusal && refusal->status != 500) return std::unexpected(std::move(*refusal));
  // The post was deleted before the change committed (a deleted post takes no write);
  // the change's own steps carry the store's text only.
  if (!st) {
    // An error made from text alone has lost its code, so the code is derived again from the
    // message before RefusedWrite judges it.
    Error e = st.error();
    if (auto code = db::relation_refusal_code(e.message); !code.empty()) e.code = std::string(code);
    if (auto refused = RefusedWrite(e, api_error(404, "NOT_FOUND", "forum post not found")))
      return std::unexpected(std::move(*refused));
  }
  if (!st) {
    log::error("[forum] post save failed",
               {{"req_id", json::string(c.request_id)}, {"post_id", json::string(post.id)}, {"error", json::string(st.error().message)}});
    return std::unexpected(api_error(500, "INTERNAL_ERROR", "Failed to update the forum post"));
  }
  // applyChange stores updated_at in the row but not in this copy, so it is set here.
  post.updated_at = db::parse_time(now);
  json::object payload{{"post", PostJson(post)}};
  // Sent after the commit, so listeners never hear of a change that was rolled back.
  hooks::BroadcastToChannel(post.channel_id, "FORUM_POST_UPDATE", payload);
  return payload;
}

}  // namespace qirova::forum
