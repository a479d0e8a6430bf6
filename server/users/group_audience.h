#pragma once
// The reach of one user group before a change of its members, existence or
// bindings: the private channels bound to it, every channel of the channel groups
// bound to it (and of their direct sub-groups), and whether such a group is private.
#include <string>
#include <vector>

#include "common/result.h"
#include "db/sqlite.h"
#include "ws/visibility.h"

namespace qirova::users {

struct UserGroupAudience {
  db::Db* db = nullptr;
  ws::ChannelAudience channels;
  bool groupsBound = false;  // a bound channel group was private at snapshot time
  std::vector<std::string> groupIDs;

  // A bound channel group is private now (also when the count fails).
  bool anyBoundGroupPrivateNow() const;
  // Voice re-check, the group lists when a bound group was or is private, then the channel diff.
  void BroadcastReloaded() const;
};

Result<UserGroupAudience> snapshotUserGroupChannelAudience(db::Db& db, const std::string& user_group_id);

}  // namespace qirova::users
