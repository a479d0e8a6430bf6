// Reaction toggles. One statement adds (or leaves) the row and one removes it; the
// reading of the groups and the queueing of the event happen under a per-message
// lock, so the last update each subscriber receives shows what is stored.
#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>
#include <mutex>

#include "chat/forum_rules.h"
#include "chat/ops_common.h"
#include "chat/service.h"
#include "common/log.h"
#include "db/reactions.h"
#include "db/record.h"

namespace qirova::chat {
namespace json = boost::json;
namespace {

std::mutex& messageLock(int64_t message_id) {
  static std::array<std::mutex, 64> stripes;
  return stripes[static_cast<uint64_t>(message_id) % stripes.size()];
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
  std::lock_guard lk(messageLock(message_id));
  auto mine = d.scalar_int("SELECT COUNT(*) FROM message_reactions WHERE message_id = ? AND user_id = ? AND emoji = ?",
                           message_id, user_id, emoji);
  if (!mine) {
    log::error(fmt::format("Looking up reaction on message {} failed: {}", message_id, mine.error().message));
    return refusal("INTERNAL_ERROR", "Failed to look up reaction");
  }
  if (mine->value_or(0) > 0) {
    auto del = d.exec("DELETE FROM message_reactions WHERE message_id = ? AND user_id = ? AND emoji = ?", message_id,
                      user_id, emoji);
    if (!del) {
      log::error(fmt::format("Removing reaction on message {} failed: {}", message_id, del.error().message));
      return refusal("INTERNAL_ERROR", "Failed to remove reaction");
    }
    if (*del > 0) UpdateForumPostReactionCount(message_id, -1);
  } else {
    std::optional<std::pair<int64_t, int64_t>> kinds;  // different emoji, rows with this emoji
    auto st = d.query("SELECT COUNT(DISTINCT emoji), COALESCE(SUM(emoji = ?), 0) FROM message_reactions "
                      "WHERE message_id = ?",
                      [&](const db::Row& r) { kinds.emplace(r.i64(0), r.i64(1)); }, emoji, message_id);
    if (!st || !kinds) {
      log::error(fmt::format("Counting reactions on message {} failed: {}", message_id,
                             st ? std::string("no row") : st.error().message));
      return refusal("INTERNAL_ERROR", "Failed to look up reaction");
    }
    if (kinds->second == 0 && kinds->first >= int64_t(kMaxReactionKinds))
      return std::unexpected(Refusal{"VALIDATION_ERROR", "too many different reactions on this message",
                                     json::object{{"max_reactions", int64_t(kMaxReactionKinds)}}});
    // A row another session of the same user added meanwhile counts as already there.
    auto add = d.exec("INSERT INTO message_reactions (message_id, user_id, emoji, created_at) VALUES (?, ?, ?, ?) "
                      "ON CONFLICT DO NOTHING",
                      message_id, user_id, emoji, db::time_text(time::now()));
    if (!add) {
      log::error(fmt::format("Adding reaction on message {} failed: {}", message_id, add.error().message));
      return refusal("INTERNAL_ERROR", "Failed to add reaction");
    }
    if (*add > 0) UpdateForumPostReactionCount(message_id, 1);
  }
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
