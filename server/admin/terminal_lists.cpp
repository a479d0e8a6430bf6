/*
 * Checks who may use the web terminal and edits the two lists that grant it. Both lists share one
 * set of functions: a TerminalList value picks the table, column, audit action and refusal texts,
 * so the add and remove paths differ only in data. Edits rely on the affected-row count of a
 * single statement instead of looking first, and write their audit row only after that statement
 * changed something. RequireOwner is a separate step that the list functions do not call
 * themselves, so a caller has to run it before them.
 */
#include "admin/terminal_lists.h"

#include <boost/json/object.hpp>

#include "common/timeutil.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "hooks/hooks.h"
#include "perm/access.h"
#include "perm/perm.h"

namespace qirova::admin {
namespace json = boost::json;

namespace {

// The table and column names are joined into the SQL text, so they have to stay constants from
// this file; ids are bound as parameters instead.
struct ListText {
  const char* table;
  const char* column;
  const char* add_action;
  const char* remove_action;
  const char* detail_name;  // "user" / "group"
  const char* already;
  const char* missing;
};

const ListText& text(TerminalList which) {
  static const ListText users{"terminal_users",        "user_id",
                              "add_terminal_user",     "remove_terminal_user",
                              "user",                  "User already has terminal access",
                              "User not found in terminal access list"};
  static const ListText groups{"terminal_user_groups",     "user_group_id",
                               "add_terminal_user_group",  "remove_terminal_user_group",
                               "group",                    "Group already has terminal access",
                               "Group not found in terminal access list"};
  return which == TerminalList::Users ? users : groups;
}

}  // namespace

// Any failure to read the caller, a database error as well as an unknown user, ends in the same
// 403, so an unreadable role does not pass.
Outcome<void> RequireOwner(db::Db& db, std::string_view user_id) {
  auto rb = perm::ReadRoleAndBan(db, user_id);
  if (!rb) return std::unexpected(refuse(403, "FORBIDDEN", "Permission denied"));
  if (rb->role != "owner") return std::unexpected(refuse(403, "FORBIDDEN", "Owner only"));
  return {};
}

// An unknown user is an ordinary answer with both flags false, while any other read error is a
// 500. The two flags are independent: has_access is whatever CanAccessTerminal says, and is_owner
// comes from the role read here.
Outcome<TerminalAccess> CheckTerminalAccess(db::Db& db, const Actor& actor) {
  auto rb = perm::ReadRoleAndBan(db, actor.user_id);
  if (!rb) {
    if (perm::IsUnknownUser(rb.error())) return TerminalAccess{};
    return std::unexpected(internal(actor, "Failed to check terminal access", rb.error()));
  }
  auto ok = perm::CanAccessTerminal(actor.user_id);
  if (!ok) return std::unexpected(internal(actor, "Failed to check terminal access", ok.error()));
  return TerminalAccess{*ok, rb->role == "owner"};
}

Outcome<json::array> ListTerminalEntries(db::Db& db, const Actor& actor, TerminalList which) {
  json::array out;
  Status st;
  if (which == TerminalList::Users) {
    // The inner join drops entries whose user is gone. Entries with the same created_at keep a
    // stable order through rowid.
    st = db.query("SELECT u.id, u.username, u.nickname FROM terminal_users t JOIN users u ON u.id = t.user_id "
                  "ORDER BY t.created_at, t.rowid",
                  [&](const db::Row& r) {
                    out.push_back(json::object{{"id", r.text(0)}, {"username", r.text(1)}, {"nickname", r.text(2)}});
                  });
  } else {
    st = db.query("SELECT " + db::columns<db::UserGroup>("g") +
                      " FROM terminal_user_groups t JOIN user_groups g ON g.id = t.user_group_id "
                      "ORDER BY t.created_at, t.rowid",
                  [&](const db::Row& r) { out.push_back(db::to_json(db::scan<db::UserGroup>(r))); });
  }
  // Rows collected before a failure are thrown away, so a caller does not mistake a partial list
  // for the whole one.
  if (!st) return std::unexpected(internal(actor, "Failed to list terminal access", st.error()));
  return out;
}

Outcome<void> AddTerminalEntry(db::Db& db, const Actor& actor, TerminalList which, std::string_view id) {
  if (id.empty()) return std::unexpected(refuse(400, "BAD_REQUEST", "Invalid request body"));
  const ListText& t = text(which);
  // ON CONFLICT DO NOTHING turns a duplicate into zero affected rows. Of two simultaneous
  // additions of one id, one gets 1 and the other gets 0, which becomes the 409 below.
  auto n = db.exec(std::string("INSERT INTO ") + t.table + " (" + t.column +
                       ", created_at) VALUES (?, ?) ON CONFLICT DO NOTHING",
                   id, db::time_text(time::now()));
  if (!n) return std::unexpected(internal(actor, "Failed to add terminal access", n.error()));
  if (*n == 0) return std::unexpected(refuse(409, "CONFLICT", t.already));
  audit(db, actor, t.add_action, "terminal", id, std::string(t.detail_name) + ": " + std::string(id));
  return {};
}

Outcome<void> RemoveTerminalEntry(db::Db& db, const Actor& actor, TerminalList which, std::string_view id) {
  const ListText& t = text(which);
  auto n = db.exec(std::string("DELETE FROM ") + t.table + " WHERE " + t.column + " = ?", id);
  if (!n) return std::unexpected(internal(actor, "Failed to remove terminal access", n.error()));
  if (*n == 0) return std::unexpected(refuse(404, "NOT_FOUND", t.missing));
  // Runs only after the row is deleted, so that the re-check sees the list without it.
  hooks::RecheckSideAccess();
  audit(db, actor, t.remove_action, "terminal", id, std::string(t.detail_name) + ": " + std::string(id));
  return {};
}

}  // namespace qirova::admin
