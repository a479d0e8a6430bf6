/*
 * Builds and sends the PERMISSIONS_UPDATE event, with one payload shape whether the set was
 * resolved or the user is gone.
 */
#include "perm/push.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/log.h"
#include "hooks/hooks.h"
#include "perm/perm.h"

namespace qirova::perm {
namespace json = boost::json;

namespace {
json::object permissions_payload(std::string_view user_id, const std::vector<std::string>& keys, bool is_owner,
                                 uint64_t epoch) {
  // Empty for an owner too, so a client must read is_owner before taking an empty list as no
  // rights.
  json::array list;
  for (const auto& k : keys) list.emplace_back(k);
  return json::object{{"user_id", user_id}, {"permissions", std::move(list)}, {"is_owner", is_owner}, {"epoch", epoch}};
}
}  // namespace

void pushPermissions(std::string_view user_id) {
  auto r = Resolve(user_id);
  if (!r) {
    log::warn("permissions push: resolve failed, client keeps stale set until READY",
              {{"user_id", json::value(user_id)}, {"error", json::value(r.error().message)}});
    return;
  }
  // Carries the epoch the set was resolved under, which a concurrent Flush may already have
  // passed.
  hooks::SendToUser(user_id, "PERMISSIONS_UPDATE", permissions_payload(user_id, r->KeyList(), r->is_owner, r->epoch));
}

void pushNoPermissions(std::string_view user_id) {
  hooks::SendToUser(user_id, "PERMISSIONS_UPDATE", permissions_payload(user_id, {}, false, currentEpoch()));
}

}  // namespace qirova::perm
