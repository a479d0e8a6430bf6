#pragma once
// The usage export: the filtered turns as CSV, made piece by piece while the client takes it.
#include <memory>
#include <string>
#include <string_view>

#include "aiusage/filter.h"

namespace qirova::aiusage {

// At most this many turns (newest first); a longer set is cut and says so.
inline constexpr int64_t kExportCap = 10000;

// The CSV in pieces: the first holds the byte-order mark, the header line and the first
// batch. `next` answers whether more follow; an error ends the answer.
class UsageExport {
 public:
  virtual ~UsageExport() = default;
  virtual Result<bool> next(std::string& out) = 0;
  virtual bool truncated() const = 0;  // more than kExportCap turns matched
};

// Fixes the set (bounds read before the first byte) and makes the first piece; 400 for a
// bad filter, 500 when the first reads fail.
admin::Outcome<std::shared_ptr<UsageExport>> StartExport(db::Db* db, const admin::Actor& actor, const Filter& f);

// A CSV cell that a spreadsheet would read as a formula gets an apostrophe in front.
std::string csvSafe(std::string_view s);

}  // namespace qirova::aiusage
