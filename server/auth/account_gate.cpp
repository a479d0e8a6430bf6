/*
 * Looks up one account by id, either as the fields the handshake needs or as the username alone,
 * and keeps a failed query (an error) apart from an account that does not exist (an empty
 * optional).
 */
#include "auth/account_gate.h"

#include "db/record.h"
#include "db/schema_accounts.h"

namespace qirova::auth {

Result<std::optional<AccountGate>> ReadAccountGate(db::Querier& q, std::string_view user_id) {
  auto u = db::find<db::User>(q, std::string(user_id));
  if (!u) return fail(u.error());
  if (!*u) return std::optional<AccountGate>{};
  const db::User& r = **u;
  return AccountGate{r.status, r.username, r.signed_eula_version, r.signed_privacy_version, r.banned_at.has_value(),
                     r.credentials_changed_at};
}

Result<std::optional<std::string>> AccountUsername(db::Querier& q, std::string_view user_id) {
  return q.scalar_text("SELECT username FROM users WHERE id = ? LIMIT 1", user_id);
}

}  // namespace qirova::auth
