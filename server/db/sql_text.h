#pragma once
// Names and constants written into SQL text built from the table descriptors (never from
// outside input): a name in double quotes, a text literal in single quotes, each quote doubled.
#include <string>
#include <string_view>

namespace qirova::db {

inline std::string quoted_with(std::string_view v, char q) {
  std::string s(1, q);
  for (char c : v) {
    if (c == q) s += q;
    s += c;
  }
  s += q;
  return s;
}

inline std::string quote(std::string_view name) { return quoted_with(name, '"'); }
inline std::string literal(std::string_view v) { return quoted_with(v, '\''); }

}  // namespace qirova::db
