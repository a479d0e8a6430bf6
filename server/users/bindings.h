#pragma once
// User groups bound to channels and channel groups without a transport: list, bind,
// unbind. Every change re-sends the group lists where a private group is involved,
// then each user's channel diff, then the audit row.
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

// The bound user groups by name, then id; the actor must see the channel or group.
Outcome<std::vector<db::UserGroup>> ListChannelUserGroups(db::Db& db, const Actor& a, std::string_view channel_id);
Outcome<std::vector<db::UserGroup>> ListChannelGroupUserGroups(db::Db& db, const Actor& a, std::string_view group_id);

// user_group_id nullopt: an unreadable request. The channel (or channel group), the
// user group, the page rule and the duplicate are checked again inside the insert's
// transaction.
Outcome<void> BindChannelUserGroup(db::Db& db, const Actor& a, std::string_view channel_id,
                                   const std::optional<std::string>& user_group_id);
Outcome<void> UnbindChannelUserGroup(db::Db& db, const Actor& a, std::string_view channel_id,
                                     std::string_view user_group_id);
Outcome<void> BindChannelGroupUserGroup(db::Db& db, const Actor& a, std::string_view group_id,
                                        const std::optional<std::string>& user_group_id);
Outcome<void> UnbindChannelGroupUserGroup(db::Db& db, const Actor& a, std::string_view group_id,
                                          std::string_view user_group_id);

}  // namespace qirova::users
