#pragma once
// The direct members of a private channel: list, add and remove. Owners (role
// "owner") and holders of manage_channels write; each write reaches the changed
// user as a channel create or delete through the audience snapshot. Refusals carry
// the status, code and message the routes answer.
#include <string>
#include <string_view>
#include <vector>

#include "admin/service.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"

namespace qirova::channels {

// Members of a private channel the actor may see.
admin::Outcome<std::vector<db::ChannelMember>> ListMembers(db::Db& db, const admin::Actor& actor,
                                                           std::string_view channel_id);

// The role must be "owner" or "member". The channel's privacy and the actor's right
// are checked again inside the insert's transaction, so an add that meets the
// channel turning public leaves no row; audit "add_channel_member".
admin::Outcome<db::ChannelMember> AddMember(db::Db& db, const admin::Actor& actor, std::string_view channel_id,
                                            const std::string& user_id, const std::string& role);

// The last owner stays (the owner count and the delete share one transaction);
// audit "remove_channel_member".
admin::Outcome<void> RemoveMember(db::Db& db, const admin::Actor& actor, std::string_view channel_id,
                                  const std::string& user_id);

}  // namespace qirova::channels
