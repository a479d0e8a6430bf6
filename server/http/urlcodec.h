#pragma once
// Percent-encoding helpers shared by the router, the redaction rules and the file server.
#include <optional>
#include <string>
#include <string_view>

namespace qirova::http {

// Query-component decoding: "+" is a blank, "%XX" a byte; nullopt on a bad escape.
std::optional<std::string> query_unescape(std::string_view s);
// Path decoding: "%XX" only ("+" stays); nullopt on a bad escape.
std::optional<std::string> path_unescape(std::string_view s);
// Escapes a text as one URL path segment: unreserved characters (A-Z a-z 0-9 - . _ ~)
// stay, every other byte becomes %XX, so "/" and blanks cannot split or end it.
std::string path_segment_escape(std::string_view s);
// Escapes a text for use in HTML (&, <, >, ", ').
std::string html_escape(std::string_view s);

}  // namespace qirova::http
