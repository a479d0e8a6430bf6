// Edit, delete and pin of channel messages.
#include <fmt/format.h>

#include <boost/json.hpp>

#include "audit/audit.h"
#include "cache/message_cache.h"
#include "chat/forum_rules.h"
#include "chat/message_payload.h"
#include "chat/ops_common.h"
#include "chat/service.h"
#include "common/json_keys.h"
#include "common/log.h"
#include "common/row_lock.h"
#include "db/message_delete.h"
#include "db/record.h"
#include "perm/perm.h"
#include "utils/banned_words.h"
#include "utils/file_cleanup.h"

namespace qirova::chat {
namespace json = boost::json;
namespace {

// The moderation audit row, inside the caller's transaction; its error undoes the change.
Status auditMessageModerationTx(db::Tx& tx, const Actor& actor, std::string_view action, const db::Message& m) {
  return audit::write_audit_log_tx(tx, actor.user_id, action, "message", std::to_string(m.id),
                                   fmt::format("channel_id: {}; author_id: {}", m.target_id, m.author_id), actor.ip);
}

// Called once a change is stored and before its event goes out, so a client that reads again on
// the event does not get the channel's old cached messages. A null cache is allowed.
void invalidate(const Context& ctx, const std::string& channel_id) {
  if (ctx.cache) ctx.cache->Invalidate(channel_id);
}

}  // namespace

// Only the author may edit; moderators get no exception here. The checks run before any lock is
// held, so the UPDATE tests again what may have changed since.
Outcome<EditOutcome> EditMessage(const Context& ctx, const Actor& actor, const EditRequest& req) {
  if (req.message_id == 0 || req.channel_id.empty() || req.content.empty())
    return refusal("VALIDATION_ERROR", "message_id, channel_id, and content are required");
  if (req.content.size() > kMaxMessageBytes)
    return refusal("VALIDATION_ERROR", "content must not exceed 10000 characters");
  if (!ctx.db) return refusal("INTERNAL_ERROR", "Failed to update message");
  db::Db& d = *ctx.db;
  auto m = liveMessage(d, req.message_id);
  if (!m) return std::unexpected(m.error());
  if (m->target_type != "channel") return refusal("VALIDATION_ERROR", "message is not a channel message");
  // Past this test the two channel ids are equal, so the code below can use either.
  if (m->target_id != req.channel_id) return refusal("VALIDATION_ERROR", "channel_id does not match message channel");
  // requireSight returns a refusal or nothing, so a set value is the failing case, the reverse of
  // the results around it.
  if (auto no = requireSight(actor.user_id, m->target_id)) return std::unexpected(*no);
  if (m->author_id != actor.user_id) return refusal("FORBIDDEN", "You can only edit your own messages");
  auto enabled = settingOrRefuse(d, m->target_id, "edit_enabled");
  if (!enabled) return std::unexpected(enabled.error());
  if (*enabled != "true") return refusal("FORBIDDEN", "Editing is disabled in this channel");

  // The same string goes to the word check, the UPDATE, the event and the caller, so what is
  // announced is what was stored.
  std::string content = req.content;
  if (BlockedByBannedWords(d, actor.user_id, "channel", m->target_id, content))
    return refusal("BANNED_WORD", "Message contains banned content");
  // Read once, so the stored edited_at and the announced one name the same instant in their two
  // text forms.
  const auto now = time::now();
  // The account's writes against its ban: announced before USER_BANNED, or refused.
  std::shared_lock writes(common::AccountWriteLock(actor.user_id));
  // Taken after the account lock, as in DeleteMessage and PinMessage. Reversing the order in one
  // of them could make two requests wait for each other. It is held until return, so the event is
  // sent under it.
  std::lock_guard lk(MessageLock(m->id));
  // The write itself checks the message is still there, live and in its channel: an
  // edit racing a delete (or a forum reply's soft deletion) changes nothing.
  auto up = d.exec("UPDATE messages SET content = ?, edited_at = ? WHERE id = ? AND deleted_at IS NULL "
                   "AND target_type = 'channel' AND target_id = ?",
                   content, db::time_text(now), m->id, m->target_id);
  if (!up) {
    // writerRefusal picks out the errors that have an answer of their own; the rest are logged and
    // reported as an internal error.
    if (auto w = writerRefusal(up.error())) return std::unexpected(std::move(*w));
    log::error(fmt::format("Failed to update message {}: {}", m->id, up.error().message));
    return refusal("INTERNAL_ERROR", "Failed to update message");
  }
  // No changed row is not a database error: the message went away after liveMessage read it.
  // Nothing was stored, so no event is sent.
  if (*up == 0) return refusal("NOT_FOUND", "Message not found");
  invalidate(ctx, m->target_id);
  EditOutcome out{content, LocalTimeText(now)};
  ctx.announce().ToChannel(m->target_id, "MSG_EDITED",
                           json::object{{"channel_id", req.channel_id},
                                        {"content", out.content},
                                        {"edited_at", out.edited_at},
                                        {"message_id", req.message_id}});
  return out;
}

// A message in a live forum thread is deleted softly through ForumDeleteSoft; another message is
// removed together with its attachment rows. True means a deletion was made and announced, false
// that the soft delete found nothing to do.
Outcome<bool> DeleteMessage(const Context& ctx, const Actor& actor, const DeleteRequest& req) {
  if (req.message_id == 0 || req.channel_id.empty())
    return refusal("VALIDATION_ERROR", "message_id and channel_id are required");
  if (!ctx.db) return refusal("INTERNAL_ERROR", "Failed to delete message");
  db::Db& d = *ctx.db;
  auto found = readMessage(d, req.message_id);  // a soft-deleted forum reply too
  if (!found) return std::unexpected(found.error());
  const db::Message& m = *found;
  if (m.target_type != "channel") return refusal("VALIDATION_ERROR", "message is not a channel message");
  if (m.target_id != req.channel_id) return refusal("VALIDATION_ERROR", "channel_id does not match message channel");
  if (auto no = requireSight(actor.user_id, m.target_id)) return std::unexpected(*no);
  auto moderator = perm::Has(actor.user_id, perm::kModerateMessages);
  // Two different tests: !moderator means the permission could not be read, !*moderator that the
  // user lacks it. A failed read refuses the request and is not taken for a plain member.
  if (!moderator) return refusal("INTERNAL_ERROR", "Failed to check permission");
  // A moderator skips both the authorship test and the channel's delete_enabled setting.
  if (!*moderator) {
    if (m.author_id != actor.user_id) return refusal("FORBIDDEN", "You can only delete your own messages");
    auto enabled = settingOrRefuse(d, m.target_id, "delete_enabled");
    if (!enabled) return std::unexpected(enabled.error());
    if (*enabled != "true") return refusal("FORBIDDEN", "Deleting is disabled in this channel");
  }
  // Only removing another user's message counts as moderation, so moderators deleting their own
  // leave no audit row.
  const bool audited = m.author_id != actor.user_id;

  ForumDeleteDecision forum = EnforceForumDeletePolicy(actor.user_id, m.target_id, m.id);
  if (forum.refusal) {
    const ForumPolicyError& fe = *forum.refusal;
    return std::unexpected(
        Refusal{fe.Code, fe.Message, fe.Details ? *fe.Details : json::object{{"reason", fe.Reason}}});
  }
  // The account's writes against its ban: announced before USER_BANNED, or refused.
  std::shared_lock writes(common::AccountWriteLock(actor.user_id));
  // The write and its event under the message's lock: an edit committed before the
  // deletion has its event queued before MSG_DELETED.
  std::lock_guard lk(MessageLock(m.id));
  if (forum.post) {
    std::function<Status(db::Tx&)> extra;
    // The opening message gets no audit step, because ForumDeleteSoft deletes nothing for it.
    if (audited && forum.post->message_id != m.id)
      extra = [&](db::Tx& tx) { return auditMessageModerationTx(tx, actor, "delete_message", m); };
    auto soft = ForumDeleteSoft(*forum.post, m.id, extra);
    if (!soft) {
      if (auto w = writerRefusal(soft.error())) return std::unexpected(std::move(*w));
      log::error(fmt::format("Failed to delete forum reply {}: {}", m.id, soft.error().message));
      return refusal("INTERNAL_ERROR", "Failed to delete forum reply");
    }
    // Returns before the cache is dropped and MSG_DELETED is sent, since the stored message did
    // not change.
    if (!*soft) return false;
  } else {
    std::vector<std::string> files;
    auto st = d.transaction([&](db::Tx& tx) -> Status {
      const int64_t ids[] = {m.id};
      auto names = db::delete_messages_with_attachments(tx, ids);
      if (!names) return std::unexpected(names.error());
      // The file names have to be carried out of the transaction, because the attachment rows are
      // gone once it commits.
      files = std::move(*names);
      if (audited) return auditMessageModerationTx(tx, actor, "delete_message", m);
      return {};
    });
    if (!st) {
      if (auto w = writerRefusal(st.error())) return std::unexpected(std::move(*w));
      log::error(fmt::format("Failed to delete message {}: {}", m.id, st.error().message));
      return refusal("INTERNAL_ERROR", "Failed to delete message");
    }
    // Only after the commit: a rolled-back delete keeps every file.
    utils::remove_upload_files(ctx.upload_dir, files);
  }
  invalidate(ctx, m.target_id);
  ctx.announce().ToChannel(m.target_id, "MSG_DELETED",
                           json::object{{"channel_id", req.channel_id}, {"message_id", req.message_id}});
  return true;
}

// The caller chooses the key for the conversation's id, so its place among the other members is
// not fixed. That is why the keys are sorted after insertion.
json::object PinPayload(std::string_view id_key, std::string_view id, int64_t message_id, const PinState& st) {
  json::object o;
  o.emplace(id_key, id);
  o.emplace("is_pinned", st.is_pinned);
  o.emplace("message_id", message_id);
  o.emplace("pinned_at", st.pinned_at ? json::value(*st.pinned_at) : json::value(nullptr));
  o.emplace("pinned_by", st.pinned_by);
  SortKeys(o);
  return o;
}

Outcome<PinState> PinMessage(const Context& ctx, const Actor& actor, const PinRequest& req) {
  if (req.channel_id.empty() || req.message_id == 0)
    return refusal("VALIDATION_ERROR", "channel_id and message_id are required");
  if (!ctx.db) return refusal("INTERNAL_ERROR", "Failed to update pin state");
  db::Db& d = *ctx.db;
  // Sight is checked on the channel the client named, before the message is read. The channel test
  // further down is what ties the message to it, so neither can be left out.
  if (auto no = requireSight(actor.user_id, req.channel_id, /*unknown_is_not_found=*/true)) return std::unexpected(*no);
  // The account's writes against its ban: announced before USER_BANNED, or refused.
  std::shared_lock writes(common::AccountWriteLock(actor.user_id));
  // Read, toggled and announced under the message's lock: a delete of the message comes
  // wholly before (the pin answers NOT_FOUND) or after the pin's event.
  std::lock_guard lk(MessageLock(req.message_id));
  // EditMessage reads before its lock and lets the UPDATE check again. Here the row itself is
  // passed to togglePin, so it must be read with the lock held.
  auto m = liveMessage(d, req.message_id);
  if (!m) return std::unexpected(m.error());
  if (m->target_type != "channel" || m->target_id != req.channel_id)
    return refusal("VALIDATION_ERROR", "Message does not belong to this channel");
  auto moderator = perm::Has(actor.user_id, perm::kModerateMessages);
  if (!moderator) return refusal("INTERNAL_ERROR", "Failed to check permission");
  auto enabled = settingOrRefuse(d, req.channel_id, "pin_enabled");
  if (!enabled) return std::unexpected(enabled.error());
  const bool open = *enabled == "true";
  // With pin_enabled at "true" whoever sees the channel may pin; with another value only a
  // moderator may.
  if (!open && !*moderator) return refusal("FORBIDDEN", "You don't have permission to pin messages");

  // togglePin supplies the action name and runs this callback with its transaction.
  auto st = togglePin(d, *m, actor.user_id, [&](db::Tx& tx, std::string_view action) -> Status {
    if (open) return {};  // only a moderator's override is audited
    return auditMessageModerationTx(tx, actor, action, *m);
  });
  if (!st) return std::unexpected(st.error());
  invalidate(ctx, req.channel_id);
  // The event and the caller both get the state read back from the database, not one worked out
  // here.
  auto state = reloadPin(d, m->id);
  if (!state) return std::unexpected(state.error());
  ctx.announce().ToChannel(req.channel_id, "MSG_PIN_UPDATE", PinPayload("channel_id", req.channel_id, m->id, *state));
  return *state;
}

}  // namespace qirova::chat
