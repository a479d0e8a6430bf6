#pragma once
// Builds table descriptors from member pointers. Included only by the files
// that declare the schema, so the templates stay out of everyone else's builds.
#include <boost/json/value.hpp>
#include <initializer_list>

#include "common/encoding.h"
#include "db/record.h"

namespace qirova::db::build {

// How one C++ field type is bound, read, compared with zero and sent.
template <class F>
struct Field;

template <>
struct Field<std::string> {
  static constexpr bool nullable = false;
  static Value get(const std::string& v) { return v; }
  static void read(std::string& v, const Row& r, int i) { v = r.text(i); }
  static void assign(std::string& v, const Value& x) {
    if (auto s = std::get_if<std::string>(&x)) v = *s;
    else v.clear();
  }
  static bool zero(const std::string& v) { return v.empty(); }
  static boost::json::value json(const std::string& v) { return boost::json::value(v); }
};

template <>
struct Field<int64_t> {
  static constexpr bool nullable = false;
  static Value get(int64_t v) { return v; }
  static void read(int64_t& v, const Row& r, int i) { v = r.i64(i); }
  static void assign(int64_t& v, const Value& x) {
    if (auto p = std::get_if<int64_t>(&x)) v = *p;
    else if (auto d = std::get_if<double>(&x)) v = static_cast<int64_t>(*d);
    else v = 0;
  }
  static bool zero(int64_t v) { return v == 0; }
  static boost::json::value json(int64_t v) { return v; }
};

template <>
struct Field<double> {
  static constexpr bool nullable = false;
  static Value get(double v) { return v; }
  static void read(double& v, const Row& r, int i) { v = r.f64(i); }
  static void assign(double& v, const Value& x) {
    if (auto d = std::get_if<double>(&x)) v = *d;
    else if (auto p = std::get_if<int64_t>(&x)) v = static_cast<double>(*p);
    else v = 0;
  }
  static bool zero(double v) { return v == 0; }
  static boost::json::value json(double v) { return v; }
};

template <>
struct Field<bool> {
  static constexpr bool nullable = false;
  static Value get(bool v) { return int64_t(v ? 1 : 0); }
  static void read(bool& v, const Row& r, int i) { v = r.i64(i) != 0; }
  static void assign(bool& v, const Value& x) {
    int64_t n = 0;
    Field<int64_t>::assign(n, x);
    v = n != 0;
  }
  static bool zero(bool v) { return !v; }
  static boost::json::value json(bool v) { return v; }
};

template <>
struct Field<time::TimePoint> {
  static constexpr bool nullable = false;
  static Value get(time::TimePoint v) { return time_text(v); }
  static void read(time::TimePoint& v, const Row& r, int i) { v = parse_time(r.text_view(i)); }
  static void assign(time::TimePoint& v, const Value& x) {
    auto s = std::get_if<std::string>(&x);
    v = s ? parse_time(*s) : time::TimePoint{};
  }
  static bool zero(time::TimePoint v) { return v == time::TimePoint{}; }
  static boost::json::value json(time::TimePoint v) { return boost::json::value(time_json(v)); }
};

template <>
struct Field<Blob> {
  static constexpr bool nullable = false;
  static Value get(const Blob& v) { return v; }
  static void read(Blob& v, const Row& r, int i) {
    auto x = r.value(i);
    if (auto b = std::get_if<Blob>(&x)) v = std::move(*b);
    else if (auto s = std::get_if<std::string>(&x)) v.bytes = std::move(*s);
    else v.bytes.clear();
  }
  static void assign(Blob& v, const Value& x) {
    if (auto b = std::get_if<Blob>(&x)) v = *b;
    else v.bytes.clear();
  }
  static bool zero(const Blob& v) { return v.bytes.empty(); }
  static boost::json::value json(const Blob& v) { return boost::json::value(enc::base64(v.bytes)); }
};

template <class T>
struct Field<std::optional<T>> {
  static constexpr bool nullable = true;
  static Value get(const std::optional<T>& v) { return v ? Field<T>::get(*v) : Value(nullptr); }
  static void read(std::optional<T>& v, const Row& r, int i) {
    if (r.is_null(i)) {
      v.reset();
      return;
    }
    T x{};
    Field<T>::read(x, r, i);
    v = std::move(x);
  }
  static void assign(std::optional<T>& v, const Value& x) {
    if (std::holds_alternative<std::nullptr_t>(x)) {
      v.reset();
      return;
    }
    T t{};
    Field<T>::assign(t, x);
    v = std::move(t);
  }
  static bool zero(const std::optional<T>& v) { return !v.has_value(); }
  static boost::json::value json(const std::optional<T>& v) { return v ? Field<T>::json(*v) : boost::json::value(nullptr); }
};

// The shared functions of one field type, on the field itself.
template <class F>
inline constexpr Column::FieldOps kFieldOps{
    [](const void* f) { return Field<F>::get(*static_cast<const F*>(f)); },
    [](void* f, const Row& row, int i) { Field<F>::read(*static_cast<F*>(f), row, i); },
    [](void* f, const Value& v) { Field<F>::assign(*static_cast<F*>(f), v); },
    [](const void* f) { return Field<F>::zero(*static_cast<const F*>(f)); },
    [](const void* f) { return Field<F>::json(*static_cast<const F*>(f)); },
};

// A declared default: its DDL text and the value stored for a zero field.
struct Default {
  std::string sql;
  Value value;
};
inline Default dflt(const char* s) {
  std::string q = "'";
  for (const char* p = s; *p; ++p) {
    if (*p == '\'') q += '\'';
    q += *p;
  }
  q += '\'';
  return {q, std::string(s)};
}
inline Default dflt(int64_t n) { return {std::to_string(n), n}; }
inline Default dflt(int n) { return dflt(int64_t(n)); }
inline Default dflt(bool b) { return {b ? "1" : "0", int64_t(b ? 1 : 0)}; }
inline Default dflt(double d) { return {d == 0 ? "0" : std::to_string(d), d}; }
inline Default dflt_null() { return {"NULL", nullptr}; }

template <class R>
class TableBuilder {
 public:
  explicit TableBuilder(std::string name) { t_.name = std::move(name); }

