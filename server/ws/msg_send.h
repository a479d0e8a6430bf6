#pragma once
// "MSG_SEND": the gateway's adapter over chat::SendMessage. It reads the
// payload, calls the message service and answers "MSG_ACK" or "ERROR"; the
// checks, the store and the events are the service's.
#include <string>
#include <string_view>

#include "chat/service.h"
#include "common/result.h"
#include "db/sqlite.h"
#include "ws/session.h"

namespace qirova::ws {

inline constexpr size_t kMaxMessageBytes = chat::kMaxMessageBytes;
inline constexpr size_t kMaxMentions = chat::kMaxMentions;

void HandleMsgSend(Session& s, std::string_view d);

// What the message service needs of a session: its hub's database, writer, cache,
// uploads folder, announcer and background tasks; and the session as actor.
chat::Context ChatContext(Session& s);
chat::Actor ChatActor(const Session& s);
// A send payload with the target under `target_key` ("channel_id" or "dm_id"),
// read into SendRequest::channel_id. Absent and null members are zero; a member
// of another type fails.
Result<chat::SendRequest> ParseSendPayload(std::string_view d, const char* target_key);
// An ERROR event for a refusal of the message service.
void SendRefusal(Session& s, const chat::Refusal& r);

// Adds "MSG_SEND" to the operation table.
void RegisterMsgSendOps();

using chat::ChannelSettingChecked;

}  // namespace qirova::ws
