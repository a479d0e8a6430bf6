#pragma once
// User groups without a transport: list, create, rename/recolour, delete (with every
// row that names the group) and the members of custom groups. Deletion and member
// changes need the authority to administer the group; each change is followed by
// Flush, the permission pushes, the channel diffs, the event to all and the audit row.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/service.h"
#include "db/schema_accounts.h"
#include "db/sqlite.h"

namespace qirova::users {

using admin::Actor;
using admin::Outcome;
using admin::Refusal;

// The text members of a create or change request (absent: left alone).
struct GroupFields {
  std::optional<std::string> name, color;
};

// By type, then name.
Outcome<std::vector<db::UserGroup>> ListUserGroups(db::Db& db);
// nullopt: an unreadable request. A custom group; USER_GROUP_CREATE.
Outcome<db::UserGroup> CreateUserGroup(db::Db& db, const Actor& a, const std::optional<GroupFields>& f);
// USER_GROUP_UPDATE with the stored record.
Outcome<db::UserGroup> UpdateUserGroup(db::Db& db, const Actor& a, std::string_view id,
                                       const std::optional<GroupFields>& f);
// The group and every row naming it in one transaction; the grants it held are announced deleted.
Outcome<void> DeleteUserGroup(db::Db& db, const Actor& a, std::string_view id);

struct GroupMember {
  std::string user_id, username, nickname;
};
// Stored members by join time; a system group lists the users of its roles by age.
Outcome<std::vector<GroupMember>> ListUserGroupMembers(db::Db& db, std::string_view id);
// user_id empty: an unreadable request. The group, the page rule, the user and the
// duplicate are checked again inside the insert's transaction.
Outcome<db::UserGroupMember> AddUserGroupMember(db::Db& db, const Actor& a, std::string_view id,
                                                const std::string& user_id);
Outcome<void> RemoveUserGroupMember(db::Db& db, const Actor& a, std::string_view id, std::string_view user_id);

}  // namespace qirova::users
