#pragma once
// Sticker references in message text: extraction, the sender's access to the
// stickers, and the sender's recent-sticker records.
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace qirova::utils {

// The id of every "{sticker:<id>}" reference, in text order with repeats; the id
// is 4 to 64 characters of letters, digits, "_" and "-".
std::vector<std::string> ExtractStickerIDs(std::string_view text);

struct StickerAccess {
  bool allowed = true;
  std::string refused_id;  // the first sticker the user may not use
};
// Ids that match no sticker are ignored. No sticker packs are read yet: every
// reference passes.
StickerAccess CanUserAccessStickers(db::Querier& q, std::string_view user_id, const std::vector<std::string>& ids);

// Counts each distinct sticker once more in the user's recent-sticker records.
// Run on a task of its own. Not recorded yet.
void RecordStickerUsage(db::Db& db, std::string_view user_id, const std::vector<std::string>& ids);

}  // namespace qirova::utils
