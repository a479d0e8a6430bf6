#pragma once
// The gateway's checks of JSON text before and beside the parser: the parser refuses
// half a surrogate pair and stops at its nesting limit, and the gateway must still
// tell text cut at a UTF-16 index, or nested too deep, from text that is not JSON.
#include <string>
#include <string_view>

namespace qirova::cjson {

// The text with every escaped surrogate that lacks its partner ("\ud83d" alone)
// written as "\ufffd", so a parser takes it; the length stays the same.
std::string mend_lone_surrogates(std::string_view text);
// Whether text is one JSON value by the grammar alone: any depth (checked without
// recursion) and any bytes inside strings.
bool well_formed(std::string_view text);

}  // namespace qirova::cjson
