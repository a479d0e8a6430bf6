#pragma once
// Invite codes: made from the secure random source, shown whole only by the
// create answer and the list, named by their first six characters in audit rows.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "admin/service.h"
#include "db/schema_accounts.h"

namespace qirova::admin {

// 12 lower-case hex digits from 6 secure random bytes; "" when the source fails.
std::string GenerateInviteCode();
// The first six characters and "..." (shorter codes unchanged).
std::string InviteCodeAuditID(std::string_view code);
// "max_uses: N, expires_at: <RFC 3339 | never>".
std::string InviteCodeAuditDetails(const db::InviteCode& c);
boost::json::object InviteCodeJSON(const db::InviteCode& c);

// Every code, newest first.
Outcome<boost::json::array> ListInviteCodes(db::Db& db, const Actor& actor);
// `max_uses` stored as given; `expires_in` seconds > 0 sets an expiry (capped at
// 100 years). Audits "create_invite_code". The stored row.
Outcome<db::InviteCode> CreateInviteCode(db::Db& db, const Actor& actor, int64_t max_uses, int64_t expires_in);
// Removes the code (none is no error); audited only when a row went.
Outcome<void> DeleteInviteCode(db::Db& db, const Actor& actor, std::string_view code);

}  // namespace qirova::admin
