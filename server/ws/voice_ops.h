#pragma once
// Gateway operations of the voice rooms (VOICE_JOIN, VOICE_LEAVE, VOICE_ANSWER, VOICE_ICE,
// VOICE_DEBUG_REQ, VOICE_MUTE, VOICE_CLIENT_STATS) and the leave that follows a user's last disconnect.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ws/session.h"

namespace qirova::voice {
class Manager;
}

namespace qirova::ws {

// Shared by the voice handlers: the hub's voice manager (null: voice unavailable), the payload
// as an object (null counts as empty; nullopt when it is neither), and an optional text member
// (false when present with another type).
voice::Manager* managerOf(Session& s);
std::optional<boost::json::object> payloadObject(std::string_view d);
bool optText(const boost::json::object& o, std::string_view key, std::string& out);

// The client's join-attempt tag: a string of at most 64 bytes, else empty.
std::string attemptIDOf(const boost::json::value* v);
void sendVoiceJoinError(Session& s, std::string_view room_id, std::string_view attempt_id, std::string_view code,
                        std::string_view message);

void HandleVoiceJoin(Session& s, std::string_view d);
void HandleVoiceLeave(Session& s, std::string_view d);
void HandleVoiceAnswer(Session& s, std::string_view d);
void HandleVoiceICE(Session& s, std::string_view d);
void HandleVoiceDebugReq(Session& s, std::string_view d);
void HandleVoiceMute(Session& s, std::string_view d);
void HandleVoiceClientStats(Session& s, std::string_view d);
// Called 5 s after the user's last session closed.
void HandleVoiceDisconnect(Session& s);

void RegisterVoiceOps();
// SCREEN_START, SCREEN_STOP, CAMERA_START, CAMERA_STOP, SCREEN_SUBSCRIBE, SCREEN_UNSUBSCRIBE.
void RegisterScreenOps();

}  // namespace qirova::ws
