#pragma once
// The targets start-up installs in the event hooks, over one hub.
#include <boost/json/value.hpp>
#include <string_view>

#include "ws/hub.h"

namespace qirova::ws {

// One frame to every live session; refused sends (session not closed) go to the
// drop log.
void BroadcastAll(Hub& hub, std::string_view op, const boost::json::value& payload);
// One frame to every session of one user; refused sends logged with "api.SendToUser".
void SendToUserEvent(Hub& hub, std::string_view user_id, std::string_view op, const boost::json::value& payload);

// Installs, in order: SetBroadcaster, SetEachBroadcaster, SetChannelBroadcaster,
// (channel access lost/gained and voice callbacks: no voice manager yet),
// SetSendToUser, SetSessionRevoker, the two perm::OnFlush re-checks,
// SetVoiceAccessRechecker, (SetWHIPStopper: no voice manager yet), SetSideAccessRechecker.
void InstallHooks(Hub& hub);
// Empties every hook installed above (tests; a hub must not outlive its hooks).
void UninstallHooks();

}  // namespace qirova::ws
