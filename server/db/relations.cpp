#include "db/relations.h"
#include "db/sql_text.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace qirova::db {
namespace {

constexpr std::string_view kPrefix = "rel_";
// The texts the triggers raise; the codes above are read back from them.
constexpr std::string_view kGoneText = "refused: the named row is gone";
constexpr std::string_view kRemovedText = "refused: the writing account was removed";
constexpr std::string_view kBannedText = "refused: the writing account is banned";

const Table* find_table(std::span<const Table* const> tables, std::string_view name) {
  for (const Table* t : tables)
    if (t->name == name) return t;
  return nullptr;
}

// NULL and empty text name nothing; `except` is the system's own value.
std::string names_something(const Relation& r) {
  std::string c = "NEW." + quote(r.column);
  std::string s = c + " IS NOT NULL AND " + c + " <> ''";
  if (!r.except.empty()) s += " AND " + c + " <> " + literal(r.except);
  if (!r.when_column.empty()) s += " AND NEW." + quote(r.when_column) + " = " + literal(r.when_value);
  return s;
}

// The named row as a write may name it: there, and not soft-deleted.
std::string live_row(const Relation& r, const Table& named, std::string_view value) {
  std::string s = "SELECT 1 FROM " + quote(named.name) + " WHERE " + quote(r.key) + " = " + std::string(value);
  if (!named.soft_delete.empty()) s += " AND " + quote(named.soft_delete) + " IS NULL";
  return s;
}

std::string raise(std::string_view text) { return "SELECT RAISE(ABORT, " + literal(text) + ")"; }

// `other`: the second table the column may name instead (null for none).
void row_triggers(const Table& t, const Relation& r, const Table& named, const Table* other,
                  std::vector<RelationTrigger>& out) {
  const std::string base = std::string(kPrefix) + t.name + "_" + r.column;
  auto none_named = [&](const std::string& value) {
    std::string s = "NOT EXISTS (" + live_row(r, named, value) + ")";
    if (other) s += " AND NOT EXISTS (" + live_row(r, *other, value) + ")";
    return s;
  };
  const std::string missing = none_named("NEW." + quote(r.column));
  std::string purge, orphans;
  if (r.on_gone == OnGone::Remove) {
    std::string c = quote(t.name) + "." + quote(r.column);
    std::string where = c + " IS NOT NULL AND " + c + " <> '' AND NOT EXISTS (SELECT 1 FROM " + quote(named.name) +
                        " WHERE " + quote(r.key) + " = " + c + ")";
    if (other)
      where += " AND NOT EXISTS (SELECT 1 FROM " + quote(other->name) + " WHERE " + quote(r.key) + " = " + c + ")";
    if (!r.when_column.empty())
      where += " AND " + quote(t.name) + "." + quote(r.when_column) + " = " + literal(r.when_value);
    purge = "DELETE FROM " + quote(t.name) + " WHERE " + where;
    // The check reads as one in the log (a slow statement's record quotes it), and the delete
    // runs only where it found rows.
    orphans = "SELECT EXISTS (SELECT 1 FROM " + quote(t.name) + " WHERE " + where + ") AS orphan_check";
  }
  out.push_back({base + "_ins", t.name, r.column,
                 "CREATE TRIGGER " + quote(base + "_ins") + " BEFORE INSERT ON " + quote(t.name) + " FOR EACH ROW WHEN " +
                     names_something(r) + " AND " + missing + " BEGIN " + raise(kGoneText) + "; END",
                 purge, false, orphans});
  // An update re-checks only a value it changes: rows kept from before a delete stay writable.
  out.push_back({base + "_upd", t.name, r.column,
                 "CREATE TRIGGER " + quote(base + "_upd") + " BEFORE UPDATE OF " + quote(r.column) + " ON " +
                     quote(t.name) + " FOR EACH ROW WHEN " + names_something(r) + " AND NEW." + quote(r.column) +
                     " IS NOT OLD." + quote(r.column) + " AND " + missing + " BEGIN " + raise(kGoneText) + "; END",
                 "", false, ""});
}

// Raises the writer's refusal for the account `id` names: banned while its row is there,
// removed once it is gone.
std::string refuse_writer(const std::string& id) {
  return raise(kBannedText) + " WHERE EXISTS (SELECT 1 FROM \"users\" WHERE \"id\" = " + id + "); " +
         raise(kRemovedText) + ";";
}

std::string writer_gone(const std::string& id) {
  return "NOT EXISTS (SELECT 1 FROM \"users\" WHERE \"id\" = " + id + " AND \"banned_at\" IS NULL)";
}

// A TEMP trigger: the connection's own, since it calls the connection's writing_as();
// other programs that open the file write without it.
RelationTrigger scoped_trigger(const Table& t, const Relation& r, const std::string& name, std::string_view op,
                               const std::string& when, const std::string& account) {
  return {name, t.name, r.column,
          "CREATE TEMP TRIGGER " + quote(name) + " BEFORE " + std::string(op) + " ON main." + quote(t.name) +
              " FOR EACH ROW WHEN " + when + " BEGIN " + refuse_writer(account) + " END",
          "", true, ""};
}

// The column an account stores by changing another's row: the stored value's account must be
// live, and a thread writing for a refused account changes the column not at all (taking
// its own pin back included).
void setter_triggers(const Table& t, const Relation& r, const std::string& name, std::vector<RelationTrigger>& out) {
  const std::string c = "NEW." + quote(r.column);
  const std::string of = "UPDATE OF " + quote(r.column);
  out.push_back({name, t.name, r.column,
                 "CREATE TRIGGER " + quote(name) + " BEFORE " + of + " ON " + quote(t.name) + " FOR EACH ROW WHEN " +
                     names_something(r) + " AND " + c + " IS NOT OLD." + quote(r.column) + " AND " + writer_gone(c) +
                     " BEGIN " + refuse_writer(c) + " END",
                 "", false, ""});
  const std::string as = "writing_as()";
  out.push_back(scoped_trigger(t, r, name + "_for", of, as + " IS NOT NULL AND " + writer_gone(as), as));
}

void writer_trigger(const Table& t, const Relation& r, std::vector<RelationTrigger>& out) {
  const std::string name = std::string(kPrefix) + t.name + "_" + r.column + "_writer";
  const std::string c = "NEW." + quote(r.column);
  if (r.kind == RelationKind::Setter) return setter_triggers(t, r, name, out);
  if (r.kind == RelationKind::Writer) {
    // One indexed read of the account's row on the way through; the refusal's kind is
    // told apart only when it is refused.
    out.push_back({name, t.name, r.column,
                   "CREATE TRIGGER " + quote(name) + " BEFORE INSERT ON " + quote(t.name) + " FOR EACH ROW WHEN " +
                       names_something(r) + " AND " + writer_gone(c) + " BEGIN " + refuse_writer(c) + " END",
                   "", false, ""});
    // A row a thread writing for an account stores under another writer (the assistant's
    // answer in the account's conversation) stops at that account's lock-out too.
    const std::string as = "writing_as()";
    out.push_back(scoped_trigger(t, r, name + "_for", "INSERT",
                                 as + " IS NOT NULL AND " + as + " IS NOT " + c + " AND " + writer_gone(as), as));
  } else {
    out.push_back(scoped_trigger(t, r, name, "INSERT", "writing_as() = " + c + " AND " + writer_gone(c), c));
  }
  // The account's own later changes to the row (an edit, a deletion, a reaction taken
  // back), made while a thread writes for it (db/writing_as.h).
  const std::string o = "OLD." + quote(r.column);
  for (std::string_view op : {"UPDATE", "DELETE"})
    out.push_back(scoped_trigger(t, r, name + (op == "UPDATE" ? "_upd" : "_del"), op,
                                 "writing_as() = " + o + " AND " + writer_gone(o), o));
}

void frozen_trigger(const Table& t, std::vector<RelationTrigger>& out) {
  const std::string name = std::string(kPrefix) + t.name + "_frozen";
  const std::string c = quote(t.soft_delete);
  out.push_back({name, t.name, "",
                 "CREATE TRIGGER " + quote(name) + " BEFORE UPDATE ON " + quote(t.name) + " FOR EACH ROW WHEN OLD." + c +
                     " IS NOT NULL AND NEW." + c + " IS NOT NULL BEGIN " + raise(kGoneText) + "; END",
                 "", false, ""});
}

}  // namespace

