#pragma once
// The operation table: each incoming frame's `op` is matched exactly against the 40
// operations a client may send; the registered handler gets the session and the raw
// `d` bytes. Unregistered and unknown ops are ignored without a reply or a log line.
// Handlers of one session run one at a time, in arrival order, on the hub's handler
// pool (they may block on SQLite or the writer).
#include <functional>
#include <span>
#include <string_view>

#include "ws/session.h"

namespace qirova::ws {

using OpHandler = std::function<void(Session& s, std::string_view d)>;

// The 40 operation names, in table order.
std::span<const std::string_view> KnownOps();
bool IsKnownOp(std::string_view op);

// Installs (or replaces) the handler of one op; false when the op is not one of the 40.
bool RegisterOp(std::string_view op, OpHandler h);
// Removes every handler (tests).
void ClearOps();

// Registers every handler family the gateway has (idempotent). Each family adds its
// registration call here (ops.cpp). The hub calls it when it is built.
void RegisterGatewayOps();

// Calls the op's handler, if any.
void handleMessage(Session& s, std::string_view op, std::string_view d);

}  // namespace qirova::ws
