// Read markers of channels and conversations, and the conversation participant check.
#include <fmt/format.h>

#include <boost/json.hpp>

#include "chat/ops_common.h"
#include "chat/service.h"
#include "common/log.h"
#include "perm/access.h"
#include "perm/perm.h"
#include "worker/db_worker.h"

namespace qirova::chat {
namespace json = boost::json;

Result<bool> CanAccessDM(db::Querier& q, std::string_view user_id, std::string_view dm_id) {
  std::optional<bool> participant;
  auto st = q.query("SELECT user1_id = ? OR user2_id = ? FROM dm_conversations WHERE id = ? LIMIT 1",
                    [&](const db::Row& r) { participant = r.i64(0) != 0; }, user_id, user_id, dm_id);
  if (!st) return std::unexpected(st.error());
  if (!participant) return std::unexpected(perm::not_found("DM conversation"));
  return *participant;
}

json::object ReadStatePayload(const MarkReadRequest& req) {
  return json::object{{"channel_id", req.channel_id}, {"last_read_message_id", req.last_read_message_id}};
}

Outcome<void> MarkRead(const Context& ctx, const Actor& actor, const MarkReadRequest& req,
                       const std::function<void()>& stored) {
  if (req.channel_id.empty() || req.last_read_message_id <= 0)
    return refusal("VALIDATION_ERROR", "channel_id and last_read_message_id are required");
  const json::object where{{"channel_id", req.channel_id}};
  auto can = perm::CanSeeChannel(actor.user_id, req.channel_id);
  if (!can) {
    if (can.error().code != perm::kNotFoundCode) {
      log::error(fmt::format("Error checking channel access: {}", can.error().message));
      return refusal("INTERNAL_ERROR", "failed to verify channel access");
    }
    // Not a channel: the id may name a conversation.
    if (!ctx.db) return refusal("INTERNAL_ERROR", "failed to verify access");
    can = CanAccessDM(*ctx.db, actor.user_id, req.channel_id);
    if (!can) {
      if (can.error().code == perm::kNotFoundCode)
        return std::unexpected(Refusal{"NOT_FOUND", "channel or DM not found", where});
      log::error(fmt::format("Error checking DM access: {}", can.error().message));
      return refusal("INTERNAL_ERROR", "failed to verify access");
    }
  }
  if (!*can) return std::unexpected(Refusal{"FORBIDDEN", "access denied", where});
  if (!ctx.writer) return refusal("INTERNAL_ERROR", "failed to update read status");
  if (auto st = ctx.writer->UpsertChannelRead(req.channel_id, actor.user_id, req.last_read_message_id); !st) {
    log::error(fmt::format("Error upserting channel read: {}", st.error().message));
    return refusal("INTERNAL_ERROR", "failed to update read status");
  }
  if (stored) stored();
  ctx.announce().ToUser(actor.user_id, actor.session_id, "READ_STATE_SYNC", ReadStatePayload(req));
  return {};
}

}  // namespace qirova::chat
