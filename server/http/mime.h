#pragma once
// The process-wide content-type table used by every file-serving route.
#include <string>
#include <string_view>

namespace qirova::http {

// Adds or replaces the type of an extension (".woff2"). Start-up only.
void add_content_type(std::string_view ext, std::string_view type);
// Type for a file name by its extension; empty when the table has none.
std::string content_type_by_ext(std::string_view name);
// Type sniffed from the first bytes (HTML, images, fonts, PDF, zip, text, else octet-stream).
std::string sniff_content_type(std::string_view data);
// By extension, else sniffed.
std::string content_type_for(std::string_view name, std::string_view data);

}  // namespace qirova::http
