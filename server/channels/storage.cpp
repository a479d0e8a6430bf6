/*
 * Gathers one channel's message count from the database and its file figures from the uploads
 * folder into a StorageFigures. The order of the steps decides the answer: an unknown channel
 * gives 404 before access is looked at, and an actor without access gets 403 before anything is
 * counted. Nothing is written and no transaction is opened here, so a send running alongside may
 * show in one figure and not in the other.
 */
#include "channels/storage.h"

#include <boost/json.hpp>

#include "channels/service_log.h"
#include "chat/channel_file_space.h"
#include "db/message_delete.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "perm/access.h"

namespace qirova::channels {

using admin::refuse;

admin::Outcome<StorageFigures> ChannelStorage(db::Db& db, const admin::Actor& actor, std::string_view channel_id,
                                              const std::string& upload_dir) {
  const std::string id(channel_id);
  auto channel = db::select_one<db::Channel>(db, "WHERE id = ?", id);
  if (!channel || !*channel) return std::unexpected(refuse(404, "NOT_FOUND", "Channel not found"));

  auto can = perm::CanSeeChannel(actor.user_id, id);
  if (!can) {
    logError(actor.request_id, "[channels] storage access check failed", log::Attr{"channel_id", id},
             log::Attr{"error", can.error().message});
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to check channel access"));
  }
  // Reached only when the check itself worked: a check that failed has already answered 500, so
  // 403 means a real no.
  if (!*can) return std::unexpected(refuse(403, "FORBIDDEN", "No access to this channel"));

  // Every message with this target, deleted ones included; a failed count shows 0.
  auto count = db.scalar_int("SELECT COUNT(*) FROM messages WHERE target_type = 'channel' AND target_id = ?", id);

  auto names = db::attachment_file_paths_for_target(db, "channel", id);
  if (!names) {
    logError(actor.request_id, "[channels] storage attachment read failed", log::Attr{"channel_id", id},
             log::Attr{"error", names.error().message});
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read channel attachments"));
  }
  // Derivatives on disk count as files too: one image with its thumbnail and preview adds 3 to
  // file_count.
  chat::UploadUsage usage = chat::measureUploadTargets(upload_dir, *names);
  return StorageFigures{.channel_id = id,
                        .channel_type = (*channel)->type,
                        .message_count = count && *count ? **count : 0,
                        .file_count = usage.file_count,
                        .total_bytes = usage.total_bytes};
}

}  // namespace qirova::channels
