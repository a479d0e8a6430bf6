#pragma once
// The route permission gate. It runs after authentication and the consent gate,
// so the request already carries its user id.
#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"

namespace qirova::perm {

// Middleware for one key: 403 FORBIDDEN "Missing permission: <key>" with
// details.permission when the user lacks it, 500 "Permission check failed" when
// the lookup fails; otherwise the chain goes on.
http::HandlerFn RequirePermission(std::string_view key);

// For handlers whose key depends on the request: the user id when the key is
// held; otherwise the request has been answered and aborted and nullopt comes back.
std::optional<std::string> requirePerm(http::Ctx& ctx, std::string_view key);

}  // namespace qirova::perm
