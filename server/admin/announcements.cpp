/*
 * Keeps the announcement as a row of the server settings and tells connected sessions when it
 * changes. Sending and dismissing follow the same path: change the row and write the audit entry
 * in one transaction, leave on failure, and broadcast only after that. An empty message in the
 * broadcast stands for removal, which is why sending one is refused.
 */
#include "admin/announcements.h"

#include <boost/json/object.hpp>

#include "db/schema_accounts.h"
#include "hooks/hooks.h"

namespace qirova::admin {
namespace json = boost::json;

Outcome<void> SendAnnouncement(db::Db& db, const Actor& actor, std::string_view message) {
  if (message.empty()) return std::unexpected(refuse(400, "BAD_REQUEST", "Message is required"));
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    if (auto s = db::put_server_setting(tx, "announcement", message); !s) return s;
    return audit_tx(tx, actor, "announcement", "server", "", message);
  });
  if (!st) return std::unexpected(internal(actor, "Failed to send the announcement", st.error()));
  hooks::Broadcast("ANNOUNCEMENT", json::object{{"message", message}});
  return {};
}

Outcome<void> DismissAnnouncement(db::Db& db, const Actor& actor) {
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    auto n = tx.exec("DELETE FROM server_settings WHERE \"key\" = 'announcement'");
    if (!n) return std::unexpected(n.error());
    // Nothing to delete still counts as success, so the audit row is skipped but the broadcast
    // below is reached.
    if (*n == 0) return {};
    return audit_tx(tx, actor, "dismiss_announcement", "server", "", "");
  });
  if (!st) return std::unexpected(internal(actor, "Failed to remove the announcement", st.error()));
  hooks::Broadcast("ANNOUNCEMENT", json::object{{"message", ""}});
  return {};
}

std::string RegistrationMode(db::Db& db) {
  auto v = db::get_server_setting(db, "registration_mode");
  // Three cases end in "open": the read failed, there is no row, or the stored word is empty.
  return v && *v && !(*v)->empty() ? **v : std::string("open");
}

}  // namespace qirova::admin
