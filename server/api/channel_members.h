#pragma once
// The direct members of a private channel: list, add and remove. Owners (role
// "owner") and holders of manage_channels write; each write reaches the changed
// user as a channel create or delete through the audience snapshot.
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

http::HandlerFn ListMembersHandler(db::Db& db);
http::HandlerFn AddMemberHandler(db::Db& db);
http::HandlerFn RemoveMemberHandler(db::Db& db);
void register_channel_member_routes(http::Group& api, db::Db& db);

}  // namespace qirova::api
