#pragma once
// The process-wide content-type table used by every file-serving route.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qirova::http {

// Adds or replaces the type of an extension (".woff2"). Start-up only.
void add_content_type(std::string_view ext, std::string_view type);
// The system's type table (Debian's media-types), consulted after the built-in one.
inline constexpr std::string_view kSystemTypesFile = "/etc/mime.types";
// A mime.types text as ".ext" (lower case) -> type; a later line wins, text types get
// "; charset=utf-8". The text is kept once, with the extensions pointing into it: the system's
// table has some 1,500 of them, which as separate strings cost a start about 80 pages.
class MimeTypes {
 public:
  explicit MimeTypes(std::string text);
  // The type of ".ext" (lower case), or empty.
  std::string find(std::string_view ext) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    uint32_t ext = 0, type = 0;  // offsets into text_
    uint16_t ext_len = 0, type_len = 0;
    bool text_type = false;
  };
  std::string_view ext_of(const Entry& e) const { return std::string_view(text_).substr(e.ext, e.ext_len); }
  std::string text_;
  std::vector<Entry> entries_;  // by extension, one each
};
MimeTypes parse_mime_types(std::string text);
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
