/*
 * Builds the server card from settings, the stored credential and user counts. buildServer reads
 * the name, mode and icon, and runs a count only if the credential allows it to be shown, passing
 * it through Bucket so that the exact number never reaches the card. The admin status uses the
 * same helpers, so a change here alters both.
 */
#include "hub/card.h"

#include <algorithm>

namespace qirova::hub {

std::string Bucket(int64_t n) {
  if (n <= 0) return "0";
  if (n < 5) return "1-4";
  if (n < 20) return "5-19";
  if (n < 100) return "20-99";
  return "100+";
}

bool ValidIconPath(std::string_view p) {
  constexpr std::string_view prefix = "/uploads/hub/";
  if (!p.starts_with(prefix)) return false;
  p.remove_prefix(prefix.size());
  // Guarantees that the loop below can read 32 characters and that something is left for the
  // extension.
  if (p.size() < 33) return false;
  for (size_t i = 0; i < 32; ++i)
    if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
  auto ext = p.substr(32);
  return ext == ".png" || ext == ".jpg" || ext == ".webp";
}

Result<int64_t> CountMembers(db::Db& db) {
  // A comparison with NULL is not true in SQL, so each test names NULL explicitly; otherwise users
  // with an unset role, ban or verified column would drop out of the count.
  auto n = db.scalar_int(
      "SELECT COUNT(*) FROM users WHERE (role IS NULL OR role <> 'bot') AND (banned_at IS NULL OR banned_at = '') "
      "AND (verified IS NULL OR verified <> 0)");
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

Result<int64_t> CountOnline(db::Db& db, const std::vector<std::string>& ids) {
  int64_t total = 0;
  // 1201 ids run as 500, 500 and 201, and an empty list runs no statement. An id repeated in two
  // batches would count twice.
  for (size_t at = 0; at < ids.size(); at += 500) {
    size_t len = std::min<size_t>(500, ids.size() - at);
    std::vector<db::Value> args(ids.begin() + at, ids.begin() + at + len);
    int64_t n = 0;
    auto st = db.query_v("SELECT COUNT(*) FROM users WHERE id IN (" + db::placeholders(len) +
                             ") AND (role IS NULL OR role <> 'bot') AND (status IS NULL OR status <> 'invisible')",
                         args, [&](const db::Row& r) { n = r.i64(0); });
    if (!st) return std::unexpected(st.error());
    total += n;
  }
  return total;
}

Result<std::string> ServerName(db::Db& db) {
  auto v = db::get_server_setting(db, "server_name");
  if (!v) return std::unexpected(v.error());
  return v->value_or("");
}

std::string effectiveRegistrationMode(db::Db& db) {
  auto v = db::get_server_setting(db, "registration_mode");
  // A failed read, a missing setting and an unknown value all end as "open".
  if (v && *v && (**v == "open" || **v == "email" || **v == "closed" || **v == "invite")) return **v;
  return "open";
}

Result<Server> buildServer(const CardSource& src, const Credential& cred) {
  auto name = ServerName(*src.db);
  if (!name) return std::unexpected(name.error());
  Server s;
  s.name = *name;
  s.registration_mode = effectiveRegistrationMode(*src.db);
  s.description = cred.description;
  s.app_version = src.app_version;
  s.protocol = src.protocol;
  if (ValidIconPath(cred.icon_path)) s.icon_path = cred.icon_path;
  if (cred.show_members) {
    auto n = CountMembers(*src.db);
    if (!n) return std::unexpected(n.error());
    s.members = Bucket(*n);
  }
  if (cred.show_online) {
    auto n = CountOnline(*src.db, src.online_ids ? src.online_ids() : std::vector<std::string>{});
    if (!n) return std::unexpected(n.error());
    s.online = Bucket(*n);
  }
  return s;
}

}  // namespace qirova::hub
