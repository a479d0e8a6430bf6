#pragma once
// Members of private channel groups: list, add, remove. Every change re-sends the
// group lists, then each user's channel diff. Refusals carry the status, code,
// message and details the routes answer.
#include <string>
#include <string_view>
#include <vector>

#include "admin/service.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"

namespace qirova::channels {

struct GroupMemberList {
  std::vector<db::ChannelGroupMember> members;
  bool holds_page_channels = false;  // told only to those who manage the members
};
admin::Outcome<GroupMemberList> ListGroupMembers(db::Db& db, const admin::Actor& actor, std::string_view group_id);

// The role must be "owner" or "member"; every check is repeated inside the insert's
// transaction; audit "add_channel_group_member".
admin::Outcome<db::ChannelGroupMember> AddGroupMember(db::Db& db, const admin::Actor& actor, std::string_view group_id,
                                                      const std::string& user_id, const std::string& role);

// The last owner stays; audit "remove_channel_group_member".
admin::Outcome<void> RemoveGroupMember(db::Db& db, const admin::Actor& actor, std::string_view group_id,
                                       const std::string& user_id);

}  // namespace qirova::channels
