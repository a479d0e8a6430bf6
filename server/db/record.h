#pragma once
// Record types and their tables. Each record struct has one table descriptor
// (`R::table()`) listing its columns in declared order, its indexes and its JSON
// shape; the schema migration, the insert/update helpers, the row readers and
// the JSON writer all work from it, so no column list is written twice.
#include <boost/json/object.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/timeutil.h"
#include "db/sqlite.h"

namespace qirova::db {

// ---- times as stored ------------------------------------------------------
// Stored form: "2026-12-14 08:41:04.123456789+00:00" (fraction trimmed, no
// point when zero). Always UTC, so text comparisons in SQL order correctly.
std::string time_text(time::TimePoint t);
// Reads the stored form and its looser variants ("T" separator, no offset,
// no fraction, no seconds, date only, trailing "Z"); anything else is the zero time.
time::TimePoint parse_time(std::string_view s);
// Payload form: RFC 3339 in UTC with the fraction trimmed; the zero time is
// "0001-01-01T00:00:00Z".
std::string time_json(time::TimePoint t);

// ---- descriptors ----------------------------------------------------------
enum ColumnFlag : unsigned {
  kKey = 1,           // part of the primary key
  kNotNull = 2,       // declared NOT NULL
  kAutoId = 4,        // integer PRIMARY KEY AUTOINCREMENT
  kSetOnInsert = 8,   // takes the current time on insert when zero
  kSetOnWrite = 16,   // takes the current time on insert and on every update()
};

enum class JsonMode {
  Normal,     // always sent
  Never,      // never leaves the server
  OmitEmpty,  // left out when empty text / 0 / false / null
  OmitNull,   // left out when null
};

struct Column {
  std::string name;
  std::string type;                         // declared type: text, integer, real, numeric, datetime, blob, varchar(n)
  unsigned flags = 0;
  std::optional<std::string> default_sql;   // declared DEFAULT, as written in the DDL
  Value default_value;                      // the same default as a value (stored on insert of a zero field)
  JsonMode json = JsonMode::Normal;
  bool nullable_field = false;              // the field can hold "no value" (optional<>)

  // How a field of this column's C++ type is bound, read, compared with zero and sent
  // (one table per field type, shared by every column of that type), and where the
  // field lies in the record.
  struct FieldOps {
    Value (*get)(const void* field);
    void (*read)(void* field, const Row&, int);
    void (*assign)(void* field, const Value&);
    bool (*is_zero)(const void* field);
    boost::json::value (*to_json)(const void* field);
  };
  const FieldOps* ops = nullptr;
  size_t offset = 0;

  // Accessors on the record (`void*` is the record).
  Value get(const void* r) const { return ops->get(field(r)); }
  void read(void* r, const Row& row, int i) const { ops->read(field(r), row, i); }
  void assign(void* r, const Value& v) const { ops->assign(field(r), v); }
  bool is_zero(const void* r) const { return ops->is_zero(field(r)); }
  boost::json::value to_json(const void* r) const { return ops->to_json(field(r)); }

  bool has(ColumnFlag f) const { return (flags & f) != 0; }

 private:
  const void* field(const void* r) const { return static_cast<const char*>(r) + offset; }
  void* field(void* r) const { return static_cast<char*>(r) + offset; }
};

struct Index {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;  // column names, optionally followed by " DESC"
};

// What a column names. The migration installs the check (db/relations.h) as triggers
// of the table, so every write that stores the column is refused inside its own
// statement when the named row is not there, whichever route makes it.
enum class RelationKind {
  Row,     // the named row must exist and, when its table declares a soft delete, be live
  Writer,  // the named account (users.id) must exist and not be banned; checked on insert
  // As Writer, but only while a thread writes for that account (db/writing_as.h): rows the
  // system or another account also writes naming it (the account's own row, a conversation
  // opened with it) stay writable for them.
  OwnWriter,
  // The named account stores the column by changing a row it did not write (who pinned a
  // message): a change storing a new value is refused once that account is removed or
  // banned, and a thread writing for a refused account changes the column not at all.
  Setter,
};

// What happens to rows that already name nothing when the relation is first installed.
enum class OnGone {
  Keep,    // left as they are (history that outlives what it named)
  Remove,  // deleted: the named row's delete removes them too
};

struct Relation {
  RelationKind kind = RelationKind::Row;
  std::string column;   // this table's column (NULL names nothing and is not checked)
  std::string table;    // the named table
  std::string or_table;  // a second table whose row it may name instead ("" for none)
  std::string key;      // its column (a key or a unique column)
  std::string except;   // a value that names no row and passes ("system" as an author)
  OnGone on_gone = OnGone::Keep;
  // Only rows whose `when_column` holds `when_value` name a row of `table` (a message's
  // target is a channel only when its target type is "channel"); empty: every row.
  std::string when_column, when_value;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<Index> indexes;
  std::vector<Relation> relations;
  // The column whose non-NULL value marks a row deleted: relations naming this table
  // count such rows as gone, and with `frozen_when_deleted` the row itself takes no
  // further update (a soft-deleted forum post is not locked or edited afterwards).
  std::string soft_delete;
  bool frozen_when_deleted = false;