bool is_named_row_gone(const Error& e) { return e.code == kNamedRowGoneCode; }
bool is_writer_removed(const Error& e) { return e.code == kWriterRemovedCode; }
bool is_writer_banned(const Error& e) { return e.code == kWriterBannedCode; }
bool is_writer_refused(const Error& e) { return is_writer_removed(e) || is_writer_banned(e); }

std::string_view relation_refusal_code(std::string_view msg) {
  if (msg == kGoneText) return kNamedRowGoneCode;
  if (msg == kRemovedText) return kWriterRemovedCode;
  if (msg == kBannedText) return kWriterBannedCode;
  return {};
}

std::vector<RelationTrigger> relation_triggers(std::span<const Table* const> tables) {
  std::vector<RelationTrigger> out;
  const Table* users = find_table(tables, "users");
  for (const Table* t : tables) {
    for (const auto& r : t->relations) {
      if (r.kind != RelationKind::Row) {
        if (users) writer_trigger(*t, r, out);
      } else if (const Table* named = find_table(tables, r.table)) {
        const Table* other = r.or_table.empty() ? nullptr : find_table(tables, r.or_table);
        if (r.or_table.empty() || other) row_triggers(*t, r, *named, other, out);
      }
    }
    if (t->frozen_when_deleted && !t->soft_delete.empty()) frozen_trigger(*t, out);
  }
  return out;
}

