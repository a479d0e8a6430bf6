// Reaction toggles. One statement adds (or leaves) the row and one removes it; the
// reading of the groups and the queueing of the event happen under a per-message
// lock, so the last update each subscriber receives shows what is stored.
#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>
#include <mutex>

#include "chat/forum_rules.h"
#include "db/relations.h"
#include "chat/ops_common.h"
#include "chat/service.h"
#include "common/log.h"
#include "common/row_lock.h"
#include "db/reactions.h"
#include "db/record.h"

namespace qirova::chat {
namespace json = boost::json;

common::RankedMutex& MessageLock(int64_t message_id) { return common::RowLock(common::RowKind::Message, message_id); }

namespace {

// The toggle's writes in one transaction that first checks the message is still
// there: a reaction racing the message's (or its channel's) deletion leaves no row.
// `delta` is the change of the user's rows; NOT_FOUND when the message is gone.
Outcome<int> toggleRows(db::Db& d, int64_t message_id, std::string_view user_id, std::string_view emoji) {
  std::optional<Refusal> refused;
  int delta = 0;
  std::string_view failed = "Failed to look up reaction";  // the answer to a failing step
  auto st = d.transaction([&](db::Tx& tx) -> Status {
    auto live = tx.scalar_int("SELECT COUNT(*) FROM messages WHERE id = ? AND deleted_at IS NULL", message_id);
    if (!live) return std::unexpected(live.error());
    if (live->value_or(0) == 0) {
      refused = Refusal{"NOT_FOUND", "Message not found", std::nullopt};
      return {};
    }
    auto mine = tx.scalar_int(
        "SELECT COUNT(*) FROM message_reactions WHERE message_id = ? AND user_id = ? AND emoji = ?", message_id,
        user_id, emoji);
    if (!mine) return std::unexpected(mine.error());
    if (mine->value_or(0) > 0) {
      failed = "Failed to remove reaction";
      auto del = tx.exec("DELETE FROM message_reactions WHERE message_id = ? AND user_id = ? AND emoji = ?",
                         message_id, user_id, emoji);
      if (!del) return std::unexpected(del.error());
      delta = -int(*del > 0);
      return {};
    }
    std::optional<std::pair<int64_t, int64_t>> kinds;  // different emoji, rows with this emoji
    auto q = tx.query("SELECT COUNT(DISTINCT emoji), COALESCE(SUM(emoji = ?), 0) FROM message_reactions "
                      "WHERE message_id = ?",
                      [&](const db::Row& r) { kinds.emplace(r.i64(0), r.i64(1)); }, emoji, message_id);
    if (!q) return q;
    if (!kinds) return fail("no row");
    if (kinds->second == 0 && kinds->first >= int64_t(kMaxReactionKinds)) {
      refused = Refusal{"VALIDATION_ERROR", "too many different reactions on this message",
                        json::object{{"max_reactions", int64_t(kMaxReactionKinds)}}};
      return {};
    }
    // A row another session of the same user added meanwhile counts as already there.
    failed = "Failed to add reaction";
    auto add = tx.exec("INSERT INTO message_reactions (message_id, user_id, emoji, created_at) VALUES (?, ?, ?, ?) "
                       "ON CONFLICT DO NOTHING",
                       message_id, user_id, emoji, db::time_text(time::now()));
    if (!add) return std::unexpected(add.error());
    delta = int(*add > 0);
    return {};
  });
  if (!st) {
    if (auto w = writerRefusal(st.error())) return std::unexpected(std::move(*w));
    if (db::is_named_row_gone(st.error())) return refusal("NOT_FOUND", "Message not found");
    log::error(fmt::format("Toggling reaction on message {} failed: {}", message_id, st.error().message));
    return refusal("INTERNAL_ERROR", failed);
  }
  if (refused) return std::unexpected(std::move(*refused));
  return delta;
}

}  // namespace

bool EmojiFits(std::string_view emoji) {
  size_t n = 0;
  for (unsigned char c : emoji) n += (c & 0xC0) != 0x80;
  return n <= kMaxEmojiCodePoints;
}

Outcome<std::vector<db::ReactionGroup>> ToggleReaction(
    db::Db& d, int64_t message_id, std::string_view user_id, std::string_view emoji,
    const std::function<void(const std::vector<db::ReactionGroup>&)>& announce) {
  // The reacting account's writes against its ban: announced before USER_BANNED or refused.
  std::shared_lock writes(common::AccountWriteLock(user_id));
  std::lock_guard lk(MessageLock(message_id));
  auto delta = toggleRows(d, message_id, user_id, emoji);
  if (!delta) return std::unexpected(delta.error());
  if (*delta != 0) UpdateForumPostReactionCount(message_id, *delta);
  auto groups = db::get_reactions_for_message(d, message_id);
  if (announce) announce(groups);
  return groups;
}

Outcome<std::vector<db::ReactionGroup>> React(const Context& ctx, const Actor& actor, const ReactRequest& req) {
  if (req.channel_id.empty() || req.message_id == 0 || req.emoji.empty())
    return refusal("VALIDATION_ERROR", "channel_id, message_id, and emoji are required");
  if (!EmojiFits(req.emoji)) return refusal("VALIDATION_ERROR", "emoji too long");
  if (!ctx.db) return refusal("INTERNAL_ERROR", "Failed to add reaction");
  auto m = liveMessage(*ctx.db, req.message_id);
  if (!m) return std::unexpected(m.error());
  if (m->target_type != "channel" || m->target_id != req.channel_id)
    return refusal("VALIDATION_ERROR", "Message does not belong to this channel");
  if (auto no = requireSight(actor.user_id, m->target_id)) return std::unexpected(*no);
  return ToggleReaction(*ctx.db, m->id, actor.user_id, req.emoji, [&](const std::vector<db::ReactionGroup>& groups) {
    ctx.announce().ToChannel(req.channel_id, "MSG_REACT_UPDATE",
                             json::object{{"channel_id", req.channel_id},
                                          {"message_id", req.message_id},
                                          {"reactions", db::to_json(groups)}});
  });
}

}  // namespace qirova::chat
