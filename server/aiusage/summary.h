#pragma once
// The usage summary over the daily table: totals, daily rows, the top users, the models
// and the filter choices, added up in one pass and kept while the table is unchanged.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "aiusage/filter.h"

namespace qirova::aiusage {

struct SummaryParts;

// Summaries already worked out, each valid while the daily table has not changed since
// it was read. The table watch sees every write through the server's connection;
// PRAGMA data_version sees commits of any other connection to the file (a tool, a
// restore). Both are read before the rows, so a write racing the read leaves an entry
// that is stale at once, never a stale one that looks fresh.
class SummaryCache {
 public:
  explicit SummaryCache(db::Db& db);
  Result<std::shared_ptr<const SummaryParts>> get(db::Db& db, const Filter& f);

 private:
  using Stamp = std::pair<uint64_t, int64_t>;  // watch generation, data_version
  static constexpr size_t kMaxEntries = 32;
  std::shared_ptr<const db::TableWatch> watch_;
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<Stamp, std::shared_ptr<const SummaryParts>>> entries_;
};

// The summary answer's JSON text; 400 for a bad filter or one with a status.
admin::Outcome<std::string> ReadSummary(SummaryCache& cache, db::Db& db, const admin::Actor& actor, const Filter& f);

}  // namespace qirova::aiusage
