#pragma once
// Schema migration driven by table descriptors: creates missing tables, adds
// missing columns and indexes, and rebuilds a table whose column type,
// nullability, default or key changed, keeping every row and every column the
// descriptor no longer names, with their constraints as written, and the table's
// indexes and triggers; views and other tables' triggers that read it are left as
// they are. Nothing is ever dropped; what a rebuild cannot carry over is reported.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/message_tallies.h"
#include "db/record.h"
#include "db/relations.h"
#include "db/sqlite.h"

namespace qirova::db {

// What a migration changed; empty when the file was as declared.
struct MigrationReport {
  // Something a rebuilt table had that its rebuild could not carry over.
  struct NotKept {
    std::string object;  // "trigger op_t", "column note", "table constraint"
    std::string sql;     // its definition as it was
    std::string reason;
  };
  struct TableChange {
    std::string table;
    bool created = false, rebuilt = false;
    std::vector<std::string> columns_added, indexes_added;
    std::vector<NotKept> not_kept;
  };
  std::vector<TableChange> tables;  // only tables it changed
  RelationsReport relations;
  TalliesReport tallies;  // the message counts, when they were counted again
  // Rows of one table whose foreign key names a row of `parent` that is not there, as
  // foreign_key_check found them after a migration that rebuilt or purged; never deleted.
  struct BrokenReferences {
    std::string table, parent;
    int64_t rows = 0;
    std::vector<int64_t> rowids;  // the first few (none for a WITHOUT ROWID table)
  };
  std::vector<BrokenReferences> broken_references;
  std::string reference_check_error;  // the check could not run (a foreign key naming no key)
};

// The file header's application id a migration leaves once every relation's rows were
// checked in the file ("Qiro"). A file made anew from a dump of another (the README's repair of a
// damaged database) does not carry it: its rows went in before the relation triggers, and the
// next migration checks all of them as at the relations' first installation.
inline constexpr int64_t kCheckedFileMark = 0x5169726F;

// Migrates all tables in one transaction: on any failure nothing is changed. Any
// declared table can be rebuilt: the relation triggers, which name other tables, are
// set aside for the migration and installed again after it. Foreign keys are switched
// off around the transaction (a rebuild applies none) and back as they were after it.
Status migrate_tables(Db& db, std::span<const Table* const> tables, MigrationReport* report = nullptr);
// CREATE TABLE statement of a descriptor (exposed for tests and fixtures).
std::string create_table_sql(const Table& t);

}  // namespace qirova::db
