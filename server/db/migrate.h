#pragma once
// Schema migration driven by table descriptors: creates missing tables, adds
// missing columns and indexes, and rebuilds a table whose column type,
// nullability, default or key changed, keeping every row and every column the
// descriptor no longer names. Nothing is ever dropped.
#include <span>
#include <string>

#include "db/record.h"
#include "db/sqlite.h"

namespace qirova::db {

// Migrates all tables in one transaction: on any failure nothing is changed.
Status migrate_tables(Db& db, std::span<const Table* const> tables);
// Migrates one table inside the caller's transaction.
Status migrate_table(Tx& tx, const Table& t);
// CREATE TABLE statement of a descriptor (exposed for tests and fixtures).
std::string create_table_sql(const Table& t);

// A start that found the file as its last complete start left it skips the migration. The
// mark it leaves names the descriptors it migrated to (every name, type, key, default and
// index goes into the fingerprint) and the file's schema cookie, which SQLite changes with
// every change of the schema, whoever makes it.
inline constexpr std::string_view kMigrationMarkKey = "schema_migration_mark";
// A change of how tables are migrated (not only of what they hold) changes its "v1-" prefix.
std::string model_fingerprint(std::span<const Table* const> tables);
// The mark of the file as it is now, for descriptors of that fingerprint.
Result<std::string> migration_mark(Querier& q, std::string_view fingerprint);

}  // namespace qirova::db
