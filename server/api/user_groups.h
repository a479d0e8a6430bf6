/*
 * Declares the factories that build each user-group handler around a database reference, and the
 * function that binds them to their paths. The database must outlive the handlers, which keep only
 * that reference.
 */
#pragma once
// The user-group routes: adapters over the user-group operations (users/user_groups.h).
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
