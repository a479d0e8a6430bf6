// An administrator's role change and the removal rules of an account.
#include <boost/json.hpp>

#include "badges/shown.h"
#include "common/log.h"
#include "db/record.h"
#include "hooks/hooks.h"
#include "perm/perm.h"
#include "users/accounts.h"
#include "users/permission_push.h"
#include "ws/channel_sight.h"

namespace qirova::users {
namespace json = boost::json;

namespace {

using admin::refuse;

// The caller and the target of a change; `rule_message` answers a non-owner caller
// who targets anyone but a member.
Outcome<db::User> targetOf(db::Db& db, const Actor& a, std::string_view target_id, std::string_view rule_message) {
  auto caller = db::find<db::User>(db, a.user_id);
  if (!caller || !*caller) return std::unexpected(refuse(403, "FORBIDDEN", "Permission denied"));
  auto target = db::find<db::User>(db, target_id);
  if (!target || !*target) return std::unexpected(refuse(404, "NOT_FOUND", "User not found"));
  if ((*caller)->role != "owner" && (*target)->role != "member") return std::unexpected(refuse(403, "FORBIDDEN", rule_message));
  return **target;
}

}  // namespace

Outcome<db::User> ChangeRole(const AccountDeps& d, const Actor& a, std::string_view target_id,
                             const std::optional<std::string>& role) {
  if (target_id == a.user_id) return std::unexpected(refuse(400, "BAD_REQUEST", "Cannot change your own role"));
  if (!role || role->empty()) return std::unexpected(refuse(400, "BAD_REQUEST", "Role is required"));
  if (*role != "admin" && *role != "member")
    return std::unexpected(refuse(400, "BAD_REQUEST", "Role must be 'admin' or 'member'"));
  db::Db& db = *d.db;
  auto target = targetOf(db, a, target_id, "Only the owner can change a non-member's role");
  if (!target) return target;
  db::User t = std::move(*target);
  if (t.role == "owner") return std::unexpected(refuse(403, "FORBIDDEN", "Cannot change owner's role"));
  if (t.role == "bot") return std::unexpected(refuse(403, "FORBIDDEN", "Cannot change bot's role"));
  // The administrator key comes and goes with the role: the channels the target
  // sees before, to send him what he gains or loses.
  const ws::ChannelSight sight = ws::SnapshotChannelSight(db, {t.id});
  auto n = db.exec("UPDATE users SET role = ? WHERE id = ?", *role, t.id);
  if (!n) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to update role"));
  if (*n == 0) return std::unexpected(refuse(404, "NOT_FOUND", "User not found"));  // removed meanwhile
  const std::string old_role = t.role;
  t.role = *role;
  perm::Flush();
  pushPermissions(t.id);
  ws::PushChannelSightDiff(db, sight);
  admin::audit(db, a, "change_role", "user", t.id, old_role + " -> " + *role);
  hooks::Broadcast("USER_UPDATE", user_update_payload(t));
  badges::broadcastUserBadges(db, t.id);
  return t;
}

Outcome<void> RemoveUser(const AccountDeps& d, const Actor& a, std::string_view target_id) {
  if (target_id == a.user_id) return std::unexpected(refuse(400, "BAD_REQUEST", "Cannot delete yourself"));
  auto target = targetOf(*d.db, a, target_id, "Only the owner can remove a non-member");
  if (!target) return std::unexpected(target.error());
  const db::User& t = *target;
  if (t.role == "bot") return std::unexpected(refuse(403, "FORBIDDEN", "Cannot remove bot user"));
  if (t.role == "owner") return std::unexpected(refuse(403, "FORBIDDEN", "Cannot remove an owner"));
  auto st = DeleteUserCascade(*d.db, d.upload_dir, t, a);
  if (!st) {
    if (st.error().code == kErrUserGone) return std::unexpected(refuse(404, "NOT_FOUND", "User not found"));
    log::error("[users] delete user error", {{"req_id", json::value(a.request_id)}, {"err", json::value(st.error().message)}});
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to delete user"));
  }
  return {};
}

}  // namespace qirova::users
