#pragma once
// The checks a message send runs on the stickers its text names: the tokens, the
// sender's access to the stickers, and the sender's recent-sticker records.
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace qirova::packs {

// The id of every "{sticker:<id>}" token, left to right with repeats; the id is
// 4 to 64 characters of letters, digits, "_" and "-". Hand-written scanner.
std::vector<std::string> ExtractStickerIDs(std::string_view text);
// 4 to 64 characters of A-Z, a-z, 0-9, "_" and "-".
bool isValidStickerID(std::string_view id);

struct StickerAccess {
  bool allowed = true;
  std::string refused_id;  // the first sticker the user may not use
};
// Ids that name no sticker pass, as does a sticker whose pack row is gone. Any
// other sticker is judged by its pack's visibility and grants, whether the pack
// or the sticker is active or not. A failed sticker or pack read refuses the
// first distinct id.
StickerAccess CanUserAccessStickers(db::Querier& q, std::string_view user_id, const std::vector<std::string>& ids);

// Adds the uses to the user's recent-sticker records (each token counts). Run on a
// task of its own; failures are ignored.
void RecordStickerUsage(db::Querier& q, std::string_view user_id, const std::vector<std::string>& ids);

}  // namespace qirova::packs
