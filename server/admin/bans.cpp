/*
 * Bans and unbans accounts and IP addresses. For accounts, BanUser and UnbanUser check who may act
 * on whom, then ApplyBan or ApplyUnban changes the row under locks and pushes the effects to
 * sessions, and the audit entry comes last. The locks are taken in one fixed order: the account's
 * row lock, the shared ban lock, then for a ban the account's write lock. IP bans take none of
 * these; they change one row and then drop the rate limiter's cached bans.
 */
#include "admin/bans.h"

#include <mutex>

#include "common/row_lock.h"
#include "common/timeutil.h"
#include "db/changed.h"
#include "db/record.h"
#include "hooks/hooks.h"
#include "http/ipaddr.h"
#include "perm/perm.h"
#include "perm/push.h"
#include "ratelimit/ratelimit.h"

namespace qirova::admin {
namespace json = boost::json;

namespace {

// Serialises every ban and unban with its pushes and closes; taken under the account's
// row lock, before its write lock (common/lock_order.h).
common::RankedMutex& banLock() {
  // A function-local static is built on first use, thread-safely, so the mutex does not depend on
  // the initialisation order of other globals.
  static common::RankedMutex m(common::LockRank::Bans);
  return m;
}

Outcome<db::User> loadTarget(db::Db& db, std::string_view id) {
  // A failed read and a missing row both end as "not found" here, so callers cannot tell them
  // apart.
  auto u = db::find<db::User>(db, id);
  if (!u || !*u) return std::unexpected(refuse(404, "NOT_FOUND", "User not found"));
  return std::move(**u);
}

// Who may act on the target: only the owner acts on anyone but a member.
Outcome<db::User> checkTarget(db::Db& db, const Actor& actor, std::string_view target_id, bool unban) {
  // The actor's role is read from the database at this moment and not taken from the Actor passed
  // in, so a role changed since then counts.
  auto a = db::find<db::User>(db, actor.user_id);
  if (!a || !*a) return std::unexpected(refuse(403, "FORBIDDEN", "Permission denied"));
  auto t = loadTarget(db, target_id);
  if (!t) return t;
  // These two refusals hold even for the owner, and apply to bans only: an unban goes straight to
  // the role rule below.
  if (!unban) {
    if (t->role == "owner") return std::unexpected(refuse(403, "FORBIDDEN", "Cannot ban owner"));
    if (t->role == "bot") return std::unexpected(refuse(403, "FORBIDDEN", "Cannot ban bot"));
  }
  // With an actor of role "admin", a target of role "member" passes and another "admin" is
  // refused; with an actor of role "owner" both pass.
  if ((*a)->role != "owner" && t->role != "member")
    return std::unexpected(refuse(403, "FORBIDDEN", unban ? "Only the owner can unban a non-member"
                                                          : "Only the owner can ban a non-member"));
  return t;
}

json::object ipBanJson(const db::IPBan& b) {
  json::object o{{"ip", b.ip}, {"reason", b.reason}, {"banned_by", b.banned_by}, {"source", b.source}};
  // A ban without an end is written as an explicit null, so the key is present in every object.
  o["expires_at"] = b.expires_at ? json::value(time::format_rfc3339(*b.expires_at)) : json::value(nullptr);
  o["created_at"] = time::format_rfc3339(b.created_at);
  return o;
}

}  // namespace

// Can be called without BanUser, so it repeats the role refusal itself. It checks no actor and
// writes no audit row; both are left to the caller.
Status ApplyBan(db::Db& db, std::string_view reason, const db::User& target) {
  if (target.role == "owner" || target.role == "bot") return fail("cannot ban a " + target.role);
  // The account's row lock, as its removal holds it: USER_BANNED never follows the removal.
  std::lock_guard row(common::RowLock(common::RowKind::User, target.id));
  std::lock_guard lock(banLock());
  // Alone on the account's writes: each send that stored before the ban is announced
  // first, and each one after it finds the account banned in its own insert.
  std::lock_guard writes(common::AccountWriteLock(target.id));
  auto n = db.exec("UPDATE users SET banned_at = ?, ban_reason = ?, status = 'offline' WHERE id = ?",
                   db::time_text(time::now()), reason, target.id);
  // An update that matched no row becomes an error here, which BanUser turns into 404. Returning
  // now also keeps the pushes and session closes below from running for an account that was not
  // changed.
  if (auto st = db::require_changed(n, "user"); !st) return st;
  perm::Flush();
  perm::pushPermissions(target.id);
  hooks::Broadcast("USER_BANNED", json::object{{"user_id", target.id}});
  hooks::RevokeUserSessions(target.id, hooks::RevocationBanned);
  hooks::EndRelayAllocations(target.id);
  return {};
}

// Clears the ban time and reason but leaves status at the 'offline' that the ban wrote. No session
// is closed and no event is broadcast; only the permissions are pushed.
Status ApplyUnban(db::Db& db, const db::User& target) {
  std::lock_guard row(common::RowLock(common::RowKind::User, target.id));
  std::lock_guard lock(banLock());
  auto n = db.exec("UPDATE users SET banned_at = NULL, ban_reason = '' WHERE id = ?", target.id);
  if (auto st = db::require_changed(n, "user"); !st) return st;
  perm::Flush();
  perm::pushPermissions(target.id);
  return {};
}

Outcome<void> BanUser(db::Db& db, const Actor& actor, std::string_view target_id, std::string_view reason,
                      const BanAuditText& details) {
  if (actor.user_id == target_id) return std::unexpected(refuse(400, "BAD_REQUEST", "Cannot ban yourself"));
  auto t = checkTarget(db, actor, target_id, false);
  if (!t) return std::unexpected(t.error());
  // The account can vanish between the check above and the update, so a row that is gone is
  // answered like an unknown user and not as an internal error.
  if (auto st = ApplyBan(db, reason, *t); !st) {
    if (db::is_row_gone(st.error())) return std::unexpected(refuse(404, "NOT_FOUND", "User not found"));
    return std::unexpected(internal(actor, "Failed to ban user", st.error()));
  }
  audit(db, actor, "ban_user", "user", target_id, details ? details(*t) : "reason: " + std::string(reason));
  return {};
}

Outcome<void> UnbanUser(db::Db& db, const Actor& actor, std::string_view target_id, const BanAuditText& details) {
  auto t = checkTarget(db, actor, target_id, true);
  if (!t) return std::unexpected(t.error());
  if (auto st = ApplyUnban(db, *t); !st) {
    if (db::is_row_gone(st.error())) return std::unexpected(refuse(404, "NOT_FOUND", "User not found"));
    return std::unexpected(internal(actor, "Failed to unban user", st.error()));
  }
  // The target was loaded before the unban, so the details callback still sees the ban time and
  // reason that have just been cleared.
  audit(db, actor, "unban_user", "user", target_id, details ? details(*t) : "");
  return {};
}

// Gives one spelling per address, so that creating and deleting a ban meet on the same key. Text
// that does not parse as an address is kept as it came and not refused.
std::string BanListAddress(std::string_view ip) {
  auto c = http::canonical_address(ip);
  return c ? *c : std::string(ip);
}

Outcome<json::array> ListIPBans(db::Db& db, const Actor& actor) {
  auto rows = db::select<db::IPBan>(db, "ORDER BY created_at DESC, rowid DESC");
  if (!rows) return std::unexpected(internal(actor, "Failed to list IP bans", rows.error()));
  json::array out;
  for (const auto& b : *rows) out.push_back(ipBanJson(b));
  return out;
}

Outcome<json::object> CreateIPBan(db::Db& db, const Actor& actor, std::string_view ip, std::string_view reason) {
  if (ip.empty()) return std::unexpected(refuse(400, "BAD_REQUEST", "IP is required"));
  const std::string addr = BanListAddress(ip);
  // The whole row is rewritten: a repeated ban carries the new reason, author and time.
  auto n = db.exec(
      "INSERT INTO ip_bans (ip, reason, banned_by, source, expires_at, created_at) VALUES (?, ?, ?, 'manual', NULL, ?) "
      "ON CONFLICT(ip) DO UPDATE SET reason = excluded.reason, banned_by = excluded.banned_by, source = 'manual', "
      "expires_at = NULL, created_at = excluded.created_at",
      addr, reason, actor.user_id, db::time_text(time::now()));
  // Runs before the result is looked at, so the cache is dropped after a failed write too.
  // DeleteIPBan does the same.
  ratelimit::InvalidateIPBanCache();
  if (!n) return std::unexpected(internal(actor, "Failed to create IP ban", n.error()));
  // The answer is built from the row as stored, read again by the canonical address. If it was
  // deleted in between, the call reports a failure although the insert went through, and no audit
  // row is written.
  auto row = db::find<db::IPBan>(db, addr);
  if (!row || !*row)
    return std::unexpected(internal(actor, "Failed to create IP ban", row ? Error{"", "row vanished"} : row.error()));
  audit(db, actor, "ip_ban", "ip", addr, reason);
  return ipBanJson(**row);
}

Outcome<void> DeleteIPBan(db::Db& db, const Actor& actor, std::string_view ip) {
  const std::string addr = BanListAddress(ip);
  auto n = db.exec("DELETE FROM ip_bans WHERE ip = ?", addr);
  ratelimit::InvalidateIPBanCache();
  // Tests for a failed statement only, not for the number of rows: an address that was not banned
  // also ends in success and an audit row.
  if (!n) return std::unexpected(internal(actor, "Failed to remove IP ban", n.error()));
  audit(db, actor, "ip_unban", "ip", addr, "");
  return {};
}

}  // namespace qirova::admin
