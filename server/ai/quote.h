#pragma once
// The assistant's log lines quote outside texts (stored settings, names) in double
// quotes with backslash escapes, so a value with quotes or line breaks stays one
// readable token.
#include <string>
#include <string_view>

namespace qirova::ai {

std::string quoted(std::string_view s);

}  // namespace qirova::ai
