#pragma once
// Hex, base64 and base64url (no padding) codecs, and small text helpers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirova::enc {

std::string hex(std::string_view bytes);
std::optional<std::string> unhex(std::string_view hex);
std::string base64(std::string_view bytes);
std::optional<std::string> unbase64(std::string_view text);
std::string base64url(std::string_view bytes);  // no padding
std::optional<std::string> unbase64url(std::string_view text);  // padding tolerated

}  // namespace qirova::enc

namespace qirova::str {

std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string_view trim(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool starts_with_ci(std::string_view s, std::string_view prefix);
std::vector<std::string_view> split(std::string_view s, char sep);
// Number of Unicode code points (invalid bytes count as one each).
size_t utf8_length(std::string_view s);
bool valid_utf8(std::string_view s);
// Parses a whole decimal integer; nullopt on anything else.
std::optional<int64_t> to_int(std::string_view s);
// The text in double quotes with quotes, backslashes and control characters
// escaped (\n, \r, \t, else \xNN), as messages and log lines show raw values.
std::string quoted(std::string_view s);
// A URL query component: unreserved bytes kept, blank as "+", the rest as %XX.
std::string query_escape(std::string_view s);

}  // namespace qirova::str
