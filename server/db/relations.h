#pragma once
// The relations the table descriptors declare (`refers`, `written_by`, `soft_delete`),
// enforced by the database itself: the migration installs one trigger per relation, so
// a write that names a row which is gone, or is made by an account that is removed or
// banned, fails inside its own statement. SQLite runs one writer at a time, so the check
// and the write cannot be separated by another commit. Callers tell the refusals apart
// by their error codes below and answer them as not-found or as the writer's lock-out.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/record.h"
#include "db/sqlite.h"

namespace qirova::db {

// The named row is missing or soft-deleted (or the row written is soft-deleted and frozen).
inline constexpr std::string_view kNamedRowGoneCode = "NAMED_ROW_GONE";
// The writing account no longer exists.
inline constexpr std::string_view kWriterRemovedCode = "WRITER_REMOVED";
// The writing account is banned.
inline constexpr std::string_view kWriterBannedCode = "WRITER_BANNED";

bool is_named_row_gone(const Error& e);
bool is_writer_removed(const Error& e);
bool is_writer_banned(const Error& e);
// Either of the two above.
bool is_writer_refused(const Error& e);

// Maps the text of a trigger's refusal to its code (sqlite.cpp; "" when it is none).
std::string_view relation_refusal_code(std::string_view sqlite_message);

struct RelationTrigger {
  std::string name;
  std::string table;
  std::string column;  // the relation's column on `table` ("" for a frozen row's trigger)
  std::string sql;
  std::string purge_sql;  // run before the trigger is first installed ("" for none)
  bool temp = false;      // the connection's own (TEMP), made at every migration
  std::string orphans_sql;  // whether purge_sql would delete a row (1 or 0), read first
};

// The triggers of the declared relations of `tables`; a relation naming a table that is
// not among them is left out.
std::vector<RelationTrigger> relation_triggers(std::span<const Table* const> tables);

// The relation triggers the file holds (name -> statement), as a migration finds them.
using StoredTriggers = std::unordered_map<std::string, std::string>;
// Whether a trigger's name is a relation's.
bool is_relation_trigger(std::string_view name);

// Drops every relation trigger, the file's and the connection's (TEMP). A migration that
// rebuilds a table does this first (the table's own go with it) and installs them all after
// the tables, so that they come out as declared whatever it rebuilt.
Status drop_relation_triggers(Querier& q);

// What an installation changed in the file.
struct RelationsReport {
  std::vector<std::string> installed, replaced, dropped;  // trigger names
  struct Removed {
    std::string table, column;
    int64_t rows = 0;
  };
  // Rows that named nothing, deleted at a relation's first installation (or at a recheck).
  std::vector<Removed> removed;
  // The file held relation triggers but not the mark of a check (db/migrate.h): every
  // relation's rows were checked again.
  bool rechecked = false;
};

// Installs the triggers, replaces changed ones and drops those no descriptor declares
// any more, inside the caller's (migration) transaction. `before`: the triggers the file
// held when the migration began (one of them is not new, and its relation's rows are not
// purged again); `set_aside`: all of them were dropped since (drop_relation_triggers);
// `recheck`: every relation's rows are checked as at its first installation, whether its
// trigger is new or not, until no purge removes a row.
Status install_relations(Tx& tx, std::span<const Table* const> tables, const StoredTriggers& before, bool set_aside,
                         RelationsReport* report = nullptr, bool recheck = false);

}  // namespace qirova::db
