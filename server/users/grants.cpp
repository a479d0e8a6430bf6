/*
 * Lists permission grants with the actor's authority over each user group, and creates or deletes
 * one grant at a time. Both changes run their checks, snapshot the channel sight of the affected
 * users when the key is administrator, write, and hand over to afterChange for the pushes, the
 * event and the audit row. The actor must hold the key he grants or revokes, and a user-group
 * subject must also pass groupRule, whose text ends up in the audit row. A creation holds
 * LockGrantSubjects from before its insert until its events are out.
 */
#include "users/grants.h"

#include <boost/json.hpp>
#include <mutex>

#include "common/crypto.h"
#include "common/log.h"
#include "db/record.h"
#include "perm/authority.h"
#include "perm/perm.h"
#include "users/permission_push.h"
#include "ws/channel_sight.h"

namespace qirova::users {
namespace json = boost::json;

namespace {

constexpr std::string_view kGroupRefusal = "Cannot modify grants of a group that holds permissions you lack";
constexpr std::string_view kSubjectGone = "SUBJECT_GONE";

Refusal refuse(int status, std::string_view code, std::string_view message, json::object details = {}) {
  auto r = admin::refuse(status, code, message);
  r.details = std::move(details);
  return r;
}
Refusal checkFailed() { return refuse(500, "INTERNAL_ERROR", "Permission check failed"); }

// The subject's row and the answer when it is missing; nullopt for an unknown type.
struct SubjectKind {
  const char* count_sql;
  std::string_view missing;
};
// Doubles as the list of accepted subject types. The SQL is fixed text for each type, so a
// request's type selects a statement but never becomes part of one.
std::optional<SubjectKind> subjectKind(std::string_view type) {
  if (type == "user") return SubjectKind{"SELECT COUNT(*) FROM users WHERE id = ?", "Subject user not found"};
  if (type == "user_group")
    return SubjectKind{"SELECT COUNT(*) FROM user_groups WHERE id = ?", "Subject group not found"};
  return std::nullopt;
}

Result<bool> rowExists(db::Querier& q, const char* sql, std::string_view id) {
  auto n = q.scalar_int(sql, id);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0) != 0;
}

// The group rule for a user-group subject; the audit suffix ("; group held <summary
// before the change>") when allowed.
Outcome<std::string> groupRule(const Actor& a, std::string_view group_id) {
  // One verdict feeds both the refusal and the audit suffix, so the two cannot disagree about what
  // the group held.
  auto v = perm::CanAdministerGroupVerdict(a.user_id, group_id);
  if (!v) return std::unexpected(checkFailed());
  if (!v->can_administer) return std::unexpected(GroupAdministrationRefusal(kGroupRefusal, *v));
  return "; group held " + v->authority.Summary();
}

// The subject exists, the group rule holds, the actor holds the key, no equal grant exists.
Outcome<std::string> checkCreate(db::Db& db, const Actor& a, const GrantRequest& b, const SubjectKind& kind) {
  // The order fixes which refusal wins: missing subject 404, group rule, key not held 403,
  // duplicate 409. A user subject skips the group rule and adds nothing to the audit text.
  auto found = rowExists(db, kind.count_sql, b.subject_id);
  if (!found) return std::unexpected(checkFailed());
  if (!*found) return std::unexpected(refuse(404, "NOT_FOUND", kind.missing));
  std::string suffix;
  if (b.subject_type == "user_group") {
    auto s = groupRule(a, b.subject_id);
    if (!s) return s;
    suffix = std::move(*s);
  }
  auto held = perm::Has(a.user_id, b.permission);
  if (!held) return std::unexpected(checkFailed());
  if (!*held)
    return std::unexpected(refuse(403, "FORBIDDEN", "Cannot grant a permission you do not hold",
                                  json::object{{"permission", b.permission}}));
  // Equal means the same key, subject type and subject id in the server scope, which is the scope
  // CreateGrant stores; the same key for another subject is no duplicate.
  auto dup = db.scalar_int(
      "SELECT COUNT(*) FROM permission_grants WHERE permission = ? AND subject_type = ? AND subject_id = ? "
      "AND scope_type = 'server' AND scope_id = ''",
      b.permission, b.subject_type, b.subject_id);
  if (!dup) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to create grant"));
  if (dup->value_or(0) != 0) return std::unexpected(refuse(409, "CONFLICT", "Grant already exists"));
  return suffix;
}

// The insert, only while the subject still exists.
Outcome<void> insertGrant(db::Db& db, const Actor& a, db::PermissionGrant& g, const SubjectKind& kind) {
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // Repeats the count from checkCreate inside the transaction. A subject deleted in between
    // comes back as kSubjectGone and is answered with the same 404 as one that was never there.
    auto still = rowExists(tx, kind.count_sql, g.subject_id);
    if (!still) return std::unexpected(still.error());
    if (!*still) return fail(std::string(kSubjectGone), "grant subject deleted meanwhile");
    return db::insert(tx, g);
  });
  if (st) return {};
  if (st.error().code == kSubjectGone) return std::unexpected(refuse(404, "NOT_FOUND", kind.missing));
  // Reached when an equal grant was inserted after the duplicate check in checkCreate; both cases
  // answer the same 409.
  if (isDuplicateGrantErr(st.error())) return std::unexpected(refuse(409, "CONFLICT", "Grant already exists"));
  log::error("[perm] grant insert failed", {{"req_id", json::value(a.request_id)}, {"error", json::value(st.error().message)}});
  return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to create grant"));
}

