#pragma once
// Messages leaving the database (chosen ids, a whole channel or conversation)
// and files leaving while their messages stay (quota eviction). Nothing here
// unlinks a file: every call returns the freed upload names (strict reading,
// first-seen order, no duplicates; a name a kept row still references is not
// freed, see drop_names_in_use) and the caller unlinks them after its commit.
// Also: the trimmed-history marker of a channel.
#include <boost/json/object.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/timeutil.h"
#include "db/sqlite.h"

namespace qirova::db {

struct EvictedAttachment {
  int64_t message_id = 0;
  int64_t rows = 0;                // attachment rows marked evicted
  std::vector<std::string> files;  // released names to unlink
};

struct HistoryTrimmed {
  int64_t count = 0;
  std::string last_at;  // RFC 3339
  bool operator==(const HistoryTrimmed&) const = default;
};
boost::json::object to_json(const HistoryTrimmed& h);  // {"count", "last_at"}

// The error evict_oldest_attachment returns when nothing is left to evict.
inline constexpr std::string_view kRecordNotFoundCode = "RECORD_NOT_FOUND";
bool is_record_not_found(const Error& e);

// Deletes the messages with their attachment rows, reactions and upload claims
// (runs of 500 ids) as one unit: its own transaction on a Db, a savepoint in a Tx.
Result<std::vector<std::string>> delete_messages_with_attachments(Querier& q, std::span<const int64_t> ids);
// Deletes every message of the target with the same dependants, and the
// target's read markers, as one unit.
Result<std::vector<std::string>> delete_messages_for_target(Querier& q, std::string_view target_type,
                                                            std::string_view target_id);

// Names of the live attachments and legacy URLs of the messages / of the target.
Result<std::vector<std::string>> attachment_file_paths_for_messages(Querier& q, std::span<const int64_t> ids);
Result<std::vector<std::string>> attachment_file_paths_for_target(Querier& q, std::string_view target_type,
                                                                  std::string_view target_id);
Result<std::vector<std::string>> attachment_file_paths_for_target_pinned_only(Querier& q,
                                                                              std::string_view target_type,
                                                                              std::string_view target_id);
// Names eviction could free in the target.
Result<std::vector<std::string>> evictable_file_paths_for_target(Querier& q, std::string_view target_type,
                                                                 std::string_view target_id);
// Marks the target's oldest evictable attachment (and its live twins with the
// same URL) evicted and releases its upload rows. Nothing evictable: an error
// for which is_record_not_found() is true.
Result<EvictedAttachment> evict_oldest_attachment(Tx& tx, std::string_view target_type, std::string_view target_id,
                                                  time::TimePoint now);

// Adds n (> 0) to the channel's trimmed-history count and stamps the time.
Status add_history_trimmed(Querier& q, std::string_view channel_id, int64_t n, time::TimePoint now);
// The marker, or none when the count is not above 0.
Result<std::optional<HistoryTrimmed>> get_history_trimmed(Querier& q, std::string_view channel_id);

}  // namespace qirova::db
