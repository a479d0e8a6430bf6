/*
 * Shared steps of message operations: loading a message, checking channel sight, reading settings,
 * filtering content and toggling a pin. Each turns an outcome of the store or the access check
 * into a refusal with a code and a text for the client, while causes written to the log stay out
 * of the generic internal errors. State flows through the arguments: the content check rewrites
 * the caller's text and fills his sticker list, and a pin toggle acts on a message read
 * beforehand. The only state kept here between calls is the pair of repeat logs for refused
 * stores.
 */
#include "chat/ops_common.h"

#include <fmt/format.h>

#include "chat/message_payload.h"
#include "common/log.h"
#include "common/repeat_log.h"
#include "db/uploads.h"
#include "worker/db_worker.h"
#include "db/changed.h"
#include "db/record.h"
#include "packs/sticker_checks.h"
#include "telemetry/stats_buffer.h"
#include "utils/banned_words.h"
#include "utils/refused_write.h"
#include "perm/access.h"
#include "perm/perm.h"
#include "perm/visibility_model.h"

namespace qirova::chat {

namespace {
namespace json = boost::json;

// The first of a spell reads as a single refusal always did: its text names user, place and error.
log::RepeatLog::Write storeRefusalWrite(log::Level level) {
  log::RepeatLog::Shape shape{
      .count = "count", .key = "user", .keys = "accounts", .kinds = "kinds", .key_count = "distinct_accounts", .level = level};
  // Captures the shape by value, because the returned writer is kept in a static log and outlives
  // this call.
  return [shape](const log::RepeatSummary& s) {
    auto o = log::RepeatLog::fields(shape, s);
    std::string msg = "Failed to insert messages";
    // The first entry's own text becomes the log message; later summaries keep the general one.
    // The text is copied before the erase, since the pointer leads into the object, and erased so
    // that it does not appear twice.
    if (auto* text = o.if_contains("text"); s.first && text && text->is_string()) {
      msg = text->as_string();
      o.erase("text");
    }
    log::record(shape.level, msg, o);
  };
}

// What the refusal is: the client's own doing (or a race it lost), or a fault of the server.
std::string_view storeRefusalKind(const Error& err, bool& clients) {
  // Assumed to be the client's until none of the known causes matches.
  clients = true;
  if (worker::is_client_msg_id_conflict(err)) return "client_msg_id used elsewhere";
  if (db::is_attachment_not_claimable(err)) return "attachment not claimable";
  if (worker::is_target_channel_gone(err)) return "channel gone";
  clients = false;
  // This view can point into the error itself, so it must not be used after the error is gone.
  return err.code.empty() ? std::string_view("error") : std::string_view(err.code);
}
}  // namespace

void LogStoreRefusal(std::string_view what, std::string_view user_id, std::string_view place, const Error& err) {
  // Static, so repeats are gathered across all calls in the process. Client refusals and server
  // faults have separate logs, which lets each keep its own level and its own spell of repeats.
  static log::RepeatLog clients_log(storeRefusalWrite(log::Level::Info));
  static log::RepeatLog faults_log(storeRefusalWrite(log::Level::Error));
  bool clients = false;
  // Must run before the log is chosen, because it also sets `clients`.
  const std::string_view kind = storeRefusalKind(err, clients);
  (clients ? clients_log : faults_log).add({.key = user_id, .kind = kind, .detail = [&] {
    // Without a place the sentence leaves the user out, but the user field still carries him.
    const std::string text = place.empty() ? fmt::format("{}: {}", what, err.message)
                                           : fmt::format("{} for user {}, {}: {}", what, user_id, place, err.message);
    return json::object{{"text", text}, {"user", user_id}, {"error", err.message}};
  }});
}

std::unexpected<Refusal> refusal(std::string_view code, std::string_view message) {
  return std::unexpected(Refusal{std::string(code), std::string(message), std::nullopt});
}

std::optional<Refusal> writerRefusal(const Error& e) {
  const auto w = utils::writer_refusal(e);
  // Empty means the error is not one of the writer's refusals, and the caller goes on to its own
  // handling.
  if (!w) return std::nullopt;
  return Refusal{std::string(w->code), std::string(w->message), std::nullopt};
}

// Soft-deleted messages are returned too; callers that must not see them use liveMessage.
Outcome<db::Message> readMessage(db::Querier& q, int64_t id) {
  auto m = db::select_one<db::Message>(q, "WHERE id = ?", id);
  if (!m) {
    log::error(fmt::format("Reading message {} failed: {}", id, m.error().message));
    return refusal("INTERNAL_ERROR", "Failed to read message");
  }
  if (!*m) return refusal("NOT_FOUND", "Message not found");
  return std::move(**m);
}

Outcome<db::Message> liveMessage(db::Querier& q, int64_t id) {
  auto m = readMessage(q, id);
  // Gives the same answer as for a missing row, so the client cannot tell a deleted message from
  // one that never existed. Errors from the read pass through unchanged.
  if (m && m->deleted_at) return refusal("NOT_FOUND", "Message not found");
  return m;
}

std::optional<Refusal> requireSight(std::string_view user_id, std::string_view channel_id, bool unknown_is_not_found) {
  auto can = perm::CanSeeChannel(user_id, channel_id);
  if (!can) {
    // The flag decides what an unknown channel means: for a caller that was given a channel id it
    // is the channel that is missing, and the refusal names it.
    if (unknown_is_not_found && can.error().code == perm::kNotFoundCode)
      return Refusal{"NOT_FOUND", "Channel not found", boost::json::object{{"channel_id", channel_id}}};
    // The message's channel was deleted since the message was read, and the message with it.
    if (can.error().code == perm::kNotFoundCode) return Refusal{"NOT_FOUND", "Message not found", std::nullopt};
    log::error(fmt::format("ACL check failed for user {}, channel {}: {}", user_id, channel_id, can.error().message));
    return Refusal{"INTERNAL_ERROR", "Failed to check channel access", std::nullopt};
  }
  // Reached only when the check itself worked; a failed check has already refused, so an error
  // never grants access.
  if (!*can) return Refusal{"FORBIDDEN", "not a member of this channel", std::nullopt};
  return std::nullopt;
}

Outcome<std::string> settingOrRefuse(db::Db& d, std::string_view channel_id, std::string_view key) {
  auto v = ChannelSettingChecked(d, channel_id, key);
  if (!v) {
    log::error(fmt::format("Reading {} for channel {} failed: {}", key, channel_id, v.error().message));
    return refusal("INTERNAL_ERROR", "Failed to read channel settings");
  }
  return std::move(*v);
}

bool BlockedByBannedWords(db::Db& d, std::string_view user_id, std::string_view target_type,
                          std::string_view target_id, std::string& content) {
  utils::BannedWordCheck bw = utils::CheckBannedWords(d, content);
  if (!bw.matched) return false;
  // Any action other than "block" counts as a replacement.
  const bool block = bw.action == "block";
  // Logged before the replacement below, so the entry holds the text as the user wrote it.
  utils::WriteBannedWordLog(d, user_id, target_type, target_id, content, bw.words, block ? "block" : "replace");
  if (!block) content = std::move(bw.text);
  return block;
}

std::optional<ContentRefusal> CheckMessageContent(db::Db& d, std::string_view user_id, std::string_view target_type,
                                                  std::string_view target_id, std::string& content,
                                                  std::vector<std::string>& sticker_ids) {
  // Runs before the sticker ids are extracted, so they come from the text after any replacement,
  // which is the text the caller goes on with. On this refusal the caller's sticker list is left
  // as it was.
  if (BlockedByBannedWords(d, user_id, target_type, target_id, content))
    return ContentRefusal{"BANNED_WORD", "Message contains banned content", {}};
  sticker_ids = packs::ExtractStickerIDs(content);
  if (sticker_ids.empty()) return std::nullopt;
  packs::StickerAccess access = packs::CanUserAccessStickers(d, user_id, sticker_ids);
  if (access.allowed) return std::nullopt;
  return ContentRefusal{"STICKER_NOT_ACCESSIBLE", "Sticker is not accessible to you", {{"sticker_id", access.refused_id}}};
}

void RecordStickerSends(const Context& ctx, const std::string& user_id, const std::vector<std::string>& sticker_ids) {
  if (sticker_ids.empty()) return;
  // The task takes copies of its values, since it may run after the caller's strings are gone.
  ctx.background([db = ctx.db, user_id, sticker_ids] { packs::RecordStickerUsage(*db, user_id, sticker_ids); });
  // The statistics buffer can be absent, in which case only the usage record is made.
  if (auto* stats = telemetry::GetStatsBuffer()) stats->RecordStickerSends(int64_t(sticker_ids.size()));
}

Outcome<void> togglePin(db::Db& d, const db::Message& m, std::string_view user_id, const PinStep& also) {
  // The direction comes from the message as the caller read it, not from the row now. Two requests
  // that both read an unpinned message therefore both pin it, and the second does not undo the
  // first.
  const bool unpin = m.is_pinned == 1;
  const std::string_view action = unpin ? "unpin_message" : "pin_message";
  auto st = d.transaction([&](db::Tx& tx) -> Status {
    // Only a live message: one deleted since it was read takes no pin.
    Result<int64_t> up = unpin ? tx.exec("UPDATE messages SET is_pinned = 0, pinned_by = '', pinned_at = NULL "
                                         "WHERE id = ? AND deleted_at IS NULL",
                                         m.id)
                               : tx.exec("UPDATE messages SET is_pinned = 1, pinned_by = ?, pinned_at = ? "
                                         "WHERE id = ? AND deleted_at IS NULL",
                                         user_id, db::time_text(time::now()), m.id);
    // An update that matched no row becomes an error here, which is how a message deleted in the
    // meantime is noticed and answered as not found below.
    if (auto changed = db::require_changed(up, "message"); !changed) return changed;
    // The caller's extra step runs inside the same transaction, after the update, so its failure
    // fails the pin change as well.
    if (also) return also(tx, action);
    return {};
  });
  if (!st && db::is_row_gone(st.error())) return refusal("NOT_FOUND", "Message not found");
  // Tried before the general case, so a writer refusal keeps its own code and text and is not
  // logged as a failed update.
  if (!st)
    if (auto w = writerRefusal(st.error())) return std::unexpected(std::move(*w));
  if (!st) {
    log::error(fmt::format("Failed to update pin state of message {}: {}", m.id, st.error().message));
    return refusal("INTERNAL_ERROR", "Failed to update pin state");
  }
  return {};
}

Outcome<PinState> reloadPin(db::Querier& q, int64_t id) {
  auto m = db::select_one<db::Message>(q, "WHERE id = ?", id);
  if (!m) return refusal("INTERNAL_ERROR", "Failed to reload pin state");
  // Deleted with its channel or conversation since the pin (which holds the message's
  // own lock, so not by a delete of the message itself).
  if (!*m || (*m)->deleted_at) return refusal("NOT_FOUND", "Message not found");
  PinState st;
  st.is_pinned = (*m)->is_pinned;
  st.pinned_by = (*m)->pinned_by;
  // Set only when the row has a pin time, so an unpinned message leaves the field at its default.
  if ((*m)->pinned_at) st.pinned_at = LocalTimeText(*(*m)->pinned_at);
  return st;
}

}  // namespace qirova::chat
