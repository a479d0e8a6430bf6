#pragma once
// Voice rooms follow access: eviction of a user who lost sight of a room, the room's state
// for a user who gained it, and the checks the access sweep runs.
#include <string>
#include <string_view>

#include "common/result.h"

namespace qirova::ws {

class Hub;

// Leaves `room_id` only when it is the user's current room (clearing his mute state).
void EvictVoiceIfInRoom(Hub& hub, std::string_view user_id, std::string_view room_id);

// The room's members (VOICE_STATE "join" with session_started_at), sharers and stream
// publishers to every session of the user, then corrections for what ended meanwhile.
void sendVoiceRoomSnapshot(Hub& hub, std::string_view user_id, std::string_view room_id);

// Like the admission rule, but any channel the user may see counts; errors count as no.
bool canSeeRoom(Hub& hub, std::string_view user_id, std::string_view room_id);

// Whether the room's channel still exists as a voice channel (or its conversation exists).
Result<bool> voiceRoomExists(Hub& hub, std::string_view room_id);

// False only when the check itself failed; evicts a member who lost access.
bool recheckVoiceMember(Hub& hub, const std::string& user_id, const std::string& room_id);

}  // namespace qirova::ws
