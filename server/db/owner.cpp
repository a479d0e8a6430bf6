// The owner rule applied at every start: OWNER_USERNAME makes the named account
// the only owner; without it, the earliest account is promoted only when no
// owner exists at all.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/encoding.h"
#include "common/log.h"
#include "db/schema_accounts.h"
#include "db/seed.h"

namespace qirova::db {
namespace {

constexpr size_t kMaxIdsPerQuery = 500;

struct Account {
  std::string id, username;
};

Status apply_owner_username(Db& db, std::string_view name, const AuditTxWriter& write_audit) {
  auto found = select_one<User>(db, "WHERE username = ? LIMIT 1", name);
  if (!found) return fail(found.error().wrap("look up OWNER_USERNAME " + str::quoted(name)));
  if (!*found)
    return fail(owner_names_nobody(name));
  const User& owner = **found;
  const bool was_owner = owner.role == "owner";

  std::vector<Account> demoted;
  auto st = db.transaction([&](Tx& tx) -> Status {
    demoted.clear();
    auto q = tx.query("SELECT id, username FROM users WHERE role = 'owner' AND id <> ? ORDER BY created_at, id",
                      [&](const Row& r) { demoted.push_back({r.text(0), r.text(1)}); }, owner.id);
    if (!q) return q;
    if (!demoted.empty()) {
      if (!write_audit) return fail("no audit writer for the demotions");
      for (size_t start = 0; start < demoted.size(); start += kMaxIdsPerQuery) {
        size_t n = std::min(kMaxIdsPerQuery, demoted.size() - start);
        std::vector<Value> ids;
        for (size_t i = start; i < start + n; ++i) ids.emplace_back(demoted[i].id);
        auto r = tx.exec_v("UPDATE users SET role = 'admin' WHERE id IN (" + placeholders(n) + ")", ids);
        if (!r) return fail(r.error());
      }
      for (const auto& d : demoted) {
        auto details =
            fmt::format("owner -> admin (boot, OWNER_USERNAME={}; demoted: {})", owner.username, d.username);
        if (auto a = write_audit(tx, "boot", "change_role", "user", d.id, details, ""); !a) return a;
      }
    }
    if (!was_owner) {
      auto r = tx.exec("UPDATE users SET role = 'owner' WHERE id = ?", owner.id);
      if (!r) return fail(r.error());
    }
    return {};
  });
  if (!st) return fail(st.error().wrap("apply OWNER_USERNAME " + str::quoted(name)));

  if (!was_owner)
    log::info(fmt::format("Owner set to {} (username: {}) via OWNER_USERNAME", str::quoted(owner.nickname),
                          owner.username));
  if (!demoted.empty())
    log::info(fmt::format(
        "Demoted {} other owner(s) to admin via OWNER_USERNAME; each is recorded in the audit log as change_role",
        demoted.size()));
  return {};
}

Status repair_missing_owner(Db& db) {
  std::vector<std::string> owners;
  auto st = db.query("SELECT username FROM users WHERE role = 'owner' ORDER BY created_at ASC, id ASC",
                     [&](const Row& r) { owners.push_back(r.text(0)); });
  if (!st) return fail(st.error().wrap("list owners"));
  if (owners.size() > 1) {
    log::info(fmt::format(
        "Server has {} owners ({}) but is meant to have one; nothing was changed. Set OWNER_USERNAME to the account "
        "that should stay owner and restart to demote the others",
        owners.size(), fmt::join(owners, ", ")));
    return {};
  }
  if (!owners.empty()) return {};
  if (auto r = refuse_content_without_accounts(db); !r) return r;

  auto earliest = select_one<User>(db, "ORDER BY created_at ASC, id ASC LIMIT 1");
  if (!earliest) return fail(earliest.error().wrap("find earliest user"));
  if (!*earliest) return {};  // a fresh installation: the first registration becomes the owner
  const User& u = **earliest;
  if (u.role != "member") {
    log::info(fmt::format(
        "No owner found, and the earliest account (username: {}) is {}, not a member — not promoted; set "
        "OWNER_USERNAME to name an owner",
        u.username, u.role));
    return {};
  }
  auto r = db.exec("UPDATE users SET role = 'owner' WHERE id = ?", u.id);
  if (!r) return fail(r.error().wrap("promote earliest user to owner"));
  log::info(fmt::format("No owner found; promoted the earliest account {} (username: {}) to owner",
                        str::quoted(u.nickname), u.username));
  return {};
}

}  // namespace

// A file that holds what accounts wrote but no account at all lost its users (a damaged users
// table rebuilt from what could be read): the first sign-up would become the owner of all of
// it. Refused, as a used data directory without its database is. Only reads, and reads the
// file as it is before the migration: a table it does not hold yet holds nothing, and rows the
// check of the file removes (a message or forum post of a channel that is gone) are not counted.
// A file this cannot read is left to the same check after the migration.
Status refuse_content_without_accounts(Db& db) {
  std::vector<std::string> held;
  auto tables = db.query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('users', 'channels', 'messages', "
      "'forum_posts', 'dm_conversations')",
      [&](const Row& r) { held.push_back(r.text(0)); });
  if (!tables) return {};
  auto has = [&](std::string_view t) { return std::ranges::find(held, t) != held.end(); };
  auto count = [&](std::string_view t, std::string where = "") -> int64_t {
    if (!has(t)) return 0;
    auto n = db.scalar_int("SELECT COUNT(*) FROM \"" + std::string(t) + "\"" + where);
    return n && *n ? **n : -1;
  };
  int64_t accounts = 0;
  if (has("users")) {
    auto role = db.scalar_int("SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'role'");
    if (!role || !*role) return {};
    accounts = count("users", **role > 0 ? " WHERE role IS NULL OR role <> 'bot'" : "");
  }
  if (accounts != 0) return {};
  const std::string in_channel = has("channels") ? "IN (SELECT id FROM channels)" : "IS NULL AND 0";
  const int64_t channels = count("channels"),
                messages = count("messages", " WHERE author_id <> 'system' AND (target_type <> 'channel' OR target_id " +
                                                 in_channel + ")"),
                posts = count("forum_posts", " WHERE channel_id " + in_channel),
                conversations = count("dm_conversations");
  if (std::min({channels, messages, posts, conversations}) < 0) return {};
  if (channels + messages + posts + conversations == 0) return {};
  return fail("database_without_accounts",
              fmt::format("refusing to start: the database file {} holds {} channel(s), {} message(s), {} forum "
                          "post(s) and {} direct conversation(s) but no account, so the first to sign up would "
                          "become the owner of all of it. If the accounts were lost (a damaged users table rebuilt "
                          "from what could be read), restore the database from a backup, or put the users rows back "
                          "from the damaged copy and name the owner with OWNER_USERNAME. To start a new, empty server "
                          "on purpose, move the data directory aside (you may put its .env back into a new, empty "
                          "one) and start again.",
                          db.path(), channels, messages, posts, conversations));
}

std::string owner_names_nobody(std::string_view owner_username) {
  return fmt::format("OWNER_USERNAME is set to {} but no user with that username exists", str::quoted(owner_username));
}

Status assign_owner(Db& db, std::string_view owner_username, const AuditTxWriter& write_audit) {
  if (!owner_username.empty()) return apply_owner_username(db, owner_username, write_audit);
  return repair_missing_owner(db);
}

}  // namespace qirova::db
