#pragma once
// One-to-one calls in direct-message conversations (CALL_OFFER, CALL_ANSWER, CALL_DECLINE,
// CALL_END, CALL_UPGRADE_TO_VIDEO). A call's media goes through the voice room
// "call:" + conversation id.
#include <string>

namespace qirova::ws {

class Hub;

void RegisterCallOps();
// Ends every call of a user who has no live session left (after the disconnect grace), as a
// CALL_END by him would.
void EndCallsOfUser(Hub& hub, const std::string& user_id);

}  // namespace qirova::ws
