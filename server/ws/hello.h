#pragma once
// The heartbeat side of the bootstrap: "HELLO" on connect, "PING" -> "PONG".
#include <string_view>

#include "common/result.h"
#include "ws/session.h"

namespace qirova::ws {

inline constexpr int kHeartbeatIntervalMs = 30000;

// Queues HELLO {heartbeat_interval_ms, server_time} as a required send.
// Error "session closed or send buffer full" when it could not be queued.
Status SendHello(Session& s);
// "PING": LastPing = now, read deadline moved, "PONG" {server_time} through TrySend.
void HandlePing(Session& s, std::string_view d);

}  // namespace qirova::ws
