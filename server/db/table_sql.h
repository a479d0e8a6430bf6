#pragma once
// Reads a stored CREATE TABLE statement (sqlite_master.sql) into its column definitions and
// table constraints, as written: a rebuild keeps what it does not declare itself (an
// operator's column with its CHECK, a table CHECK) in the words its author gave it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirova::db {

struct TableSqlPart {
  std::string text;    // the definition as written, without surrounding blanks
  std::string column;  // the column it defines ("" for a table constraint)
};

// The parts between the statement's outer parentheses; nullopt when it has none or they do
// not close (CREATE TABLE ... AS SELECT, or text SQLite would not have stored).
std::optional<std::vector<TableSqlPart>> split_create_table(std::string_view sql);

// The clauses of a column definition beyond its type, NOT NULL, DEFAULT and key (CHECK,
// REFERENCES, UNIQUE, COLLATE, GENERATED ... AS), lower-case, in order.
std::vector<std::string> column_clauses(std::string_view definition);

// Whether a table constraint is the table's PRIMARY KEY.
bool is_primary_key_constraint(std::string_view definition);

// The table options after the column list ("WITHOUT ROWID", "STRICT"), each as its words were
// written, one blank between them; empty for none. nullopt when there is no column list or
// anything but words and commas follows it.
std::optional<std::vector<std::string>> table_options(std::string_view sql);

// Whether a table option is WITHOUT ROWID, in any case.
bool is_without_rowid(std::string_view option);

}  // namespace qirova::db
