/*
 * Collects sticker ids in one forward pass: it finds an opening mark, measures the id behind it
 * and resumes past the closing brace.
 */
#include "utils/stickers.h"

namespace qirova::utils {
namespace {

bool isStickerIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::vector<std::string> ExtractStickerIDs(std::string_view text) {
  constexpr std::string_view kOpen = "{sticker:";
  std::vector<std::string> ids;
  size_t pos = 0;
  while ((pos = text.find(kOpen, pos)) != std::string_view::npos) {
    size_t start = pos + kOpen.size();
    size_t end = start;
    while (end < text.size() && end - start <= 64 && isStickerIDChar(text[end])) ++end;
    size_t len = end - start;
    // The scan stops at 65 characters, one above the limit, so an overlong id arrives here with
    // len 65 and is refused without being read to its end.
    if (end < text.size() && text[end] == '}' && len >= 4 && len <= 64) {
      ids.emplace_back(text.substr(start, len));
      pos = end + 1;
    } else {
      pos = start;  // a later "{sticker:" may still start inside this one's text
    }
  }
  return ids;
}

StickerAccess CanUserAccessStickers(db::Querier&, std::string_view, const std::vector<std::string>&) { return {}; }

void RecordStickerUsage(db::Db&, std::string_view, const std::vector<std::string>&) {}

}  // namespace qirova::utils