bool is_relation_trigger(std::string_view name) { return name.starts_with(kPrefix); }

Status drop_relation_triggers(Querier& q) {
  for (std::string_view schema : {"main", "temp"}) {
    std::vector<std::string> names;
    auto st = q.query("SELECT name FROM " + std::string(schema) +
                          ".sqlite_master WHERE type = 'trigger' AND substr(name, 1, 4) = ?",
                      [&](const Row& r) { names.push_back(r.text(0)); }, std::string(kPrefix));
    if (!st) return st;
    for (const auto& n : names)
      if (auto r = q.exec_script("DROP TRIGGER " + std::string(schema) + "." + quote(n)); !r) return r;
  }
  return {};
}

namespace {

// The relation's rows that name nothing, deleted: found by a check first, so that a file with
// none (nearly every one) is only read.
Result<int64_t> purge_rows(Tx& tx, const RelationTrigger& trig) {
  auto found = tx.scalar_int(trig.orphans_sql);
  if (!found) return std::unexpected(found.error());
  if (found->value_or(0) == 0) return 0;
  return tx.exec(trig.purge_sql);
}

// One trigger of the file as declared: made where missing or changed, with the purge of its
// relation's rows at its first installation.
Status install_one(Tx& tx, const RelationTrigger& trig, const StoredTriggers& before, bool set_aside, bool recheck,
                   RelationsReport* report) {
  auto was = before.find(trig.name);
  const bool there = was != before.end() && !set_aside;
  if (there && was->second == trig.sql) return {};
  if (there)
    if (auto r = tx.exec_script("DROP TRIGGER " + quote(trig.name)); !r) return r;
  if (was == before.end() && !trig.purge_sql.empty() && !recheck) {
    // Rows that named a row already deleted before the relation was declared.
    auto removed = purge_rows(tx, trig);
    if (!removed) return std::unexpected(removed.error().wrap("purge " + trig.name));
    if (*removed > 0 && report) report->removed.push_back({trig.table, trig.column, *removed});
  }
  if (auto r = tx.exec_script(trig.sql); !r) return std::unexpected(r.error().wrap("create " + trig.name));
  if (report && was == before.end()) report->installed.push_back(trig.name);
  else if (report && was->second != trig.sql) report->replaced.push_back(trig.name);
  return {};
}

// Every purge again until none removes a row: a row removed can leave others naming it (a
// message's reactions). Bounded: each pass but the last removes a row.
Status purge_all(Tx& tx, const std::vector<RelationTrigger>& triggers, RelationsReport* report) {
  std::vector<RelationsReport::Removed> removed;
  for (bool again = true; again;) {
    again = false;
    for (const auto& trig : triggers) {
      if (trig.purge_sql.empty()) continue;
      auto n = purge_rows(tx, trig);
      if (!n) return std::unexpected(n.error().wrap("purge " + trig.name));
      if (*n == 0) continue;
      again = true;
      auto same = std::ranges::find_if(
          removed, [&](const RelationsReport::Removed& r) { return r.table == trig.table && r.column == trig.column; });
      if (same != removed.end()) same->rows += *n;
      else removed.push_back({trig.table, trig.column, *n});
    }
  }
  if (report) report->removed.insert(report->removed.end(), removed.begin(), removed.end());
  return {};
}

}  // namespace

Status install_relations(Tx& tx, std::span<const Table* const> tables, const StoredTriggers& before, bool set_aside,
                         RelationsReport* report, bool recheck) {
  std::unordered_set<std::string> wanted;
  const auto triggers = relation_triggers(tables);
  if (recheck) {
    if (report) report->rechecked = !before.empty();
    if (auto r = purge_all(tx, triggers, report); !r) return r;
  }
  for (const auto& trig : triggers) {
    if (trig.temp) {
      // The connection's own: made afresh on each connection's migration.
      if (auto r = tx.exec_script("DROP TRIGGER IF EXISTS temp." + quote(trig.name) + "; " + trig.sql); !r)
        return std::unexpected(r.error().wrap("create " + trig.name));
      continue;
    }
    wanted.insert(trig.name);
    if (auto r = install_one(tx, trig, before, set_aside, recheck, report); !r) return r;
  }
  for (const auto& [name, sql] : before) {
    if (wanted.contains(name)) continue;
    if (!set_aside)
      if (auto r = tx.exec_script("DROP TRIGGER " + quote(name)); !r) return r;
    if (report) report->dropped.push_back(name);
  }
  return {};
}

}  // namespace qirova::db
