/*
 * Edits and deletes forum posts, where a post is a forum_posts row plus a root message and its
 * replies. Both entry points take the post's lock first, load the post as the caller may see it,
 * check rights, write in one transaction, and only then touch files, the cached history and the
 * event broadcasts. Locks are taken in the order post, account (shared), message; new code has to
 * keep that order to avoid deadlock. Files and events wait for the commit because a rollback could
 * not take them back.
 */
#include "forum/edit_delete.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "common/log.h"
#include "common/row_lock.h"
#include "db/relations.h"
#include "db/attachments.h"
#include "db/changed.h"
#include "db/message_delete.h"
#include "db/record.h"
#include "db/uploads.h"
#include "forum/moderation.h"
#include "forum/payload.h"
#include "forum/posts.h"
#include "hooks/hooks.h"
#include "perm/perm.h"
#include "utils/banned_words.h"
#include "utils/file_cleanup.h"

namespace qirova::forum {
namespace json = boost::json;
namespace {

// An unset field means "leave as it is", while an empty string is a new value: an empty summary
// replaces the stored one. An empty attachment list likewise asks for no attachments at all.
struct EditRequest {
  std::optional<std::string> title, body, summary, tag, attachment_url;
  std::optional<std::vector<db::AttachmentDTO>> attachments;
};

// Returns nothing for a malformed request, which the caller answers with 400. One bad attachment
// entry refuses the whole request, so a partly read list is never stored.
std::optional<EditRequest> readEdit(std::string_view text) {
  auto o = ReadBody(text);
  if (!o) return std::nullopt;
  EditRequest r;
  if (!BodyOptText(*o, "title", r.title) || !BodyOptText(*o, "body", r.body) || !BodyOptText(*o, "summary", r.summary) ||
      !BodyOptText(*o, "tag", r.tag) || !BodyOptText(*o, "attachment_url", r.attachment_url))
    return std::nullopt;
  // A null list counts as absent and leaves the attachments alone.
  if (const json::value* a = o->if_contains("attachments"); a && !a->is_null()) {
    if (!a->is_array()) return std::nullopt;
    // Set before the loop, so that an empty array still counts as a list that was named.
    r.attachments.emplace();
    for (const auto& item : a->get_array()) {
      auto dto = db::attachment_from_json(item);
      if (!dto) return std::nullopt;
      r.attachments->push_back(std::move(*dto));
    }
  }
  return r;
}

// Steps 7 to 9: the title and body limits, then banned words on the title to be
// stored and the new body.
std::optional<ApiError> checkEditText(db::Querier& q, const Caller& c, const db::ForumPost& post, EditRequest& r) {
  if (r.title) {
    if (r.title->empty()) return api_error(422, "INVALID", "title required", {{"reason", "title_empty"}});
    // Counts code points by skipping UTF-8 continuation bytes: "é" is C3 A9, and only C3 counts,
    // giving 1. The body limit below is in bytes instead.
    size_t points = std::count_if(r.title->begin(), r.title->end(), [](char ch) { return (ch & 0xC0) != 0x80; });
    if (points > kMaxTitleChars)
      return api_error(422, "INVALID", "title too long", {{"reason", "title_too_long"}, {"max", int64_t(kMaxTitleChars)}});
  }
  if (r.body && r.body->size() > kMaxBodyBytes)
    return api_error(422, "INVALID", "body too long", {{"reason", "body_too_long"}, {"max", int64_t(kMaxBodyBytes)}});
  // An edit of summary, tag or attachments alone needs no word check.
  if (!r.title && !r.body) return std::nullopt;
  // The stored title is checked again when only the body changes, so a title matching a blocking
  // word can refuse a body edit.
  const std::string title = r.title ? *r.title : post.title;
  const std::string body = r.body ? *r.body : std::string();
  utils::BannedWordCheck t = utils::CheckBannedWords(q, title), b = utils::CheckBannedWords(q, body);
  const bool block = (t.matched && t.action == "block") || (b.matched && b.action == "block");
  // Once either text blocks, each text that matched is logged as "block", even one whose own
  // action is "replace". With no block, only "replace" matches are logged. The log gets the text
  // before any replacement.
  for (auto* check : {&t, &b}) {
    if (!check->matched || (!block && check->action != "replace")) continue;
    utils::WriteBannedWordLog(q, c.user_id, "channel", post.channel_id, check == &t ? title : body, check->words,
                              block ? "block" : "replace");
  }
  if (block) return api_error(422, "BANNED_WORD", "Forum post edit contains banned content");
  // Changes the request itself, so storeEdit writes the cleaned body.
  if (r.body && b.matched && b.action == "replace") r.body = std::move(b.text);
  return std::nullopt;
}

// Step 10: the new attachment list, when the request names one.
Answer<std::optional<std::vector<db::AttachmentDTO>>> editAttachments(db::Querier& q, const Caller& c,
                                                                      int64_t root_id, EditRequest& r) {
  // Unset in the result means the attachments stay untouched; a set but empty list means they are
  // all removed. The caller relies on this difference.
  std::optional<std::vector<db::AttachmentDTO>> list;
  if (r.attachments) {
    // Moves the list out of the request, so later steps must use the returned list and not
    // r.attachments. When both are sent, attachments wins over attachment_url.
    auto v = db::validate_attachments(std::move(*r.attachments));
    if (!v) return std::unexpected(api_error(422, "VALIDATION_ERROR", v.error().message));
    list = std::move(*v);
  } else if (r.attachment_url) {
    auto n = db::normalize_attachments({}, *r.attachment_url);
    if (!n) return std::unexpected(api_error(422, "VALIDATION_ERROR", n.error().message));
    list = std::move(n->list);
  }
  if (!list) return list;
  // An early check for a clear answer. Another request can still claim an upload before the
  // transaction runs, so storeEdit handles the same error again.
  if (auto st = db::verify_attachments_claimable(q, *list, c.user_id, root_id); !st) {
    if (db::is_attachment_not_claimable(st.error())) return std::unexpected(api_error(422, "VALIDATION_ERROR", st.error().message));
    return std::unexpected(InternalError(c, "Failed to check attachments", st.error()));
  }
  return list;
}

// Step 11: the edit's writes in one transaction; the upload names the root held before.
Answer<std::vector<std::string>> storeEdit(db::Db& db, const Caller& c, const db::ForumPost& post,
                                           const EditRequest& r, const std::optional<std::vector<db::AttachmentDTO>>& list) {
  // Filled inside the transaction but used after the commit, when dropUploads compares it with the
  // new list.
  std::vector<std::string> held;
  const std::string now = db::time_text(time::now());
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    if (r.title || r.summary || r.tag) {
      // COALESCE keeps the stored value for each field that is unset: with only a tag given, title
      // and summary are written back unchanged.
      auto u = tx.exec("UPDATE forum_posts SET title = COALESCE(?, title), summary = COALESCE(?, summary), "
                       "tag = COALESCE(?, tag), updated_at = ? WHERE id = ? AND deleted_at IS NULL",
                       r.title, r.summary, r.tag, now, post.id);
      // No changed row means the post was deleted meanwhile; the error rolls back the transaction
      // and becomes a 404 below.
      if (auto st = db::require_changed(u, "forum post"); !st) return st;
    }
    if (r.body) {
      auto u = tx.exec("UPDATE messages SET content = ?, edited_at = ? WHERE id = ? AND deleted_at IS NULL", *r.body,
                       now, post.message_id);
      if (auto st = db::require_changed(u, "forum post"); !st) return st;
    }
    if (list) {
      // Read before the replacement, while the uploads are still claimed for the old list. Claims
      // carry the root message's id, not the post's.
      auto q = tx.query("SELECT filename FROM uploads WHERE claimed_by = ?",
                        [&](const db::Row& row) { held.push_back(row.text(0)); }, post.message_id);
      if (!q) return q;
      return db::replace_attachments_for_message(tx, post.message_id, c.user_id, *list);
    }
    return {};
  });
  if (!st) {
    // Expected refusals are told apart first; whatever remains is reported as an internal error.
    if (db::is_row_gone(st.error())) return std::unexpected(api_error(404, "NOT_FOUND", "forum post not found"));
    if (db::is_attachment_not_claimable(st.error()))
      return std::unexpected(api_error(422, "VALIDATION_ERROR", db::kAttachmentNotClaimableText));
    // The post was deleted before the edit committed (a deleted post takes no write).
    if (auto refused = RefusedWrite(st.error(), api_error(404, "NOT_FOUND", "forum post not found")))
      return std::unexpected(std::move(*refused));
    return std::unexpected(InternalError(c, "Failed to store forum post edit", st.error()));
  }
  return held;
}

