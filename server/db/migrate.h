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

}  // namespace qirova::db
