#pragma once
// Text that crosses the boundary: outgoing JSON stays valid UTF-8, one-line fields
// keep out control characters, values written into a line of text stay on it.
#include <string>
#include <string_view>

namespace qirova::str {

// Replaces each byte that does not begin a valid UTF-8 sequence with U+FFFD (text
// that is already valid is left as it is, checked 8 ASCII bytes at a time).
void mend_utf8(std::string& s);
// Whether the text holds a C0 control character (NUL, CR, LF, tab, ...).
bool has_control(std::string_view s);
// The text with its C0 control characters escaped (\n, \r, \t, else \xNN), so a
// value written into a line of text stays on that line.
std::string one_line(std::string_view s);
// Whether a decoded URL path (or a file name from outside) holds a control character
// (C0 or DEL): no file name served has one, and a NUL would cut the name the system sees.
bool path_has_control(std::string_view path);

}  // namespace qirova::str
