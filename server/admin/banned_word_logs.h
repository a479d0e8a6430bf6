#pragma once
// The banned-word log as administrators read and clear it.
#include <boost/json/array.hpp>
#include <string>

#include "admin/service.h"

namespace qirova::admin {

// Exact-match filters; an empty one is not applied.
struct BannedWordLogFilter {
  std::string target_type, action, target_id, user_id;
};
// The newest 200 rows that pass the filter (by created_at, then id), each with the
// author's `username` and a `target_name` (the channel's name, or "DM").
Outcome<boost::json::array> ListBannedWordLogs(db::Db& db, const Actor& actor, const BannedWordLogFilter& f);
// Removes every row and writes the audit row "clear_banned_word_logs".
Outcome<void> ClearBannedWordLogs(db::Db& db, const Actor& actor);

}  // namespace qirova::admin