  template <class F>
  TableBuilder& col(std::string name, F R::*mem, std::string type, unsigned flags = 0,
                    std::optional<Default> def = std::nullopt, JsonMode json = JsonMode::Normal) {
    Column c;
    c.name = std::move(name);
    c.type = std::move(type);
    c.flags = flags;
    if (def) {
      c.default_sql = def->sql;
      c.default_value = def->value;
    }
    c.json = json;
    c.nullable_field = Field<F>::nullable;
    c.ops = &kFieldOps<F>;
    c.offset = size_t(reinterpret_cast<const char*>(&(probe_.*mem)) - reinterpret_cast<const char*>(&probe_));
    t_.columns.push_back(std::move(c));
    return *this;
  }
  template <class F>
  TableBuilder& col(std::string name, F R::*mem, std::string type, unsigned flags, JsonMode json) {
    return col(std::move(name), mem, std::move(type), flags, std::nullopt, json);
  }
  template <class F>
  TableBuilder& col(std::string name, F R::*mem, std::string type, unsigned flags, Default def, JsonMode json = JsonMode::Normal) {
    return col(std::move(name), mem, std::move(type), flags, std::optional<Default>(std::move(def)), json);
  }

  TableBuilder& index(std::string name, std::initializer_list<std::string> cols, bool unique = false) {
    t_.indexes.push_back(Index{std::move(name), unique, std::vector<std::string>(cols)});
    return *this;
  }
  TableBuilder& unique(std::string name, std::initializer_list<std::string> cols) { return index(std::move(name), cols, true); }

  // `column` names a row of `table` by its `key`: inserts and updates storing a value
  // that names no (live) row are refused.
  TableBuilder& refers(std::string column, std::string table, std::string key, OnGone on_gone = OnGone::Keep) {
    Relation r;
    r.column = std::move(column);
    r.table = std::move(table);
    r.key = std::move(key);
    r.on_gone = on_gone;
    t_.relations.push_back(std::move(r));
    return *this;
  }
  // As refers, for the rows whose `when_column` holds `when_value` only.
  TableBuilder& refers_when(std::string when_column, std::string when_value, std::string column, std::string table,
                            std::string key, OnGone on_gone = OnGone::Keep) {
    refers(std::move(column), std::move(table), std::move(key), on_gone);
    t_.relations.back().when_column = std::move(when_column);
    t_.relations.back().when_value = std::move(when_value);
    return *this;
  }
  // As refers, where the column names a row of either table by the same key (a read marker
  // names a channel or a direct conversation).
  TableBuilder& refers_either(std::string column, std::string table, std::string or_table, std::string key,
                              OnGone on_gone = OnGone::Keep) {
    refers(std::move(column), std::move(table), std::move(key), on_gone);
    t_.relations.back().or_table = std::move(or_table);
    return *this;
  }
  // `column` is the account that makes the row: an insert is refused once that account
  // is removed or banned. `except`: a value written by the system itself.
  TableBuilder& written_by(std::string column, std::string except = "") {
    Relation r;
    r.kind = RelationKind::Writer;
    r.column = std::move(column);
    r.table = "users";
    r.key = "id";
    r.except = std::move(except);
    t_.relations.push_back(std::move(r));
    return *this;
  }
  // `column` is the account that writes the row while a thread writes for that account
  // (db/writing_as.h): its own inserts, changes and deletions of such rows are refused once
  // it is removed or banned; anyone else's are not.
  TableBuilder& written_by_itself(std::string column) {
    written_by(std::move(column));
    t_.relations.back().kind = RelationKind::OwnWriter;
    return *this;
  }
  // `column` names the account whose change of the row stores it (db/record.h, Setter).
  TableBuilder& set_by(std::string column) {
    written_by(std::move(column));
    t_.relations.back().kind = RelationKind::Setter;
    return *this;
  }
  // Rows whose `column` is not NULL are deleted; `frozen`: they take no update after that.
  TableBuilder& soft_delete(std::string column, bool frozen = false) {
    t_.soft_delete = std::move(column);
    t_.frozen_when_deleted = frozen;
    return *this;
  }

  Table build() {
    t_.finish();
    return std::move(t_);
  }

 private:
  Table t_;
  const R probe_{};  // where each member lies in a record
};

}  // namespace qirova::db::build
