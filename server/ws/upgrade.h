#pragma once
// GET /ws: token, origin, protocol, account, ban, credential and consent gates, then
// a registered session with HELLO and READY.
#include <string>
#include <utility>

#include "common/result.h"
#include "http/context.h"
#include "ws/hub.h"

namespace qirova::ws {

http::HandlerFn UpgradeHandler(std::string secret, Hub& hub);

// Absent, "null" or file:// origins, loopback host names, or an origin whose host
// equals the Host header (case-insensitive).
bool checkOrigin(const http::Request& req);

// Close code and reason for a failed user-row read: 4410 "ACCOUNT_REMOVED" when the
// row does not exist, else 4401 "UNAUTHORIZED".
std::pair<int, std::string> userReadClose(bool row_missing);

}  // namespace qirova::ws
