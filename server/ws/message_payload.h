#pragma once
// The message payloads belong to the message service; the gateway keeps its names.
#include "chat/message_payload.h"

namespace qirova::ws {
using chat::AttachmentsByMessage;
using chat::ConvertToMessagePayload;
using chat::LocalTimeText;
using chat::MessagePayload;
using chat::ReactionsByMessage;
using chat::ReadRecentMessages;
using chat::ToCachedMessage;
}  // namespace qirova::ws
