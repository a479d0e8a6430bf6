#include "utils/banned_words.h"

namespace qirova::utils {

BannedWordCheck CheckBannedWords(db::Querier&, std::string_view text) {
  BannedWordCheck r;
  r.text = std::string(text);
  return r;
}

void WriteBannedWordLog(db::Querier&, std::string_view, std::string_view, std::string_view, std::string_view,
                        const std::vector<std::string>&, std::string_view) {}

}  // namespace qirova::utils
