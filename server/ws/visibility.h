#pragma once
// Who may see a channel or a channel group, and the per-user channel events that
// follow a change of a channel, its privacy, its group or its members.
//
// ChannelVisibility is an in-memory copy of every visibility rule, loaded in one
// transaction and then asked many times without touching the database.
// ChannelAudience is a before-change snapshot: take it before the change's
// transaction, commit, then call Broadcast (or BroadcastReloaded) so that every
// connected user receives exactly the CHANNEL_CREATE / CHANNEL_UPDATE /
// CHANNEL_DELETE his own view needs. Events go out through the event hooks.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/channel_lookup.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"
#include "perm/visibility_model.h"

namespace qirova::ws {

// The body of CHANNEL_CREATE and CHANNEL_UPDATE: exactly id, name, type, subtype,
// config (as stored), position, group_id, is_private, retention_limit,
// created_by and created_at (RFC 3339, whole seconds).
boost::json::object ChannelPayload(const db::Channel& c);

// The model itself lives with the access checks; the gateway keeps its names.
using ChannelVisibility = perm::ChannelVisibility;
using perm::LoadChannelVisibility;

// Whether an event about the channel must be filtered per user: private channels,
// channels in a private group or under a private parent, and whenever a group
// cannot be read.
bool ChannelNeedsAudienceFilter(db::Querier& q, const db::Channel& c);
bool groupNeedsAudienceFilter(db::Querier& q, const db::ChannelGroup& g);

// One event to every connected user who may see the channel (all sessions when no
// filtering is needed; otherwise one access check per connected user).
void BroadcastChannelToViewers(db::Querier& q, std::string_view op, const boost::json::value& payload,
                               const db::Channel& c);
// The same after reading the channel; a failed read drops the event.
void BroadcastChannelToViewersByID(db::Querier& q, std::string_view op, std::string_view channel_id,
                                   const boost::json::value& payload);

// Run the channel access lost / gained hooks for (user, channel) on a new task.
void notifyChannelAccessLost(std::string_view user_id, std::string_view channel_id);
void notifyChannelAccessGained(std::string_view user_id, std::string_view channel_id);
// Waits (bounded) until the tasks started above have finished; true when none is left.
bool waitChannelAccessTasks(int timeout_ms);

// From the after-change record to the CHANNEL_UPDATE payload of a viewer who saw it
// before and sees it now.
using ChannelPayloadBuilder = std::function<boost::json::value(const db::Channel&)>;

class ChannelAudience {
 public:
  db::Db* db = nullptr;
  std::optional<ChannelVisibility> vis;   // the model before the change; absent when not loaded
  std::map<std::string, db::Channel> rows;  // the snapshot's channels as they were, by id
  bool anyVoice = false;                  // every re-check request triggers the voice re-check

  // The per-user diff against the after-change rows (empty: the channels are gone).
  // Requests the voice re-check first, whatever follows.
  void Broadcast(const std::vector<db::Channel>& after, const ChannelPayloadBuilder& build = {}) const;
  // Re-reads the snapshot's channels in one query, then Broadcast.
  void BroadcastReloaded(const ChannelPayloadBuilder& build = {}) const;
  // RecheckVoiceAccess once when the snapshot involves a voice channel (or anyVoice).
  void RequestVoiceRecheck() const;
};

// Never fails: a failed model load is logged and leaves `vis` absent.
ChannelAudience SnapshotChannelAudience(db::Db& db, const std::vector<db::Channel>& rows);
// The channels of the group and of its direct sub-groups; anyVoice set. Never fails.
ChannelAudience snapshotGroupChannelAudience(db::Db& db, std::string_view group_id);
// The listed private channels plus every channel of the listed groups and of their
// direct sub-groups; anyVoice set when groups are given.
Result<ChannelAudience> snapshotBoundAudience(db::Db& db, const std::vector<std::string>& channel_ids,
                                              const std::vector<std::string>& group_ids);
Result<ChannelAudience> snapshotPrivateChannelAudience(db::Db& db, const std::vector<std::string>& channel_ids);

// Reads the channels with the given ids (runs of 500), in the database's order.
inline Result<std::vector<db::Channel>> channelsByIDs(db::Querier& q, const std::vector<std::string>& ids) {
  return db::channels_by_ids(q, ids);
}

}  // namespace qirova::ws
