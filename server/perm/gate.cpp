/*
 * Answers and aborts a request whose user lacks a permission key or cannot be resolved, and
 * otherwise lets it continue.
 */
#include "perm/gate.h"

#include <boost/json/object.hpp>

#include "perm/perm.h"

namespace qirova::perm {

std::optional<std::string> requirePerm(http::Ctx& ctx, std::string_view key) {
  auto held = Has(ctx.user_id, key);
  if (!held) {
    ctx.error(500, "INTERNAL_ERROR", "Permission check failed");
    ctx.abort();
    return std::nullopt;
  }
  if (!*held) {
    boost::json::object details;
    details["permission"] = key;
    ctx.error(403, "FORBIDDEN", "Missing permission: " + std::string(key), details);
    ctx.abort();
    return std::nullopt;
  }
  return ctx.user_id;
}

http::HandlerFn RequirePermission(std::string_view key) {
  // Copies the key into the closure, which outlives the string_view argument.
  return [key = std::string(key)](http::Ctx& ctx) {
    if (requirePerm(ctx, key)) ctx.next();
  };
}

}  // namespace qirova::perm
