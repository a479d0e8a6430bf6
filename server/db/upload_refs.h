#pragma once
// Which upload names stored records still point at: records outside the
// messages (before dropped uploads are deleted), and the messages' attachments
// (which the orphan-file cleaning protects).
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::db {

// The image_url member of a theme's background JSON ("" for empty text, a
// missing or null member, or "null"); malformed JSON is an error.
Result<std::string> theme_background_image(std::string_view background);

// The names (lower-cased) among `names` that a profile, badge, pack, sticker,
// sound, page, server setting or theme background still references. Letter
// case is ignored; message attachments are not consulted.
Result<std::unordered_set<std::string>> upload_names_in_use(Querier& q, const std::vector<std::string>& names);

// Every name the live attachments (and legacy attachment URLs) could reach,
// broad reading, first-seen order.
Result<std::vector<std::string>> all_referenced_upload_names(Querier& q);

}  // namespace qirova::db
