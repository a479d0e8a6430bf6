#pragma once
// The gateway's adapters over the message service's edit, delete, pin, reaction
// and read-marker operations: parse the payload, call, answer.
#include <string_view>

#include "ws/session.h"

namespace qirova::ws {

void HandleMsgEdit(Session& s, std::string_view d);
void HandleMsgDelete(Session& s, std::string_view d);
void HandleMsgPin(Session& s, std::string_view d);
void HandleMsgReact(Session& s, std::string_view d);
void HandleMarkRead(Session& s, std::string_view d);

// Adds the five operations to the operation table.
void RegisterMessageOps();

}  // namespace qirova::ws
