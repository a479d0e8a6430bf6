#pragma once
// The user-group routes: list, create, rename/recolour, delete (with every row that
// names the group), and the members of custom groups. Deletion and member changes
// need the authority to administer the group; each change is followed by Flush,
// the permission pushes, the channel diffs, the event to all and the audit row.
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

http::HandlerFn ListUserGroupsHandler(db::Db& db);
http::HandlerFn CreateUserGroupHandler(db::Db& db);
http::HandlerFn UpdateUserGroupHandler(db::Db& db);
http::HandlerFn DeleteUserGroupHandler(db::Db& db);
http::HandlerFn ListUserGroupMembersHandler(db::Db& db);
http::HandlerFn AddUserGroupMemberHandler(db::Db& db);
http::HandlerFn RemoveUserGroupMemberHandler(db::Db& db);
void register_user_group_routes(http::Group& api, db::Db& db);

}  // namespace qirova::api
