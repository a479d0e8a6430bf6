#pragma once
// Account bans and address bans. ApplyBan / ApplyUnban are the one ban path:
// the ban routes and the assistant's tools both end in them.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "admin/service.h"
#include "db/schema_accounts.h"

namespace qirova::admin {

// Refuses an owner or bot ("cannot ban a owner"). Under the process-wide ban lock:
// the row (banned_at now, the reason, status "offline"), the permission flush, the
// user's own permission push, USER_BANNED {user_id} to everyone and the closing
// of the user's sessions and side sockets (4403 "BANNED").
Status ApplyBan(db::Db& db, std::string_view reason, const db::User& target);
// Under the same lock: the ban cleared, the flush and the user's permission push.
Status ApplyUnban(db::Db& db, const db::User& target);

// The audit details of a ban or unban, from the target as loaded; unset: the routes'
// own ("reason: <reason>" for a ban, nothing for an unban).
using BanAuditText = std::function<std::string(const db::User& target)>;

// The route rules around them (self, owner, bot, non-member targets), then the
// audit row "ban_user" / "unban_user" after the lock is released.
Outcome<void> BanUser(db::Db& db, const Actor& actor, std::string_view target_id, std::string_view reason,
                      const BanAuditText& details = {});
Outcome<void> UnbanUser(db::Db& db, const Actor& actor, std::string_view target_id, const BanAuditText& details = {});

// An address as ban lists store it: a bare address in its canonical text (mapped
// IPv4 as IPv4, IPv6 compressed lower-case), anything else kept as given.
std::string BanListAddress(std::string_view ip);

// Every row of ip_bans, newest first, expired automatic bans included.
Outcome<boost::json::array> ListIPBans(db::Db& db, const Actor& actor);
// Create-or-replace of a permanent manual ban; the middleware's copy is refreshed
// before this returns. The row as stored.
Outcome<boost::json::object> CreateIPBan(db::Db& db, const Actor& actor, std::string_view ip,
                                         std::string_view reason);
// Removes the address's rows (none is no error) and audits "ip_unban".
Outcome<void> DeleteIPBan(db::Db& db, const Actor& actor, std::string_view ip);

}  // namespace qirova::admin
