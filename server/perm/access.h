#pragma once
// The shared access rules: who may see or manage a channel or channel group,
// who owns one, whose owner row is seeded when one becomes private, who may
// publish a stream into a channel and who may open the web terminal. They read
// the database bound with perm::BindDatabase and never write. A result that
// comes with an error is always false (or empty). A missing channel, group or
// user is an error whose code is perm::kNotFoundCode.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::perm {

// May see the channel by its own privacy alone.
Result<bool> CanAccessChannel(std::string_view user_id, std::string_view channel_id);
// May see the channel group, its parent's privacy included.
Result<bool> CanAccessGroup(std::string_view user_id, std::string_view group_id);
// May see the channel, its group's privacy included.
Result<bool> CanSeeChannel(std::string_view user_id, std::string_view channel_id);

struct SeeManage {
  bool can_see = false;
  bool can_manage = false;
};
Result<SeeManage> CanSeeOrManageChannel(std::string_view user_id, std::string_view channel_id);
Result<SeeManage> CanSeeOrManageGroup(std::string_view user_id, std::string_view group_id);

Result<bool> IsChannelOwner(std::string_view user_id, std::string_view channel_id);
Result<bool> IsGroupOwner(std::string_view user_id, std::string_view group_id);
// Has(user, administrator).
Result<bool> IsServerAdmin(std::string_view user_id);

// Channel groups bound to any user group the user is a stored member of, once
// per binding, in the database's order.
Result<std::vector<std::string>> boundChannelGroupIDs(std::string_view user_id);

struct OwnerSeed {
  std::string owner_id;  // empty: seed no owner row
  std::string reason;
};
// Read on the given handle or open transaction.
Result<OwnerSeed> OwnerSeedForPrivateChannel(db::Querier& q, std::string_view creator_id,
                                             std::string_view actor_id);
Result<OwnerSeed> OwnerSeedForPrivateGroup(db::Querier& q, std::string_view creator_id,
                                           std::string_view actor_id);

Result<bool> CanPublishWHIP(std::string_view user_id, std::string_view channel_id);
// Only the owner role and the two terminal lists open the terminal; no key does.
Result<bool> CanAccessTerminal(std::string_view user_id);

// Helpers of the group checks, exposed for the visibility snapshot.
Result<bool> passesGroupGate(std::string_view user_id, std::string_view group_id);
Result<bool> inChannelGroupUserGroup(std::string_view user_id, std::string_view group_id);
Result<bool> inChannelUserGroup(std::string_view user_id, std::string_view channel_id);

}  // namespace qirova::perm
