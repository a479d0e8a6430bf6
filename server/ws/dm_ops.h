#pragma once
// The gateway's adapters over the message service's direct-message operations.
#include <string_view>

#include "ws/session.h"

namespace qirova::ws {

void HandleDMSubscribe(Session& s, std::string_view d);
void HandleDMUnsubscribe(Session& s, std::string_view d);
void HandleDMMsgSend(Session& s, std::string_view d);
void HandleDMMsgEdit(Session& s, std::string_view d);
void HandleDMMsgDelete(Session& s, std::string_view d);
void HandleDMMsgPin(Session& s, std::string_view d);
void HandleDMMsgReact(Session& s, std::string_view d);
void HandleDMTyping(Session& s, std::string_view d);

// Adds the eight operations to the operation table.
void RegisterDMOps();

}  // namespace qirova::ws
