#pragma once
// Whole-list channel sight of a few users, before and after a change that can move
// their administrator key (grants, roles, bans, user-group membership): each of
// them who is connected gets CHANNEL_DELETE for every channel he no longer sees and
// CHANNEL_CREATE for every channel he now sees.
//
// Take the snapshot before the change is written, then write, Flush, and push the diff.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace qirova::ws {

struct ChannelSight {
  bool loaded = false;  // false: the snapshot failed and the diff sends nothing
  std::map<std::string, std::set<std::string>, std::less<>> visible;  // user id -> channel ids
};

// Never fails: a failed read is logged and leaves the snapshot unloaded.
ChannelSight SnapshotChannelSight(db::Db& db, const std::vector<std::string>& user_ids);
// Recomputes the same users' sight now and sends each his own creates and deletes.
void PushChannelSightDiff(db::Db& db, const ChannelSight& before);

}  // namespace qirova::ws
