/*
 * Turns a table descriptor into SQL text, bound values, filled records and JSON objects.
 * Table::finish() has to run first, because insert and update send the texts it builds, and the
 * values they bind must follow the same column order. Both insert paths share insertValues, which
 * completes the record before the statement runs, while update, scan and to_json walk the columns
 * themselves.
 */
#include "db/record.h"
#include "db/sql_text.h"

namespace qirova::db {
// For example, "2023-11-14T22:13:20Z" becomes "2023-11-14 22:13:20+00:00".
std::string time_text(time::TimePoint t) {
  std::string s = time::format_rfc3339_nano(t);  // "...T...Z"
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  if (!s.empty() && s.back() == 'Z') {
    s.pop_back();
    s += "+00:00";
  }
  return s;
}

// Unreadable text gives the zero time, so callers cannot tell it from a time that was never set.
time::TimePoint parse_time(std::string_view s) { return time::parse_sql_time(s).value_or(time::TimePoint{}); }

std::string time_json(time::TimePoint t) {
  if (t == time::TimePoint{}) return "0001-01-01T00:00:00Z";
  return time::format_rfc3339_nano(t);
}

void Table::finish() {
  std::string all, all_q, noid, noid_q;
  select_list.clear();
  std::string sets, where;
  for (const auto& c : columns) {
    std::string q = quote(c.name);
    if (!select_list.empty()) select_list += ", ";
    select_list += q;
    // The comma operator puts both appends under the one if, which keeps names and placeholders in
    // step.
    if (!all.empty()) all += ", ", all_q += ", ";
    all += q;
    all_q += "?";
    if (!c.has(kAutoId)) {
      if (!noid.empty()) noid += ", ", noid_q += ", ";
      noid += q;
      noid_q += "?";
    }
    // An auto id identifies the row even without kKey, so it belongs in WHERE and stays out of
    // SET.
    if (c.has(kKey) || c.has(kAutoId)) {
      if (!where.empty()) where += " AND ";
      where += q + " = ?";
    } else {
      if (!sets.empty()) sets += ", ";
      sets += q + " = ?";
    }
  }
  // The verb is left off so that insert() can put INSERT or INSERT OR IGNORE in front.
  insert_sql = "INTO " + quote(name) + " (" + all + ") VALUES (" + all_q + ")";
  insert_sql_noid = "INTO " + quote(name) + " (" + noid + ") VALUES (" + noid_q + ")";
  key_where = where;
  update_sql = "UPDATE " + quote(name) + " SET " + sets + " WHERE " + where;
}

// The pointer lies inside `columns` and is valid only until that vector changes.
const Column* Table::column(std::string_view n) const {
  for (const auto& c : columns)
    if (c.name == n) return &c;
  return nullptr;
}

std::string Table::select_list_as(std::string_view alias) const {
  std::string s;
  for (const auto& c : columns) {
    if (!s.empty()) s += ", ";
    s += alias;
    s += '.';
    s += quote(c.name);
  }
  return s;
}

namespace detail {

// The one place where declared defaults replace zero fields on insert.
namespace {

// The values of an insert in column order (defaults and insert times filled in and
// written back); `auto_id` names the auto id column left to the database.
std::vector<Value> insertValues(const Table& t, void* rec, const Column*& auto_id) {
  // The clock is read at most once, so all times filled in for one record are equal.
  std::optional<std::string> now;
  auto now_text = [&]() -> const std::string& {
    if (!now) now = time_text(time::now());
    return *now;
  };
  auto_id = nullptr;
  std::vector<Value> vals;
  vals.reserve(t.columns.size() + 1);
  for (const auto& c : t.columns) {
    // Skipping the value here must match the column list of insert_sql_noid; a nonzero auto id is
    // stored as given.
    if (c.has(kAutoId) && c.is_zero(rec)) {
      auto_id = &c;
      continue;
    }
    if ((c.has(kSetOnInsert) || c.has(kSetOnWrite)) && c.is_zero(rec)) {
      c.assign(rec, Value(now_text()));
    } else if (c.default_sql && c.is_zero(rec)) {
      c.assign(rec, c.default_value);
    }
    vals.push_back(c.get(rec));
  }
  return vals;
}

}  // namespace

Status insert(Querier& q, const Table& t, void* rec, OnConflict oc) {
  const Column* auto_id = nullptr;
  std::vector<Value> vals = insertValues(t, rec, auto_id);
  thread_local std::string sql;  // one buffer per thread: no allocation per row
  sql.assign(oc == OnConflict::Ignore ? "INSERT OR IGNORE " : "INSERT ");
  sql += auto_id ? t.insert_sql_noid : t.insert_sql;
  int64_t id = 0;
  auto r = q.exec_id_v(sql, vals, &id);
  if (!r) return std::unexpected(r.error());
  // An ignored row reports no change, and the id would then not belong to this record.
  if (auto_id && *r > 0) auto_id->assign(rec, Value(id));
  return {};
}

Result<bool> insert_if_exists(Querier& q, const Table& t, void* rec, std::string_view exists_sql, const Value& arg) {
  const Column* auto_id = nullptr;
  std::vector<Value> vals = insertValues(t, rec, auto_id);
  // The placeholder in `exists_sql` comes after those of the columns, so its value is bound last.
  vals.push_back(arg);
  // "INTO t (cols) VALUES (?, ...)" becomes "INTO t (cols) SELECT ?, ... WHERE EXISTS (...)".
  const std::string& base = auto_id ? t.insert_sql_noid : t.insert_sql;
  // The separator is 10 characters long: at + 1 keeps the closing parenthesis of the column list,
  // at + 10 starts the placeholders, and the length drops the final parenthesis. For "(?, ?)" that
  // leaves "?, ?".
  const size_t at = base.find(") VALUES (");
  thread_local std::string sql;
  sql.assign("INSERT ");
  sql.append(base, 0, at + 1);
  sql += " SELECT ";
  sql.append(base, at + 10, base.size() - at - 11);
  sql += " WHERE EXISTS (";
  sql += exists_sql;
  sql += ')';
  int64_t id = 0;
  auto r = q.exec_id_v(sql, vals, &id);
  if (!r) return std::unexpected(r.error());
  if (*r == 0) return false;
  if (auto_id) auto_id->assign(rec, Value(id));
  return true;
}

Result<int64_t> update(Querier& q, const Table& t, void* rec) {
  std::vector<Value> sets, keys;
  std::optional<std::string> now;
  for (const auto& c : t.columns) {
    if (c.has(kKey) || c.has(kAutoId)) {
      keys.push_back(c.get(rec));
      continue;
    }
    if (c.has(kSetOnWrite)) {
      if (!now) now = time_text(time::now());
      c.assign(rec, Value(*now));
    }
    sets.push_back(c.get(rec));
  }
  // The WHERE placeholders follow those of SET in update_sql, so the keys are bound last.
  for (auto& k : keys) sets.push_back(std::move(k));
  return q.exec_v(t.update_sql, sets);
}

void scan(const Table& t, void* rec, const Row& row, int first) {
  int n = row.columns();
  // Fields are matched by position, not by name; when the row is shorter, the remaining fields
  // keep their values.
  for (size_t i = 0; i < t.columns.size() && first + static_cast<int>(i) < n; ++i)
    t.columns[i].read(rec, row, first + static_cast<int>(i));
}

boost::json::object to_json(const Table& t, const void* rec) {
  boost::json::object o;
  for (const auto& c : t.columns) {
    switch (c.json) {
      case JsonMode::Never:
        continue;
      case JsonMode::OmitEmpty:
      case JsonMode::OmitNull:
        // For an optional field zero means no value, so one holding 0 or empty text is still sent.
        if (c.is_zero(rec)) continue;
        break;
      case JsonMode::Normal:
        break;
    }
    o[c.name] = c.to_json(rec);
  }
  return o;
}

// `i` counts all columns in declared order, not just the keys; an index past the end throws
// std::out_of_range.
Value key_value(const Table& t, const void* rec, size_t i) { return t.columns.at(i).get(rec); }

}  // namespace detail
}  // namespace qirova::db
