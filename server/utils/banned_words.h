#pragma once
// Banned words in message text, and their log.
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace qirova::utils {

struct BannedWordCheck {
  bool matched = false;
  std::string action;               // "block" refuses; any other action replaces
  std::string text;                 // the text after replacement
  std::vector<std::string> words;   // the words that matched
};

// Checks the text against the server's banned-word list (settings read at every
// call; the compiled list is kept while its stored text is unchanged). Never fails:
// a missing, disabled or unreadable list matches nothing. `action` is empty when the
// check is off; `text` is replaced only under the action "replace".
BannedWordCheck CheckBannedWords(db::Querier& q, std::string_view text);

// One banned-word log row (target type "channel" or "dm"); a failed write is only
// logged ("Failed to write banned word log: ...").
void WriteBannedWordLog(db::Querier& q, std::string_view user_id, std::string_view target_type,
                        std::string_view target_id, std::string_view text, const std::vector<std::string>& words,
                        std::string_view action);

}  // namespace qirova::utils
