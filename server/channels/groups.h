#pragma once
// Channel groups: the folder tree (at most two levels deep), its order among
// siblings, and the privacy of each folder, with the per-user group and channel
// events every change calls for. Refusals carry the status, code and message the
// routes answer.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/service.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"

namespace qirova::channels {

// Members left unset are not given (create) or not changed (update).
struct GroupFields {
  std::optional<std::string> name, parent_id;
  std::optional<int64_t> position;
  std::optional<bool> is_private;
};

// The groups the actor may see, by position.
admin::Outcome<std::vector<db::ChannelGroup>> ListGroups(db::Db& db, const admin::Actor& actor);
// A new group at the end of its siblings; a private one gets its creator as owner.
admin::Outcome<db::ChannelGroup> CreateGroup(db::Db& db, const admin::Actor& actor, const GroupFields& fields);
// `change` unset: the request could not be read (refused once the group is found).
admin::Outcome<db::ChannelGroup> UpdateGroup(db::Db& db, const admin::Actor& actor, std::string_view id,
                                             const std::optional<GroupFields>& change);
// Sub-groups move to the top level; the group's channels become ungrouped.
admin::Outcome<void> DeleteGroup(db::Db& db, const admin::Actor& actor, std::string_view id);
// Positions 0..n-1 for the listed siblings; every group by position after the write
// (empty when that read failed).
admin::Outcome<std::vector<db::ChannelGroup>> ReorderGroups(db::Db& db, const admin::Actor& actor,
                                                            const std::vector<std::string>& ids,
                                                            const std::optional<std::string>& parent_id);

// Reorders of channels and of groups run one at a time from validation through
// the pushes, so the last list every client gets is the stored order.
std::mutex& reorderMutex();

}  // namespace qirova::channels
