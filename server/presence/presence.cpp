/*
 * Writes account status with single conditional updates and reads user cards; a database error is
 * passed on, while an update matching no row still succeeds.
 */
#include "presence/presence.h"

namespace qirova::presence {

Status MarkOnline(db::Db& db, std::string_view user_id) {
  // The old status is not checked here, so passing a dnd account would overwrite it.
  auto st = db.exec("UPDATE users SET status = 'online' WHERE id = ? AND banned_at IS NULL", user_id);
  if (!st) return fail(st.error());
  return {};
}

Status MarkOffline(db::Db& db, std::string_view user_id) {
  auto st = db.exec("UPDATE users SET status = 'offline' WHERE id = ? AND status = 'online'", user_id);
  if (!st) return fail(st.error());
  return {};
}

Result<std::optional<UserCard>> ReadUserCard(db::Querier& q, std::string_view user_id) {
  std::optional<UserCard> card;
  auto st = q.query(
      "SELECT id, username, nickname, avatar_url, avatar_border_color, role, status FROM users WHERE id = ? LIMIT 1",
      [&](const db::Row& r) {
        // Runs only for a found row; the column order must match UserCard's fields.
        card = UserCard{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6)};
      },
      user_id);
  if (!st) return fail(st.error());
  return card;
}

}  // namespace qirova::presence
