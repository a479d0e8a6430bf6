#pragma once
// An insert that stores its record only while a condition finds a row, in the one
// statement (INSERT ... SELECT ... WHERE EXISTS), so a write that depends on another
// row checks it inside its own statement at no extra read.
#include <string_view>

#include "db/record.h"

namespace qirova::db {

namespace detail {
Result<bool> insert_if_exists(Querier& q, const Table& t, void* rec, std::string_view exists_sql, const Value& arg);
}  // namespace detail

// As insert; false (nothing stored) when `exists_sql`, a SELECT over the one bound
// argument `arg`, finds no row.
template <Record R>
Result<bool> insert_if_exists(Querier& q, R& rec, std::string_view exists_sql, Value arg) {
  return detail::insert_if_exists(q, R::table(), &rec, exists_sql, arg);
}

}  // namespace qirova::db
