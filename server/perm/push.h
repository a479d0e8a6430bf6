#pragma once
// PERMISSIONS_UPDATE to a user's own sessions. Callers Flush first, so the pushed
// set is resolved after their change.
#include <string_view>

namespace qirova::perm {

// {user_id, permissions (sorted keys), is_owner, epoch}; a failed resolution is
// logged and sends nothing (the client keeps its set until its next READY).
void pushPermissions(std::string_view user_id);
// An empty set at the current epoch, without resolving (the user is gone).
void pushNoPermissions(std::string_view user_id);

}  // namespace qirova::perm
