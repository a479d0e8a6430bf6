#pragma once
// The permission engine: the fixed registry of permission keys, the virtual
// groups that follow from a user's role, and each user's resolved permission
// set, cached per user and dropped as a whole by Flush.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::perm {

// ---- Registry ------------------------------------------------------------

struct Permission {
  std::string_view key;
  std::string_view category;
};

inline constexpr std::string_view kAdministrator = "administrator";
inline constexpr std::string_view kManageServer = "manage_server";
inline constexpr std::string_view kManageSystem = "manage_system";
inline constexpr std::string_view kManageSecurity = "manage_security";
inline constexpr std::string_view kManageChannels = "manage_channels";
inline constexpr std::string_view kManageRoles = "manage_roles";
inline constexpr std::string_view kManageExpressions = "manage_expressions";
inline constexpr std::string_view kManageContent = "manage_content";
inline constexpr std::string_view kModerateMembers = "moderate_members";
inline constexpr std::string_view kModerateMessages = "moderate_messages";
inline constexpr std::string_view kViewAuditLog = "view_audit_log";
inline constexpr std::string_view kManageAI = "manage_ai";

// The twelve keys in their fixed order; the registry route serves this list as is.
std::span<const Permission> Registry();
bool IsValidKey(std::string_view key);

// ---- Roles and virtual groups ----------------------------------------------

inline constexpr std::string_view kSystemOwners = "system_owners";
inline constexpr std::string_view kSystemAdmins = "system_admins";

struct VirtualGroup {
  std::string_view id;
  std::vector<std::string_view> roles;
};
// system_owners: owner; system_admins: owner, admin (in this order).
const std::vector<VirtualGroup>& VirtualGroups();
bool IsVirtualGroup(std::string_view group_id);
std::vector<std::string> VirtualGroupIDsForRole(std::string_view role);

// ---- Resolution -----------------------------------------------------------

struct Resolved {
  bool is_owner = false;
  std::map<std::string, bool, std::less<>> keys;
  uint64_t epoch = 0;  // cache epoch it was resolved under; 0 when resolved outside the cache

  // Owner, administrator, or the key itself.
  bool Has(std::string_view key) const;
  // Granted keys in ascending byte order; empty (never absent) for owners.
  std::vector<std::string> KeyList() const;
};

// The data layer's error code for a missing row.
inline constexpr std::string_view kNotFoundCode = "RECORD_NOT_FOUND";
bool IsUnknownUser(const Error& e);

// Cached per user for Timings::cache_ttl. Keys of the result are the caller's own copy.
Result<Resolved> Resolve(std::string_view user_id);
Result<bool> Has(std::string_view user_id, std::string_view key);
// Same answer as Has, resolved on the given handle (or open transaction) without the cache.
Result<bool> HasOn(db::Querier& q, std::string_view user_id, std::string_view key);
// Uncached resolution on the given handle.
Result<Resolved> ResolveOn(db::Querier& q, std::string_view user_id);

// The stored role and whether a ban is set; RECORD_NOT_FOUND when the user does not exist.
struct RoleAndBan {
  std::string role;
  bool banned = false;
};
Result<RoleAndBan> ReadRoleAndBan(db::Querier& q, std::string_view user_id);
// "<what> not found" under the data layer's not-found code.
Error not_found(std::string_view what);

// Drops every cached set, advances the epoch, then runs the flush hooks in
// registration order on the caller's thread, outside every lock.
void Flush();
// Registers a hook run after every Flush; the returned function unregisters it
// (calling it again changes nothing).
std::function<void()> OnFlush(std::function<void()> hook);
uint64_t currentEpoch();

// Member user ids of a user group; virtual groups expand by role (banned users included).
Result<std::vector<std::string>> GetGroupMemberIDs(std::string_view group_id);
// Stored memberships of the user, then the virtual groups of the role.
Result<std::vector<std::string>> userGroupIDsWithRoleOn(db::Querier& q, std::string_view user_id,
                                                        std::string_view role);

// ---- Wiring ---------------------------------------------------------------

struct Timings {
  std::chrono::milliseconds cache_ttl{std::chrono::seconds(60)};
};
void SetTimings(const Timings& t);

// The database the cached checks read. Start-up binds the process handle; a
// change of handle empties the cache at the next store.
void BindDatabase(db::Db* handle);
db::Db* Database();
// Rises with every BindDatabase, so caches of the bound database know to start over.
uint64_t BindEpoch();

}  // namespace qirova::perm