// Uploads the root held before and its new list no longer names: their claim is
// released and their files go, unless another row still names them.
void dropUploads(db::Db& db, const std::string& upload_dir, int64_t root_id, const std::vector<std::string>& held,
                 const std::vector<db::AttachmentDTO>& list) {
  auto keep = db::claimable_upload_names(list);
  std::unordered_set<std::string> kept;
  if (keep) kept.insert(keep->begin(), keep->end());
  std::vector<utils::DroppedUpload> drops;
  // With a.png and b.png held and a new list naming only b.png, a.png alone is released.
  for (const auto& name : held) {
    if (kept.count(name)) continue;
    // The claim is cleared only if this message still holds it. Zero changed rows means it has
    // moved on, and the file is then left alone.
    auto r = db.exec("UPDATE uploads SET claimed_by = NULL WHERE filename = ? AND claimed_by = ?", name, root_id);
    if (r && *r > 0) drops.push_back(utils::dropped("/uploads/" + name, "", {"msg"}));
  }
  if (!drops.empty()) utils::remove_dropped_uploads(db, upload_dir, nullptr, drops);
}

}  // namespace

// Collects the root and its direct and indirect replies in ascending id order: with 11 replying to
// 10 and 12 to 11, root 10 gives 10, 11, 12. Messages already marked deleted are included. An
// unknown root gives an empty list, not an error.
Result<std::vector<int64_t>> ThreadMessageIDs(db::Querier& q, int64_t root_message_id) {
  // UNION over ids alone: a reply cycle cannot make the walk run on.
  std::vector<int64_t> ids;
  auto st = q.query("WITH RECURSIVE thread(id) AS (SELECT id FROM messages WHERE id = ? UNION "
                    "SELECT m.id FROM thread t, messages m WHERE m.id IN (SELECT id FROM messages WHERE reply_to_id = t.id)) "
                    "SELECT id FROM thread ORDER BY id",
                    [&](const db::Row& r) { ids.push_back(r.i64(0)); }, root_message_id);
  if (!st) return std::unexpected(st.error());
  return ids;
}

