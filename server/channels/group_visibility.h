#pragma once
// Channel-group visibility and the list pushes that follow a change of groups,
// their members or their bindings. Group lists and group events take their
// override from manage_channels; channel lists take theirs from administrator.
#include <boost/json/object.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"
#include "ws/visibility.h"

namespace qirova::channels {

// The group's JSON: exactly id, name, position, is_private, parent_id (null at the
// top level, also for rows stored with empty text), created_by, created_at.
boost::json::object GroupJSON(const db::ChannelGroup& g);
// Every group by position (then id).
Result<std::vector<db::ChannelGroup>> readGroupsByPosition(db::Querier& q);

// The groups of `list` the user may see, in the order given.
Result<std::vector<db::ChannelGroup>> visibleChannelGroups(db::Db& db, std::string_view user_id,
                                                           const std::vector<db::ChannelGroup>& list);

// Every connected user gets CHANNEL_GROUP_UPDATE {groups} with his own visible list
// (users with the same list share one frame).
void broadcastGroupList(db::Db& db, const std::vector<db::ChannelGroup>& list);
// Reads every group by position first; a failed read is logged and sends nothing.
void broadcastCurrentGroupList(db::Db& db);
// The group list push, then the channel diff of the audience.
void broadcastGroupMembershipChange(std::string_view request_id, db::Db& db, std::string_view group_id,
                                    const ws::ChannelAudience& audience);
// Every connected user gets CHANNEL_UPDATE {channels} with his visible part of `list`.
void broadcastChannelList(const std::vector<db::Channel>& list, const ws::ChannelVisibility& vis);
// One event about the group to the users who may see it.
void broadcastGroupToViewers(db::Db& db, std::string_view op, const boost::json::value& payload,
                             const db::ChannelGroup& g);

// Who could see a channel group before it is deleted.
struct GroupAudience {
  db::ChannelGroup group;
  std::set<std::string, std::less<>> members;
  bool parentPrivate = false;
  std::set<std::string, std::less<>> parentMembers;

  Result<bool> canSee(std::string_view user_id) const;
};
Result<GroupAudience> snapshotGroupAudience(db::Db& db, const db::ChannelGroup& g);
// Members of the user groups bound to the channel group (repeats possible).
Result<std::vector<std::string>> boundGroupMemberIDs(db::Querier& q, std::string_view group_id);

}  // namespace qirova::channels
