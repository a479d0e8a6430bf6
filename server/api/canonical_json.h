#pragma once
// Stored JSON texts that other code parses later are rewritten into one canonical
// form before they are stored: compact, members in ascending name order, and only
// the exact spelling of the member names that matter.
#include <boost/json/object.hpp>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qirova::api {

// An io channel's config: "" for a text that is only white space; otherwise a JSON
// object (else "IO channel config must be a JSON object"), rewritten with the case
// variants of `io_settings` dropped and, inside it, those of `storageQuotaMB`.
Result<std::string> CanonicalIOChannelConfig(std::string_view text);

// A JSON object as member name -> value (a repeated name keeps its last value).
// JSON null is the error "not an object"; other non-objects fail with the parser's
// or a type error.
Result<std::map<std::string, boost::json::value>> decodeJSONObject(std::string_view text);

// Removes every member whose name differs from `name` but equals it under simple
// case folding (the Kelvin sign and the long s included), so only the exact form stays.
void dropFoldedKeys(std::map<std::string, boost::json::value>& members, std::string_view name);

// Whether two names are equal under simple case folding.
bool foldEqual(std::string_view a, std::string_view b);

}  // namespace qirova::api

namespace qirova::api {

inline constexpr std::string_view kBannedWordsShape = "banned_words must be a JSON array of {word, match} objects";

// The banned-word list: "" for a text that is only white space; otherwise a JSON array
// (null is empty) of objects whose `word` and `match` are texts, read by exact member
// name first, then by folded name. Entries with an empty word are dropped; `match` is
// "exact" only when exactly that, else "contains". Written compact as
// [{"word":...,"match":...},...]. Any other shape fails with kBannedWordsShape.
Result<std::string> CanonicalBannedWords(std::string_view text);

}  // namespace qirova::api