// Flush, pushes (with the channel diff when administrator moved), event, audit.
void afterChange(db::Db& db, const Actor& a, const db::PermissionGrant& g, const ws::ChannelSight& sight,
                 const std::string& suffix, bool created) {
  // The flush has to precede the pushes and the channel diff, which would otherwise be worked out
  // from the permissions before the change.
  perm::Flush();
  pushPermissionsForSubject(g.subject_type, g.subject_id);
  ws::PushChannelSightDiff(db, sight);
  if (created) broadcastGrantCreated(g);
  else broadcastGrantsDeleted({g.id});
  admin::audit(db, a, created ? "grant_permission" : "revoke_permission", g.subject_type, g.subject_id,
               "permission: " + g.permission + suffix);
}

// Must be called before the write. Keys other than administrator return a default sight, so
// afterChange can call the diff without a condition of its own.
ws::ChannelSight sightBefore(db::Db& db, const db::PermissionGrant& g) {
  if (g.permission != perm::kAdministrator) return {};
  return ws::SnapshotChannelSight(db, subjectUsers(g.subject_type, g.subject_id));
}

}  // namespace

// The function-local static gives the whole process one mutex, built on the first call. The
// returned lock owns it, so a caller must keep it in a named variable; a dropped result would
// unlock at once.
std::unique_lock<common::RankedMutex> LockGrantSubjects() {
  static common::RankedMutex mu(common::LockRank::GrantSubjects);
  return std::unique_lock<common::RankedMutex>(mu);
}

Outcome<GrantList> ListGrants(db::Db& db, const Actor& a) {
  GrantList out;
  // The rowid settles the order of grants that share a created_at.
  auto grants = db::select<db::PermissionGrant>(db, "ORDER BY created_at ASC, rowid ASC");
  if (!grants) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to query grants"));
  out.grants = std::move(*grants);
  std::vector<std::string> ids;
  auto st = db.query("SELECT id FROM user_groups ORDER BY type ASC, name ASC",
                     [&](const db::Row& r) { ids.push_back(r.text(0)); });
  if (!st) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to query groups"));
  // One call covers all groups, and the loop below relies on a verdict for each id, since at()
  // does not tolerate a missing one.
  auto verdicts = perm::CanAdministerGroups(a.user_id, ids);
  if (!verdicts) {
    log::error("[perm] group authority check failed",
               {{"req_id", json::value(a.request_id)}, {"error", json::value(verdicts.error().message)}});
    return std::unexpected(checkFailed());
  }
  for (const auto& id : ids) {
    const auto& v = verdicts->at(id);
    // Filled by position: has_terminal lands in owner_only. Reordering the flags in
    // GroupAuthorityEntry would swap them without a compile error.
    out.group_authority.push_back({id, v.can_administer, v.authority.has_terminal, v.needs_content});
  }
  return out;
}

Outcome<db::PermissionGrant> CreateGrant(db::Db& db, const Actor& a, const std::optional<GrantRequest>& req) {
  if (!req) return std::unexpected(refuse(400, "BAD_REQUEST", "permission, subject_type and subject_id are required"));
  const GrantRequest& b = *req;
  // Tested ahead of the holding check, so an unknown key is a 400 and not a 403.
  if (!perm::IsValidKey(b.permission))
    return std::unexpected(refuse(400, "BAD_REQUEST", "Unknown permission key", json::object{{"permission", b.permission}}));
  auto kind = subjectKind(b.subject_type);
  if (!kind) return std::unexpected(refuse(400, "BAD_REQUEST", "subject_type must be 'user' or 'user_group'"));
  auto suffix = checkCreate(db, a, b, *kind);
  if (!suffix) return std::unexpected(suffix.error());

  db::PermissionGrant g;
  g.id = crypto::uuid_v4();
  g.permission = b.permission;
  g.subject_type = b.subject_type;
  g.subject_id = b.subject_id;
  g.scope_type = "server";
  g.scope_id = "";
  g.created_by = a.user_id;
  auto sight = sightBefore(db, g);
  // Held until the function returns, so a subject's deletion that takes the same lock cannot send
  // its events between this insert and the grant's own event.
  auto lock = LockGrantSubjects();
  if (auto ins = insertGrant(db, a, g, *kind); !ins) return std::unexpected(ins.error());
  afterChange(db, a, g, sight, *suffix, true);
  return g;
}

Outcome<void> DeleteGrant(db::Db& db, const Actor& a, std::string_view grant_id) {
  auto found = db::find<db::PermissionGrant>(db, std::string(grant_id));
  if (!found) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to query grant"));
  if (!*found) return std::unexpected(refuse(404, "NOT_FOUND", "Grant not found"));
  // Kept as a local copy because the pushes, the event and the audit row need the grant's key and
  // subject after its row is gone.
  const db::PermissionGrant g = std::move(**found);
  // Comes before the permission checks, so holding the key does not help to delete a system grant.
  if (g.created_by == "system") return std::unexpected(refuse(400, "BAD_REQUEST", "Cannot delete a protected system grant"));

  auto held = perm::Has(a.user_id, g.permission);
  if (!held) return std::unexpected(checkFailed());
  if (!*held)
    return std::unexpected(refuse(403, "FORBIDDEN", "Cannot revoke a permission you do not hold",
                                  json::object{{"permission", g.permission}}));
  std::string suffix;
  if (g.subject_type == "user_group") {
    auto s = groupRule(a, g.subject_id);
    if (!s) return std::unexpected(s.error());
    suffix = std::move(*s);
  }

  auto sight = sightBefore(db, g);
  auto del = db.exec("DELETE FROM permission_grants WHERE id = ?", g.id);
  if (!del) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to delete grant"));
  if (*del == 0) return std::unexpected(refuse(404, "NOT_FOUND", "Grant not found"));  // a concurrent delete won
  afterChange(db, a, g, sight, suffix, false);
  return {};
}

}  // namespace qirova::users
