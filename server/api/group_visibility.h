#pragma once
// Group visibility and the list pushes are the channel service's
// (channels/group_visibility.h); the user-group routes still name them here.
#include "channels/group_visibility.h"

namespace qirova::api {
using channels::boundGroupMemberIDs;
using channels::broadcastChannelList;
using channels::broadcastCurrentGroupList;
using channels::broadcastGroupList;
using channels::broadcastGroupToViewers;
using channels::GroupJSON;
using channels::readGroupsByPosition;
using channels::visibleChannelGroups;
}  // namespace qirova::api
