/*
 * Turns permission and grant changes into events for clients. A push for a subject first expands
 * it to user ids, then goes out user by user through perm, while grant events are broadcast
 * through hooks. The other helpers serve the code making a change: they collect grant ids ahead of
 * a deletion, recognise a duplicate insert and build the refusal for group administration.
 */
#include "users/permission_push.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/log.h"
#include "db/record.h"
#include "hooks/hooks.h"
#include "perm/perm.h"
#include "perm/push.h"

namespace qirova::users {
namespace json = boost::json;

namespace {
constexpr std::string_view kContentManagerMessage =
    "Missing permission: manage_content \xE2\x80\x94 a user group assigned to a channel group that holds page "
    "channels can only be managed (members, deletion, grants) by content managers";

}  // namespace

void pushPermissions(std::string_view user_id) { perm::pushPermissions(user_id); }

void pushPermissionsForUsers(const std::vector<std::string>& user_ids) {
  for (const auto& u : user_ids) pushPermissions(u);
}

std::vector<std::string> subjectUsers(std::string_view subject_type, std::string_view subject_id) {
  if (subject_type == "user") return {std::string(subject_id)};
  if (subject_type != "user_group") return {};
  auto ids = perm::GetGroupMemberIDs(subject_id);
  if (!ids) {
    log::warn("permissions push: group member expansion failed",
              {{"group_id", json::value(subject_id)}, {"error", json::value(ids.error().message)}});
    // A failed expansion looks like a group without members: the caller pushes to nobody and
    // carries on.
    return {};
  }
  // The list sits inside the Result, so without the explicit move it would be copied.
  return std::move(*ids);
}

void pushPermissionsForSubject(std::string_view subject_type, std::string_view subject_id) {
  pushPermissionsForUsers(subjectUsers(subject_type, subject_id));
}

void pushNoPermissions(std::string_view user_id) { perm::pushNoPermissions(user_id); }

void broadcastGrantCreated(const db::PermissionGrant& g) {
  hooks::Broadcast("PERMISSION_GRANT_UPDATE", json::object{{"grant", db::to_json(g)}});
}

void broadcastGrantsDeleted(const std::vector<std::string>& grant_ids) {
  // Shares its event name with a created grant; clients tell them apart by the key, grant_id here
  // and the whole grant there.
  for (const auto& id : grant_ids) hooks::Broadcast("PERMISSION_GRANT_UPDATE", json::object{{"grant_id", id}});
}

std::vector<std::string> grantIDsForSubject(db::Querier& q, std::string_view subject_type,
                                            std::string_view subject_id) {
  std::vector<std::string> out;
  // Ordering by rowid fixes the order in which broadcastGrantsDeleted later announces the ids.
  auto st = q.query("SELECT id FROM permission_grants WHERE subject_type = ? AND subject_id = ? ORDER BY rowid",
                    [&](const db::Row& r) { out.push_back(r.text(0)); }, subject_type, subject_id);
  if (!st) {
    log::warn("permissions push: grant id collection failed",
              {{"subject_type", json::value(subject_type)},
               {"subject_id", json::value(subject_id)},
               {"error", json::value(st.error().message)}});
    // Ids gathered before the error are dropped too, so the result is the full list or nothing.
    return {};
  }
  return out;
}

bool isDuplicateGrantErr(const Error& e) {
  // The text matches, which are case-sensitive, also accept errors that is_unique_violation does
  // not recognise.
  return db::is_unique_violation(e) || e.message.find("UNIQUE constraint failed") != std::string::npos ||
         e.message.find("duplicate key") != std::string::npos;
}

admin::Refusal GroupAdministrationRefusal(std::string_view message, const perm::GroupVerdict& v) {
  // Without needs_content the caller's message is used and no details are set; with it that
  // message is ignored.
  if (!v.needs_content) return admin::refuse(403, "FORBIDDEN", message);
  auto r = admin::refuse(403, "FORBIDDEN", kContentManagerMessage);
  r.details = json::object{{"permission", perm::kManageContent}};
  return r;
}

}  // namespace qirova::users
