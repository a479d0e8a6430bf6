#pragma once
// Which upload names stored records still point at: the one reference check every
// path runs before it unlinks upload files, and the messages' attachments (which
// the orphan-file cleaning protects).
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

// The names (lower-cased) among `names` that a kept row still references: a
// message attachment not evicted (file, thumbnail or preview), a message's legacy
// attachment URL (unless its attachment row was evicted), an avatar, banner,
// badge, pack, sticker, sound, page thumbnail, server setting (server icon and
// the other file settings), theme background or directory icon. Letter case is
// ignored.
Result<std::unordered_set<std::string>> upload_names_in_use(Querier& q, const std::vector<std::string>& names);

// The names among `names` that may be unlinked, in their order: those that no
// kept row references, neither by the name nor by its _thumb.jpg / _preview.jpg
// derivative; a derivative of a name that stays, stays too. Run it inside the
// transaction that dropped the references, after the drop.
Result<std::vector<std::string>> drop_names_in_use(Querier& q, std::vector<std::string> names);

// Every name the live attachments (and legacy attachment URLs) could reach,
// broad reading, first-seen order.
Result<std::vector<std::string>> all_referenced_upload_names(Querier& q);

}  // namespace qirova::db
