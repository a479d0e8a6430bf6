#pragma once
// Permission grants without a transport: the list with a per-group administration
// verdict, creating one and deleting one. Each change is followed by Flush, the
// permission pushes (and, for administrator, the affected users' channel creates
// and deletes), the grant event to every session and the audit row.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/service.h"
#include "db/schema_accounts.h"
#include "db/sqlite.h"
#include "common/lock_order.h"

namespace qirova::users {

using admin::Actor;
using admin::Outcome;
using admin::Refusal;

struct GroupAuthorityEntry {
  std::string group_id;
  bool can_administer = false;
  bool owner_only = false;  // the group is on the terminal list
  bool needs_content = false;
};
struct GrantList {
  std::vector<db::PermissionGrant> grants;        // oldest first
  std::vector<GroupAuthorityEntry> group_authority;  // by group type, then name
};
Outcome<GrantList> ListGrants(db::Db& db, const Actor& a);

struct GrantRequest {
  std::string permission, subject_type, subject_id;
};
// nullopt: the request did not name all three. The subject is checked again inside
// the insert's transaction, so a grant never outlives a subject deleted meanwhile
// (answered as a missing subject).
Outcome<db::PermissionGrant> CreateGrant(db::Db& db, const Actor& a, const std::optional<GrantRequest>& req);
Outcome<void> DeleteGrant(db::Db& db, const Actor& a, std::string_view grant_id);

// Held by every write that creates a grant or deletes a grant's subject, from its
// transaction through its grant events, so no session hears of a grant's creation
// after the deletion that took it away.
std::unique_lock<common::RankedMutex> LockGrantSubjects();

}  // namespace qirova::users
