#pragma once
// Steps the message operations share: refusals, reading the message, the sight
// check, gate settings and the pin toggle.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/service.h"
#include "db/schema_channels.h"
#include "common/lock_order.h"

namespace qirova::chat {

std::unexpected<Refusal> refusal(std::string_view code, std::string_view message);
// A write the store refused because its account was removed or banned meanwhile
// (utils/refused_write.h): UNAUTHORIZED or BANNED, as the sign-in gate now answers it,
// and not logged; none for any other error.
std::optional<Refusal> writerRefusal(const Error& e);

// The message by id: a missing row is NOT_FOUND "Message not found", any other
// read error INTERNAL_ERROR "Failed to read message".
Outcome<db::Message> readMessage(db::Querier& q, int64_t id);
// The same, and a message with a deletion time counts as missing.
Outcome<db::Message> liveMessage(db::Querier& q, int64_t id);

// The store refused a message (the writer's insert failed), on the throttled record at the
// level of what it is: a client's own mistake (its client message id used elsewhere, an upload
// not its own) and a channel deleted meanwhile are INFO, anything else (a full disk) an ERROR.
// The first of a spell is written in full ("Failed to insert message for user …, channel …:
// …", or `what` for others), the rest counted by account and kind; no client makes one record
// per request of either. `place`: "channel <id>" or empty.
void LogStoreRefusal(std::string_view what, std::string_view user_id, std::string_view place, const Error& err);

// Sight of the channel: none on success; else FORBIDDEN "not a member of this
// channel", or INTERNAL_ERROR "Failed to check channel access" (logged). A missing
// channel is NOT_FOUND: "Channel not found" {channel_id} with unknown_is_not_found, else
// "Message not found" (the channel of a message read before went, and the message with it).
std::optional<Refusal> requireSight(std::string_view user_id, std::string_view channel_id,
                                    bool unknown_is_not_found = false);

// A gate setting read with errors reported: INTERNAL_ERROR "Failed to read channel settings".
Outcome<std::string> settingOrRefuse(db::Db& d, std::string_view channel_id, std::string_view key);

// Flips the message's pin in one transaction with `also` (given "pin_message" or
// "unpin_message"; its error undoes the flip): INTERNAL_ERROR "Failed to update pin state".
using PinStep = std::function<Status(db::Tx&, std::string_view action)>;
Outcome<void> togglePin(db::Db& d, const db::Message& m, std::string_view user_id, const PinStep& also);
// The stored pin state: NOT_FOUND when the message is gone, INTERNAL_ERROR "Failed to
// reload pin state" on a failed read.
Outcome<PinState> reloadPin(db::Querier& q, int64_t id);

// Banned words on a text about to be stored: a "block" match is logged and
// answers true (the caller refuses with BANNED_WORD); any other match is logged as
// "replace" and `content` becomes the cleaned text.
bool BlockedByBannedWords(db::Db& d, std::string_view user_id, std::string_view target_type,
                          std::string_view target_id, std::string& content);

// What a message's text may not carry, checked before it is stored: a blocked banned
// word (a "replace" match cleans `content`), or a sticker the sender may not use.
// `sticker_ids` receives the text's stickers for the usage count.
struct ContentRefusal {
  std::string code, message;
  boost::json::object details;
};
std::optional<ContentRefusal> CheckMessageContent(db::Db& d, std::string_view user_id, std::string_view target_type,
                                                  std::string_view target_id, std::string& content,
                                                  std::vector<std::string>& sticker_ids);
// Counts the stickers of a newly stored message, off the answer's path.
void RecordStickerSends(const Context& ctx, const std::string& user_id, const std::vector<std::string>& sticker_ids);

// The lock of one message (striped). A write that changes or removes the message's
// rows and the queueing of its event both happen under it, so every session gets the
// events of one message in the order their writes committed (an edit never after
// the deletion). Never held while taking another message's lock.
common::RankedMutex& MessageLock(int64_t message_id);

// At most 16 code points.
bool EmojiFits(std::string_view emoji);

// Adds the user's reaction with the emoji, or removes it when present, then reads
// the message's groups and runs `announce` with them, all under the message's lock.
// A 21st different emoji is refused (VALIDATION_ERROR, details max_reactions). The
// write's own transaction checks the message is still there and not deleted: when it
// is gone nothing is written or announced (NOT_FOUND "Message not found").
Outcome<std::vector<db::ReactionGroup>> ToggleReaction(
    db::Db& d, int64_t message_id, std::string_view user_id, std::string_view emoji,
    const std::function<void(const std::vector<db::ReactionGroup>&)>& announce);

}  // namespace qirova::chat
