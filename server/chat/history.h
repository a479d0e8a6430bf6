#pragma once
// Pages of stored messages by id: the newest page, older pages (before_id) and
// newer ones (after_id), each with its reactions and attachments, read in one
// snapshot (one query each).
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::chat {

inline constexpr int64_t kDefaultPageSize = 50;
inline constexpr int64_t kMaxPageSize = 100;

struct PageQuery {
  std::string_view target_type;  // "channel" or "dm"
  std::string_view target_id;
  bool live_only = true;  // skip rows with a deletion time
  std::optional<int64_t> before_id{};
  std::optional<int64_t> after_id{};
  int64_t limit = kDefaultPageSize;  // already in 1..100
};

struct Page {
  boost::json::array messages;  // oldest first, the history message form
  std::optional<int64_t> next_before_id;
  std::optional<int64_t> next_after_id;
};

// An error names the failed step: code "QUERY" (the page) or "ATTACHMENTS".
Result<Page> ReadPage(db::Db& d, const PageQuery& q);

// "50" when absent; values outside 1..100 give 50.
int64_t EffectivePageSize(std::optional<int64_t> requested);
// A decimal integer with an optional sign (no spaces, no other text).
std::optional<int64_t> ParseID(std::string_view s);

}  // namespace qirova::chat
