#pragma once
// Voice rooms seen from the gateway: who may enter a room, the fan-out of one room event to
// those who may see the room, and the four callbacks through which the voice manager reports
// what happens inside a room.
#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::voice {
class Manager;
}

namespace qirova::ws {

class Hub;

// Whether the user is one of the two participants of a "call:" room's conversation.
Result<bool> isCallParticipant(db::Db& db, std::string_view user_id, std::string_view room_id);

// "call:" + conversation id: the conversation's participants; otherwise a voice channel the
// user may see. A missing channel or conversation is "no", not an error.
Result<bool> canJoinVoiceRoom(db::Db& db, std::string_view user_id, std::string_view room_id);

// One event to everyone who may see the room (the two participants of a call room). A room
// whose channel or conversation is gone drops the event with a debug line.
void BroadcastRoomToViewers(db::Db& db, std::string_view op, std::string_view room_id,
                            const boost::json::object& payload);

// VOICE_STATE with the user's stored mute state.
void broadcastVoiceState(Hub& hub, std::string_view user_id, std::string_view room_id, std::string_view action);

// The room callbacks: VOICE_STATE, SCREEN_STATE, CAMERA_STATE and WHIP_STATUS to the viewers.
void BroadcastRoomVoiceState(db::Db& db, std::string_view room_id, std::string_view user_id, std::string_view action);
void BroadcastRoomScreenState(db::Db& db, std::string_view room_id, std::string_view user_id, std::string_view action);
void BroadcastRoomCameraState(db::Db& db, std::string_view room_id, std::string_view user_id, std::string_view action,
                              std::string_view stream_id);
void BroadcastRoomWHIPStatus(db::Db& db, std::string_view room_id, std::string_view publisher_id,
                             std::string_view display_name, bool streaming);

// Installs the four callbacks on the manager and hands it to the hub (start-up, before any
// room exists).
void WireVoiceManager(Hub& hub, voice::Manager& m);

}  // namespace qirova::ws
