#pragma once
// Schema migration driven by table descriptors: creates missing tables, adds
// missing columns and indexes, and rebuilds a table whose column type,
// nullability, default or key changed, keeping every row and every column the
// descriptor no longer names. Nothing is ever dropped.
#include <span>
#include <string>
#include <vector>

#include "db/record.h"
#include "db/relations.h"
#include "db/sqlite.h"

namespace qirova::db {

// What a migration changed; empty when the file was as declared.
struct MigrationReport {
  struct TableChange {
    std::string table;
    bool created = false, rebuilt = false;
    std::vector<std::string> columns_added, indexes_added;
  };
  std::vector<TableChange> tables;  // only tables it changed
  RelationsReport relations;
};

// Migrates all tables in one transaction: on any failure nothing is changed. Any
// declared table can be rebuilt: the relation triggers, which name other tables, are
// set aside for the migration and installed again after it.
Status migrate_tables(Db& db, std::span<const Table* const> tables, MigrationReport* report = nullptr);
// CREATE TABLE statement of a descriptor (exposed for tests and fixtures).
std::string create_table_sql(const Table& t);

}  // namespace qirova::db
