#pragma once
// Gateway operations of the app rooms: IO_JOIN, IO_LEAVE, IO_MESSAGE, IO_STORAGE_REQ.
// Each parses, checks the channel with the permission engine and hands the request to
// the app manager, whose rooms send through SendToUser bound to the user (an answer
// required on the session that asked).
#include <string_view>

namespace qirova::ws {

class Hub;
class Session;

void RegisterIOOps();
void HandleIOJoin(Session& s, std::string_view d);
void HandleIOLeave(Session& s, std::string_view d);
void HandleIOMessage(Session& s, std::string_view d);
void HandleIOStorageReq(Session& s, std::string_view d);
// Takes the user out of the channel's app room (lost sight of the channel).
void LeaveIORoom(Hub& hub, std::string_view user_id, std::string_view channel_id);

}  // namespace qirova::ws
