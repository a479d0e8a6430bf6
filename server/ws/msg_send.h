#pragma once
// "MSG_SEND": the gateway's adapter over chat::SendMessage. It reads the
// payload, calls the message service and answers "MSG_ACK" or "ERROR"; the
// checks, the store and the events are the service's.
#include <string>
#include <string_view>

#include "chat/service.h"
#include "common/result.h"
#include "db/sqlite.h"
#include "ws/ops.h"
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
// The same for a refusal of a send: a sender that gave a client message id finds it
// in the details, so no message of its stays pending.
void SendSendRefusal(Session& s, chat::Refusal r, const std::string& client_msg_id);
// A send's answer to a payload it cannot use: "INVALID_PAYLOAD" "Invalid <op> payload",
// naming the client message id when the payload's text holds one as a string.
UnusableAnswer AnswerUnusableSend(std::string op);

// Adds "MSG_SEND" to the operation table.
void RegisterMsgSendOps();

using chat::ChannelSettingChecked;

}  // namespace qirova::ws
