// Read markers of channels and conversations, and the conversation participant check.
#include <fmt/format.h>

#include <boost/json.hpp>

#include "chat/ops_common.h"
#include "chat/service.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "db/channel_reads.h"
#include "perm/access.h"
#include "perm/perm.h"
#include "worker/db_worker.h"

namespace qirova::chat {
namespace json = boost::json;

// Three results stay distinct for the caller: no such conversation is a not-found error, an
// existing one without this user is false, and a failed query passes its own error on.
Result<bool> CanAccessDM(db::Querier& q, std::string_view user_id, std::string_view dm_id) {
  std::optional<bool> participant;
  // Placeholders bind in order, so user_id is passed twice, once for each side of the
  // conversation, before dm_id.
  auto st = q.query("SELECT user1_id = ? OR user2_id = ? FROM dm_conversations WHERE id = ? LIMIT 1",
                    [&](const db::Row& r) { participant = r.i64(0) != 0; }, user_id, user_id, dm_id);
  if (!st) return std::unexpected(st.error());
  // The row callback never ran, so the id names no conversation. A plain bool could not tell this
  // from a non-participant.
  if (!participant) return std::unexpected(perm::not_found("DM conversation"));
  return *participant;
}

// Echoes the ids of the request; nothing is read back from the store.
json::object ReadStatePayload(const MarkReadRequest& req) {
  return json::object{{"channel_id", req.channel_id}, {"last_read_message_id", req.last_read_message_id}};
}

namespace {

// Sight of the channel, or else participation in the conversation of that id.
// `channel_failed` is the text of a failed channel check.
Outcome<void> readAccess(const Context& ctx, std::string_view user, const std::string& id, const char* channel_failed,
                         std::optional<json::object> where) {
  // The request does not say which kind of id it holds, so the channel check goes first and only
  // its not-found code leads on to the conversation check. A channel that exists but is hidden
  // from the user yields false, skips this block and ends as FORBIDDEN below.
  auto can = perm::CanSeeChannel(user, id);
  if (!can) {
    if (can.error().code != perm::kNotFoundCode) {
      log::error(fmt::format("Error checking channel access: {}", can.error().message));
      return refusal("INTERNAL_ERROR", channel_failed);
    }
    // Not a channel: the id may name a conversation.
    if (!ctx.db) return refusal("INTERNAL_ERROR", "failed to verify access");
    // Reusing `can` lets the final check serve both kinds of id.
    can = CanAccessDM(*ctx.db, user, id);
    if (!can) {
      if (can.error().code == perm::kNotFoundCode)
        return std::unexpected(Refusal{"NOT_FOUND", "channel or DM not found", where});
      log::error(fmt::format("Error checking DM access: {}", can.error().message));
      return refusal("INTERNAL_ERROR", "failed to verify access");
    }
  }
  if (!*can) return std::unexpected(Refusal{"FORBIDDEN", "access denied", where});
  return {};
}

}  // namespace

// The steps run as access check, write, `stored`, then the sync event. Every refusal returns
// before `stored`, so that callback and the event follow only a successful write.
Outcome<void> MarkRead(const Context& ctx, const Actor& actor, const MarkReadRequest& req,
                       const std::function<void()>& stored) {
  // Message id 1 is the lowest accepted; 0 and negative ids are refused before any lookup.
  if (req.channel_id.empty() || req.last_read_message_id <= 0)
    return refusal("VALIDATION_ERROR", "channel_id and last_read_message_id are required");
  if (auto ok = readAccess(ctx, actor.user_id, req.channel_id, "failed to verify channel access",
                           json::object{{"channel_id", req.channel_id}});
      !ok)
    return ok;
  if (!ctx.writer) return refusal("INTERNAL_ERROR", "failed to update read status");
  // The access check above can be outdated by the time of the write, so a target or reader that
  // has gone gets its own answer here. Only errors that none of the branches recognise are logged
  // as failures.
  if (auto st = ctx.writer->UpsertChannelRead(req.channel_id, actor.user_id, req.last_read_message_id, true); !st) {
    if (st.error().code == db::kReadTargetGoneCode)  // deleted since the check
      return std::unexpected(Refusal{"NOT_FOUND", "channel or DM not found", json::object{{"channel_id", req.channel_id}}});
    if (st.error().code == db::kReadReaderGoneCode) return refusal("UNAUTHORIZED", "Invalid or expired token");
    if (auto w = writerRefusal(st.error())) return std::unexpected(std::move(*w));
    log::error(fmt::format("Error upserting channel read: {}", st.error().message));
    return refusal("INTERNAL_ERROR", "failed to update read status");
  }
  // An empty std::function would throw when called, so callers may pass none.
  if (stored) stored();
  // The acting session is passed as the one to skip, so the user's other sessions learn the new
  // marker.
  ctx.announce().ToUser(actor.user_id, actor.session_id, "READ_STATE_SYNC", ReadStatePayload(req));
  return {};
}

// Unlike MarkRead, this writes through ctx.db directly, runs no callback, sends no event, and its
// access refusals carry no details.
Outcome<void> MarkReadQuietly(const Context& ctx, const Actor& actor, const MarkReadRequest& req) {
  if (req.channel_id.empty() || req.last_read_message_id <= 0)
    return refusal("VALIDATION_ERROR", "channel_id and last_read_message_id are required");
  if (auto ok = readAccess(ctx, actor.user_id, req.channel_id, "failed to verify access", std::nullopt); !ok) return ok;
  if (auto st = db::upsert_live_channel_read(*ctx.db, req.channel_id, actor.user_id, req.last_read_message_id); !st) {
    if (st.error().code == db::kReadTargetGoneCode) return refusal("NOT_FOUND", "channel or DM not found");
    if (st.error().code == db::kReadReaderGoneCode) return refusal("UNAUTHORIZED", "Invalid or expired token");
    if (auto w = writerRefusal(st.error())) return std::unexpected(std::move(*w));
    log::error(fmt::format("Error upserting channel read: {}", st.error().message));
    return refusal("INTERNAL_ERROR", "failed to update read state");
  }
  return {};
}

// A user without markers gets an empty array, not an error. The query sets no order, so callers
// cannot rely on one.
Result<json::array> ListReadMarkers(db::Querier& q, std::string_view user_id) {
  json::array out;
  auto st = q.query("SELECT channel_id, user_id, last_read_message_id, updated_at FROM channel_reads WHERE user_id = ?",
                    [&](const db::Row& r) {
                      // A stored time that does not parse is passed on as its raw text, so one odd
                      // row does not fail the whole list.
                      auto t = time::parse_rfc3339(r.text(3));
                      out.push_back(json::object{{"channel_id", r.text(0)},
                                                 {"user_id", r.text(1)},
                                                 {"last_read_message_id", r.i64(2)},
                                                 {"updated_at", t ? time::format_rfc3339_nano(*t) : r.text(3)}});
                    },
                    user_id);
  // Rows gathered before a failure are dropped; the caller never sees a partial list.
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace qirova::chat
