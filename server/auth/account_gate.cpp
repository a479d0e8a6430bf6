#include "auth/account_gate.h"

#include "db/record.h"

namespace qirova::auth {

Result<std::optional<AccountGate>> ReadAccountGate(db::Querier& q, std::string_view user_id) {
  std::optional<AccountGate> row;
  auto st = q.query(
      "SELECT id, status, signed_eula_version, signed_privacy_version, banned_at, credentials_changed_at, username "
      "FROM users WHERE id = ? LIMIT 1",
      [&](const db::Row& r) {
        AccountGate u;
        u.status = r.text(1);
        u.eula = r.opt_text(2);
        u.privacy = r.opt_text(3);
        u.banned = !r.is_null(4);
        if (!r.is_null(5)) u.credentials_changed_at = db::parse_time(r.text_view(5));
        u.username = r.text(6);
        row = std::move(u);
      },
      user_id);
  if (!st) return fail(st.error());
  return row;
}

Result<std::optional<std::string>> AccountUsername(db::Querier& q, std::string_view user_id) {
  return q.scalar_text("SELECT username FROM users WHERE id = ? LIMIT 1", user_id);
}

}  // namespace qirova::auth
