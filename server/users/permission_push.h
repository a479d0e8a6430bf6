#pragma once
// Pushes that keep connected clients' permission sets current, and the grant
// events every session hears. Callers Flush first, so every pushed set is
// resolved after their change.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/schema_accounts.h"
#include "admin/service.h"
#include "perm/authority.h"

namespace qirova::users {

// PERMISSIONS_UPDATE {user_id, permissions, is_owner, epoch} to every session of the user.
// A failed resolution is logged and sends nothing (the client keeps its set until READY).
void pushPermissions(std::string_view user_id);
void pushPermissionsForUsers(const std::vector<std::string>& user_ids);
// "user": that user; "user_group": every member (virtual groups by role); else nothing.
void pushPermissionsForSubject(std::string_view subject_type, std::string_view subject_id);
// An empty set at the current epoch, without resolving (the user is gone).
void pushNoPermissions(std::string_view user_id);

// PERMISSION_GRANT_UPDATE {grant} to every session.
void broadcastGrantCreated(const db::PermissionGrant& g);
// One PERMISSION_GRANT_UPDATE {grant_id} per id, in order.
void broadcastGrantsDeleted(const std::vector<std::string>& grant_ids);
// Ids of the subject's grants (read in the transaction that deletes the subject); empty on failure.
std::vector<std::string> grantIDsForSubject(db::Querier& q, std::string_view subject_type,
                                            std::string_view subject_id);
bool isDuplicateGrantErr(const Error& e);

// The members a change of the subject's keys reaches (the user, or the group's members).
std::vector<std::string> subjectUsers(std::string_view subject_type, std::string_view subject_id);

// 403 FORBIDDEN for a refused group administration: the fixed content-manager
// message with details.permission when only manage_content is lacking, else `message`.
admin::Refusal GroupAdministrationRefusal(std::string_view message, const perm::GroupVerdict& v);

}  // namespace qirova::users
