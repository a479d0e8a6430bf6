#pragma once
// "SUBSCRIBE" / "UNSUBSCRIBE": a session follows a channel's live events, and gets
// the channel's recent history as "MSG_SYNC" when it starts following.
#include <string_view>

#include "ws/session.h"

namespace qirova::ws {

// Checks that the user may see the channel, subscribes, then answers MSG_SYNC
// {channel_id, limit, messages, server_time} from the message cache (read from the
// database and stored in the cache on a miss). Refusals are ERROR frames.
void HandleSubscribe(Session& s, std::string_view d);
// Drops the subscription; no checks and no reply.
void HandleUnsubscribe(Session& s, std::string_view d);

// Adds both handlers to the operation table.
void RegisterSubscriptionOps();

}  // namespace qirova::ws
