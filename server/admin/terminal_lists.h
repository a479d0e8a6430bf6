#pragma once
// Who may open the web terminal besides the owner: a list of users and a list of
// user groups, edited by the owner alone. Ids are not checked against existing
// users or groups; removals make open side sockets re-check at once.
#include <boost/json/array.hpp>
#include <string_view>

#include "admin/service.h"

namespace qirova::admin {

// 403 "Permission denied" (caller unreadable) or "Owner only".
Outcome<void> RequireOwner(db::Db& db, std::string_view user_id);

struct TerminalAccess {
  bool has_access = false;
  bool is_owner = false;
};
// A caller without a row has neither; other failures answer 500.
Outcome<TerminalAccess> CheckTerminalAccess(db::Db& db, const Actor& actor);

enum class TerminalList { Users, Groups };

// Users: {id, username, nickname}; groups: whole user-group records. Listed ids
// without a user or group are left out.
Outcome<boost::json::array> ListTerminalEntries(db::Db& db, const Actor& actor, TerminalList which);
// 400 for an empty id, 409 when already listed (concurrent additions: the key
// decides), audited "add_terminal_user" / "add_terminal_user_group".
Outcome<void> AddTerminalEntry(db::Db& db, const Actor& actor, TerminalList which, std::string_view id);
// 404 when not listed; otherwise RecheckSideAccess and the audit row.
Outcome<void> RemoveTerminalEntry(db::Db& db, const Actor& actor, TerminalList which, std::string_view id);

}  // namespace qirova::admin