  // Prepared texts (filled by finish()).
  std::string select_list;       // "\"id\", \"username\", ..."
  std::string insert_sql;        // all columns
  std::string insert_sql_noid;   // all but the auto id
  std::string update_sql;        // SET every non-key column WHERE keys
  std::string key_where;         // "\"id\" = ?" (AND ...)
  void finish();
  const Column* column(std::string_view name) const;
  // Quoted select list with a table alias: alias."id", alias."username", ...
  std::string select_list_as(std::string_view alias) const;
};

template <class R>
concept Record = requires { { R::table() } -> std::same_as<const Table&>; };

enum class OnConflict { Abort, Ignore };

// ---- helpers working from a descriptor (the non-template cores) ------------
namespace detail {
Status insert(Querier& q, const Table& t, void* rec, OnConflict oc);
Result<int64_t> update(Querier& q, const Table& t, void* rec);
void scan(const Table& t, void* rec, const Row& row, int first);
boost::json::object to_json(const Table& t, const void* rec);
Value key_value(const Table& t, const void* rec, size_t i);
}  // namespace detail

// Inserts the record. A field with a declared default that holds its zero value
// (empty text, 0, false, no value) stores the default instead; zero times of
// set-on-insert / set-on-write columns take the current time; a zero auto id is
// assigned by the database. All of these are written back into `rec`.
// With OnConflict::Ignore an existing key (or unique index hit) is left alone.
template <Record R>
Status insert(Querier& q, R& rec, OnConflict oc = OnConflict::Abort) {
  return detail::insert(q, R::table(), &rec, oc);
}
template <Record R>
Status insert(Querier& q, const R& rec, OnConflict oc = OnConflict::Abort) {
  R copy = rec;
  return detail::insert(q, R::table(), &copy, oc);
}

// Writes every non-key column of the row with the record's key; set-on-write
// columns take the current time (written back). Returns the changed row count.
template <Record R>
Result<int64_t> update(Querier& q, R& rec) {
  return detail::update(q, R::table(), &rec);
}

// The record's columns, quoted, in declared order — for hand-written queries
// that read whole records: "SELECT " + db::columns<User>() + " FROM users WHERE ...".
template <Record R>
const std::string& columns() {
  return R::table().select_list;
}
template <Record R>
std::string columns(std::string_view alias) {
  return R::table().select_list_as(alias);
}

// Reads a whole record from a row whose columns start at `first` in declared order.
template <Record R>
R scan(const Row& row, int first = 0) {
  R r{};
  detail::scan(R::table(), &r, row, first);
  return r;
}

// SELECT <columns> FROM <table> <tail>, e.g. select<User>(q, "WHERE role = ? ORDER BY created_at", "owner").
template <Record R, class... A>
Result<std::vector<R>> select(Querier& q, std::string_view tail, A&&... args) {
  const Table& t = R::table();
  std::string sql = "SELECT " + t.select_list + " FROM \"" + t.name + "\" ";
  sql += tail;
  std::vector<R> out;
  auto st = q.query(sql, [&](const Row& row) { out.push_back(scan<R>(row)); }, std::forward<A>(args)...);
  if (!st) return std::unexpected(st.error());
  return out;
}

// The first record of SELECT <columns> FROM <table> <tail>, or nothing.
template <Record R, class... A>
Result<std::optional<R>> select_one(Querier& q, std::string_view tail, A&&... args) {
  const Table& t = R::table();
  std::string sql = "SELECT " + t.select_list + " FROM \"" + t.name + "\" ";
  sql += tail;
  std::optional<R> out;
  auto st = q.query(sql, [&](const Row& row) { if (!out) out = scan<R>(row); }, std::forward<A>(args)...);
  if (!st) return std::unexpected(st.error());
  return out;
}

// The record with the given primary key values (in key order), or nothing.
template <Record R, class... K>
Result<std::optional<R>> find(Querier& q, K&&... keys) {
  const Table& t = R::table();
  return select_one<R>(q, "WHERE " + t.key_where + " LIMIT 1", std::forward<K>(keys)...);
}

// The record's payload object: JSON keys, never-sent and omitted fields applied.
template <Record R>
boost::json::object to_json(const R& rec) {
  return detail::to_json(R::table(), &rec);
}

}  // namespace qirova::db
