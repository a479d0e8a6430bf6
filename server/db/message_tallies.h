#pragma once
// Counts of messages kept beside the messages, so that "how many after this marker" is
// answered without reading the rows after it. The database keeps them itself: triggers on
// `messages` and `users` update table `message_tallies` inside every write, whichever
// connection or program makes it (the server, a tool, `sqlite3` while the server is stopped).
//
// A tally counts the live messages (deleted_at IS NULL) of one target (target_type,
// target_id) in one bucket of ids (id >> span, for spans 8, 16 and 24), of one kind:
//   0  every live message (user_id '');
//   1  those written by user_id;
//   2  those whose `mentions` text is LIKE '%' || user_id || '%' and not written by user_id,
//      for every user_id of table `users` (a user made later is added to the counts).
// The messages after a marker are then the partial bucket the marker sits in (at most 255
// ids, read from the messages), plus at most 255 buckets of each of the two lower spans and
// the buckets of span 24 after it: a bounded number of rows whatever is unread.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::db {

// What a start found of the tallies.
struct TalliesReport {
  bool rebuilt = false;  // counted again from the messages (made, changed, or asked for)
  std::string reason;    // why: "missing", "changed", "file checked again"
  int64_t messages = 0;  // live messages counted
};

// Inside the migration's transaction: when the table or one of its triggers is missing or
// differs from this release's, drops the triggers (only these, by name), counts every message
// again and installs them; `recount` forces that (a file made anew from a dump). Nothing is
// done when the file has no `messages` or `users` table.
Status ensure_message_tallies(Tx& tx, bool recount, TalliesReport* report);

struct UnreadCount {
  int64_t unread = 0;    // live messages after the marker not written by the user
  int64_t mentions = 0;  // of those, the ones whose mentions text names the user (LIKE)
};

// The messages of one target after `last` (id > last) as READY counts them, for `user_id`.
Result<UnreadCount> count_unread(Querier& q, std::string_view target_type, std::string_view target_id,
                                 std::string_view user_id, int64_t last);

// The statements of the tallies' triggers, as installed (for tests).
std::string message_tally_schema();

}  // namespace qirova::db
