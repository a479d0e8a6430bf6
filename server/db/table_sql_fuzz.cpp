// The reader of stored CREATE TABLE statements over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/table_sql.h"

// Passes what split_create_table and table_options accept on to the functions that read a part or
// an option; column_clauses also gets the raw input. Results are discarded, so an input counts
// only by crashing or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto parts = qirova::db::split_create_table(in))
    for (const auto& p : *parts) {
      (void)qirova::db::column_clauses(p.text);
      (void)qirova::db::is_primary_key_constraint(p.text);
    }
  (void)qirova::db::column_clauses(in);
  if (auto options = qirova::db::table_options(in))
    for (const auto& o : *options) (void)qirova::db::is_without_rowid(o);
  return 0;
}