Answer<json::object> EditForumPost(db::Db& db, const Caller& c, std::string_view post_id, std::string_view body,
                                   const std::string& upload_dir, cache::MessageCache* cache) {
  // Held to the end of the function, so the rights checked below and the post copied here are not
  // overtaken by another holder of this post's lock.
  std::lock_guard row(PostLock(post_id));
  auto loaded = LoadVisiblePost(db, c, post_id, "Access denied");
  if (!loaded) return std::unexpected(loaded.error());
  const db::ForumPost post = std::move(*loaded);
  if (auto e = RefuseBannedForumWriter(db, c.user_id)) return std::unexpected(std::move(*e));
  // Unset until the first lookup. Both the ownership and the locked check may need the answer,
  // which is then asked once; an author editing an unlocked post causes no lookup.
  std::optional<bool> admin;
  auto isAdmin = [&]() -> Answer<bool> {
    if (!admin) {
      auto a = IsForumAdmin(db, c.user_id, post.channel_id);
      if (!a) return std::unexpected(PostCheckError(c, "Failed to check forum admin", a.error()));
      admin = *a;
    }
    return *admin;
  };
  if (c.user_id != post.author_id) {
    auto a = isAdmin();
    if (!a) return std::unexpected(a.error());
    if (!*a)
      return std::unexpected(api_error(403, "FORBIDDEN", "must be author or forum admin to edit",
                                       {{"reason", "not_owner_or_forum_admin"}}));
  }
  // Being the author is not enough for a locked post; the author must also be a forum admin.
  if (post.locked) {
    auto a = isAdmin();
    if (!a) return std::unexpected(a.error());
    if (!*a) return std::unexpected(api_error(422, "INVALID", "post is locked", {{"reason", "post_locked"}}));
  }
  // Parsed only after the rights checks, so a caller without rights gets the refusal and not a 400
  // about the body.
  auto req = readEdit(body);
  if (!req) return std::unexpected(api_error(400, "INVALID", "bad request"));
  if (auto e = checkEditText(db, c, post, *req)) return std::unexpected(std::move(*e));
  auto list = editAttachments(db, c, post.message_id, *req);
  if (!list) return std::unexpected(list.error());
  // The account's writes against its ban, from the store through the events: announced
  // before USER_BANNED, or refused by the store.
  std::shared_lock writes(common::AccountWriteLock(c.user_id));
  // The root message's lock, as a chat edit of it takes: its events leave in commit order.
  std::lock_guard message(common::RowLock(common::RowKind::Message, post.message_id));
  auto held = storeEdit(db, c, post, *req, *list);
  if (!held) return std::unexpected(held.error());
  // A set list runs this even when empty, which releases every upload held before. It follows the
  // commit, since a removed file could not be restored by a rollback.
  if (*list) dropUploads(db, upload_dir, post.message_id, *held, **list);
  // Title, summary and tag are not part of the message, so changing them alone leaves the cached
  // history valid.
  if (req->body || *list) DropCachedHistory(cache, post.channel_id);

  // Read back so that the answer and the events carry what was stored, including replaced words
  // and kept fields. The edit is already committed, so an error from here on does not undo it.
  auto stored = db::find<db::ForumPost>(db, post.id);
  auto root = db::find<db::Message>(db, post.message_id);
  if (!stored) return std::unexpected(InternalError(c, "Failed to read forum post", stored.error()));
  if (!root) return std::unexpected(InternalError(c, "Failed to read forum post", root.error()));
  // The channel's delete took the post since the edit was stored: nothing is left to announce.
  if (!*stored || !*root) return std::unexpected(api_error(404, "NOT_FOUND", "forum post not found"));
  auto msg = ForumMessageFor(db, **root);
  if (!msg) {
    log::error(fmt::format("forum: failed to read attachments for message {}: {}", post.message_id, msg.error().message),
               {{"req_id", json::string(c.request_id)}});
    return std::unexpected(api_error(500, "INTERNAL_ERROR", "Failed to retrieve attachments"));
  }
  json::object out{{"post", PostJson(**stored)}, {"thread_root_message", std::move(*msg)}};
  hooks::BroadcastToChannel(post.channel_id, "FORUM_POST_UPDATE", out);
  // An edit without a new body sends only the post event, which already carries the root message
  // with its attachments.
  if (req->body)
    hooks::BroadcastToChannel(post.channel_id, "MSG_EDITED",
                              json::object{{"channel_id", (*root)->target_id},
                                           {"message_id", post.message_id},
                                           {"content", (*root)->content},
                                           {"edited_at", time::format_local_rfc3339((*root)->edited_at.value_or(time::now()))}});
  return out;
}

