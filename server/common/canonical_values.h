#pragma once
// Stored JSON texts that other code parses later are rewritten into one canonical
// form before they are stored: compact, members in ascending name order, strings
// escaped as the canonical writer does (common/canonical_json.h), numbers kept as
// the text they came with, and only the exact spelling of the member names that matter.
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qirova::cjson {

// A member value as JSON text, compacted (white space dropped, strings re-escaped,
// numbers and nested member order untouched).
struct RawJSON {
  std::string text;
};
using RawMembers = std::map<std::string, RawJSON>;

// Whether two names are equal under Unicode simple case folding (the Kelvin sign is k).
bool foldEqual(std::string_view a, std::string_view b);

// A JSON object as member name -> compact value text (a repeated name keeps its last
// value). JSON null is the error "not an object"; other non-objects and syntax
// errors fail with the reader's text.
Result<RawMembers> decodeJSONObject(std::string_view text);

// Removes every member whose name differs from `name` but equals it under simple
// case folding, so only the exact form stays.
template <class Map>
void dropFoldedKeys(Map& members, std::string_view name) {
  for (auto it = members.begin(); it != members.end();) {
    if (it->first != name && foldEqual(it->first, name)) it = members.erase(it);
    else ++it;
  }
}

// The members written back as one compact object in ascending byte order of names.
std::string writeRawObject(const RawMembers& members);

// An io channel's config: "" for a text that is only white space; otherwise a JSON
// object (else "IO channel config must be a JSON object"), rewritten with the case
// variants of `io_settings` dropped and, inside it, those of `storageQuotaMB`.
Result<std::string> CanonicalIOChannelConfig(std::string_view text);

inline constexpr std::string_view kBannedWordsShape = "banned_words must be a JSON array of {word, match} objects";

// The banned-word list: "" for a text that is only white space; otherwise a JSON array
// (null is empty) of objects whose `word` and `match` are texts, read by exact member
// name first, then by folded name. Entries with an empty word are dropped; `match` is
// "exact" only when exactly that, else "contains". Written compact as
// [{"word":...,"match":...},...]. Any other shape fails with kBannedWordsShape.
Result<std::string> CanonicalBannedWords(std::string_view text);

}  // namespace qirova::cjson
