/*
 * Finds sticker tokens in message text and decides whether a user may send the stickers they name.
 * The scanner returns ids in text order with repeats. The access check removes the repeats, looks
 * up the stickers and then their packs in batches, and judges each sticker by its pack's
 * visibility. The usage recorder passes the ids on with repeats intact, so its caller should hand
 * it the scanner's list as it is.
 */
#include "packs/sticker_checks.h"

#include <algorithm>
#include <unordered_map>

#include "packs/kind.h"
#include "packs/shared.h"
#include "packs/usage.h"

namespace qirova::packs {
namespace {

// Plain ranges keep the result independent of the locale.
bool isStickerIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

struct PackRow {
  std::string visibility;
};

}  // namespace

bool isValidStickerID(std::string_view id) {
  return id.size() >= 4 && id.size() <= 64 && std::all_of(id.begin(), id.end(), isStickerIDChar);
}

std::vector<std::string> ExtractStickerIDs(std::string_view text) {
  constexpr std::string_view kOpen = "{sticker:";
  std::vector<std::string> ids;
  size_t pos = 0;
  while ((pos = text.find(kOpen, pos)) != std::string_view::npos) {
    size_t start = pos + kOpen.size();
    // The scan takes up to 65 characters, one more than allowed, so an id that is too long is seen
    // as such and not cut to a valid 64.
    size_t end = start;
    while (end < text.size() && end - start <= 64 && isStickerIDChar(text[end])) ++end;
    size_t len = end - start;
    // The bound is tested first, because text that ends right after an id has no character to
    // compare.
    if (end < text.size() && text[end] == '}' && len >= 4 && len <= 64) {
      ids.emplace_back(text.substr(start, len));
      pos = end + 1;
    } else {
      pos = start;  // a later "{sticker:" may still start inside this one's text
    }
  }
  return ids;
}

StickerAccess CanUserAccessStickers(db::Querier& q, std::string_view user_id, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  // Batches of 500 bound the number of parameters in one statement: 1,200 distinct ids run as 500,
  // 500 and 200.
  const std::vector<std::string> distinct = uniqueStrings(ids);
  if (distinct.empty()) return {};
  const StickerAccess refuse_first{false, distinct.front()};

  // (sticker id, pack id) in the order the store returns them.
  std::vector<std::pair<std::string, std::string>> found;
  for (size_t i = 0; i < distinct.size(); i += 500) {
    size_t n = std::min<size_t>(500, distinct.size() - i);
    std::vector<db::Value> args(distinct.begin() + i, distinct.begin() + i + n);
    auto st = q.query_v("SELECT id, pack_id FROM stickers WHERE id IN (" + db::placeholders(n) + ")", args,
                        [&](const db::Row& r) { found.emplace_back(r.text(0), r.text(1)); });
    if (!st) return refuse_first;
  }
  if (found.empty()) return {};

  std::vector<std::string> pack_ids;
  for (const auto& f : found) pack_ids.push_back(f.second);
  pack_ids = uniqueStrings(pack_ids);
  std::unordered_map<std::string, PackRow> packs;
  for (size_t i = 0; i < pack_ids.size(); i += 500) {
    size_t n = std::min<size_t>(500, pack_ids.size() - i);
    std::vector<db::Value> args(pack_ids.begin() + i, pack_ids.begin() + i + n);
    auto st = q.query_v("SELECT id, visibility FROM sticker_packs WHERE id IN (" + db::placeholders(n) + ")", args,
                        [&](const db::Row& r) { packs[r.text(0)] = PackRow{r.text(1)}; });
    if (!st) return refuse_first;
  }

  std::vector<std::string> groups;
  // Groups are read at most once, and only when a private pack turns up. A failed read leaves the
  // list empty and is not repeated.
  bool groups_read = false;
  for (const auto& [sticker_id, pack_id] : found) {
    auto p = packs.find(pack_id);
    if (p == packs.end()) continue;  // the pack row is gone: nothing left to judge by
    const std::string& vis = p->second.visibility;
    // Starts refused, so a visibility that matches none of the branches denies access.
    bool ok = false;
    if (vis == "public") {
      ok = true;
    } else if (vis == "private") {
      if (!groups_read) {
        auto g = userGroupIDs(q, user_id);
        if (g) groups = std::move(*g);
        groups_read = true;
      }
      ok = privatePackGranted(q, StickerKind(), pack_id, user_id, groups);
    } else if (vis == "personal") {
      // A personal pack has its owner's user id as its own id.
      ok = pack_id == user_id;
    }
    // The first refusal in the store's order, which may differ from the order in the text.
    if (!ok) return {false, sticker_id};
  }
  return {};
}

void RecordStickerUsage(db::Querier& q, std::string_view user_id, const std::vector<std::string>& ids) {
  RecordUsage(q, StickerKind(), user_id, ids);
}

}  // namespace qirova::packs