Answer<json::object> DeleteForumPost(db::Db& db, const Caller& c, std::string_view post_id,
                                     const std::string& upload_dir, cache::MessageCache* cache) {
  // Held through the events: an edit, a moderation change or a reply of this post
  // either went out before or finds the post gone.
  std::lock_guard row(PostLock(post_id));
  auto loaded = LoadVisiblePost(db, c, post_id, "Access denied");
  if (!loaded) return std::unexpected(loaded.error());
  const db::ForumPost post = std::move(*loaded);
  if (auto e = RefuseBannedForumWriter(db, c.user_id)) return std::unexpected(std::move(*e));
  // Chooses between two kinds of delete. The author's marks the post and its messages as deleted
  // and keeps rows and files; a moderator's removes them for good and is audited. An author who is
  // also an admin takes the author's path and need not archive first.
  const bool author = c.user_id == post.author_id;
  if (!author) {
    auto admin = IsForumAdmin(db, c.user_id, post.channel_id);
    if (!admin) return std::unexpected(PostCheckError(c, "Failed to check forum admin", admin.error()));
    bool moderator = *admin;
    // The server-wide permission is asked for only when the caller is not an admin of this forum.
    if (!moderator) {
      auto mod = perm::Has(c.user_id, perm::kModerateMessages);
      if (!mod) return std::unexpected(InternalError(c, "Failed to check server admin", mod.error()));
      moderator = *mod;
    }
    if (!moderator)
      return std::unexpected(api_error(403, "FORBIDDEN", "must be author or forum/server admin to delete",
                                       {{"reason", "not_owner_or_admin"}}));
    if (!post.archived)
      return std::unexpected(api_error(422, "INVALID", "post must be archived before moderation delete",
                                       {{"reason", "must_archive_first"}}));
  }

  // These outlive the transaction: ids drives the lock passes and events, files the cleanup, and
  // gone tells an already deleted post from a real failure.
  std::vector<int64_t> ids;
  std::vector<std::string> files;
  bool gone = false;
  const std::string now = db::time_text(time::now());
  // The account's writes against its ban, from the delete through its events (the thread's
  // message locks are passed under it): announced before USER_BANNED, or refused.
  std::shared_lock writes(common::AccountWriteLock(c.user_id));
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // Read in the same transaction as the delete, so the ids announced later are the ones handled
    // here.
    auto thread = ThreadMessageIDs(tx, post.message_id);
    if (!thread) return std::unexpected(thread.error());
    ids = std::move(*thread);
    if (author) {
      auto u = tx.exec("UPDATE forum_posts SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL", now,
                       now, post.id);
      if (!u) return std::unexpected(u.error());
      // Returning a failure rolls the transaction back; the flag lets the code after it answer 404
      // instead of an internal error.
      if (*u == 0) {
        gone = true;
        return fail("forum post already deleted");
      }
      for (auto run : db::chunk_ids(ids)) {
        // The time binds to the first placeholder and the ids follow: a run of 3 ids makes 4
        // arguments. Messages deleted earlier keep their own deletion time.
        std::vector<db::Value> args{db::Value(now)};
        args.insert(args.end(), run.begin(), run.end());
        auto m = tx.exec_v("UPDATE messages SET deleted_at = ? WHERE deleted_at IS NULL AND id IN (" +
                               db::placeholders(run.size()) + ")",
                           args);
        if (!m) return std::unexpected(m.error());
      }
      return {};
    }
    // Without a root message the thread is empty, yet the post row below still has to go.
    if (!ids.empty()) {
      auto removed = db::delete_messages_with_attachments(tx, ids);
      if (!removed) return std::unexpected(removed.error());
      files = std::move(*removed);
    }
    if (auto d = tx.exec("DELETE FROM forum_posts WHERE id = ?", post.id); !d) return std::unexpected(d.error());
    // Part of the same transaction, so a moderation delete is not committed without its audit
    // entry.
    return AuditForumModerationTx(tx, c, "delete_forum_post", post);
  });
  if (gone) return std::unexpected(api_error(404, "NOT_FOUND", "forum post not found"));
  if (!st) {
    if (auto refused = RefusedWrite(st.error(), api_error(404, "NOT_FOUND", "forum post not found")))
      return std::unexpected(std::move(*refused));
    return std::unexpected(InternalError(c, "Failed to delete forum post", st.error()));
  }
  // Stays empty on the author's path, whose files are kept.
  if (!files.empty()) utils::remove_upload_files(upload_dir, files);
  DropCachedHistory(cache, post.channel_id);
  // An edit or reaction of a thread message holds that message's lock from its write
  // through its event; passing each lock once lets one committed before this delete
  // send its event first, and one after it finds the message gone.
  for (int64_t id : ids) std::lock_guard pass(common::RowLock(common::RowKind::Message, id));

  // The post's event goes out first, then one for each message of the thread in ascending id
  // order.
  hooks::BroadcastToChannel(post.channel_id, "FORUM_POST_DELETE",
                            json::object{{"post_id", post.id}, {"channel_id", post.channel_id}});
  for (int64_t id : ids)
    hooks::BroadcastToChannel(post.channel_id, "MSG_DELETED", json::object{{"channel_id", post.channel_id}, {"message_id", id}});
  return json::object{{"deleted", true}, {"post_id", post.id}};
}

}  // namespace qirova::forum
