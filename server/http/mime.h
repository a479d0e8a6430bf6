#pragma once
// The process-wide content-type table used by every file-serving route.
#include <string>
#include <string_view>
#include <unordered_map>

namespace qirova::http {

// Adds or replaces the type of an extension (".woff2"). Start-up only.
void add_content_type(std::string_view ext, std::string_view type);
// The system's type table (Debian's media-types), consulted after the built-in one.
inline constexpr std::string_view kSystemTypesFile = "/etc/mime.types";
// A mime.types text as ".ext" (lower case) -> type; a later line wins, text types get
// "; charset=utf-8".
std::unordered_map<std::string, std::string> parse_mime_types(std::string_view text);
// Reads the system table now (once; later calls do nothing). Start-up.
void load_system_content_types();
// Type for a file name by its extension: the built-in table, then the system's; empty
// when neither has it.
std::string content_type_by_ext(std::string_view name);
// Type sniffed from the first bytes (HTML, images, fonts, PDF, zip, text, else octet-stream).
std::string sniff_content_type(std::string_view data);
// By extension (both tables), else sniffed.
std::string content_type_for(std::string_view name, std::string_view data);

}  // namespace qirova::http
