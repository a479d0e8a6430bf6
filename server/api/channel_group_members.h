#pragma once
// Members of private channel groups (list, add, remove), and the user groups bound to
// channels and channel groups (list, bind, unbind). Every change re-sends the group
// lists where a private group is involved, then each user's channel diff.
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

http::HandlerFn ListGroupMembersHandler(db::Db& db);
http::HandlerFn AddGroupMemberHandler(db::Db& db);
http::HandlerFn RemoveGroupMemberHandler(db::Db& db);

http::HandlerFn ListChannelUserGroupsHandler(db::Db& db);
http::HandlerFn AddChannelUserGroupHandler(db::Db& db);
http::HandlerFn RemoveChannelUserGroupHandler(db::Db& db);
http::HandlerFn ListChannelGroupUserGroupsHandler(db::Db& db);
http::HandlerFn AddChannelGroupUserGroupHandler(db::Db& db);
http::HandlerFn RemoveChannelGroupUserGroupHandler(db::Db& db);

void register_channel_group_member_routes(http::Group& api, db::Db& db);
void register_user_group_binding_routes(http::Group& api, db::Db& db);

}  // namespace qirova::api
