#pragma once
// One-to-one calls in direct-message conversations, without transport: who the other
// party of a call is, the call's history row, the system messages ("[call:started]",
// ...) and the bitrate offered. The live registry of ringing and answered calls is
// the gateway's (it needs the sessions and the ring timer).
#include <cstdint>
#include <string>
#include <string_view>

#include "chat/service.h"
#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::calls {

// The other user of the conversation for a call `caller_id` starts: NOT_FOUND "DM
// conversation not found", FORBIDDEN "Access denied" for an outsider.
chat::Outcome<std::string> Callee(db::Db& db, std::string_view dm_id, std::string_view caller_id);

// Whether the conversation exists, and whether the user is one of its two users.
Result<bool> ConversationExists(db::Db& db, std::string_view dm_id);
Result<bool> IsParticipant(db::Db& db, std::string_view dm_id, std::string_view user_id);

// The history row of a ringing call, stored only while the conversation exists (checked
// in the insert itself): false when it is gone. Failures are logged and returned.
Result<bool> RecordRinging(db::Db& db, const std::string& history_id, const std::string& dm_id, const std::string& caller_id,
                   const std::string& callee_id);
// Sets the status and the start or end time to now (failures are logged).
enum class Stamp { Started, Ended };
void SetStatus(db::Db& db, const std::string& history_id, std::string_view status, Stamp stamp);
// Ends the history of a call that was answered (by the registry or by its stored
// status) as "completed", otherwise as "cancelled"; answers the system message that
// tells it: "[call:ended:M:SS]" or "[call:cancelled]".
std::string CloseHistory(db::Db& db, const std::string& history_id, bool answered);

// Stores one call system message in the conversation while it exists and sends
// DM_MSG_NEW to the sessions subscribed to it; nothing is sent when nothing was stored.
void PostSystemMessage(db::Db& db, const std::string& dm_id, const std::string& text);

// The setting "dm_call_bitrate" in kbit/s: 128 when unset, unreadable or outside 8..320.
int64_t Bitrate(db::Db& db);

}  // namespace qirova::calls
