#pragma once
// Gateway operations of the voice rooms (VOICE_JOIN, VOICE_LEAVE, VOICE_ANSWER, VOICE_ICE,
// VOICE_DEBUG_REQ, VOICE_MUTE, VOICE_CLIENT_STATS) and the leave that follows a user's last disconnect.
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "ws/session.h"

namespace qirova::ws {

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

}  // namespace qirova::ws
