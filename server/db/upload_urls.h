#pragma once
// Turning stored URLs back into names of the uploads directory. Two readings:
//  - strict: only "/uploads/<plain name>" names a file, exactly that one. Every
//    deletion uses it, so nothing is ever removed that a URL does not name exactly.
//  - broad: every name a URL parser, a browser or a Windows file system could
//    reach from the URL. Only used to protect files (never to open or remove one).
// Pure text work; nothing here touches the database or the file system.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qirova::db {

// Broad reading: first-seen order, no duplicates.
std::vector<std::string> referenced_names_for_url(std::string_view url);
// Strict reading: the one plain name, or none.
std::optional<std::string> strict_upload_name(std::string_view url);

// Candidate names of the broad reading (duplicates possible).
std::vector<std::string> resolved_upload_names(std::string_view url);
// The decoded path a URL reference parser yields, when the text parses.
std::optional<std::string> parsed_url_path(std::string_view s);
// The path a browser would request on this server for s.
std::optional<std::string> browser_resolved_path(std::string_view s);
// The entry a Windows file system opens for n: cut at ":" and trailing dots/spaces dropped.
std::string windows_entry_name(std::string_view n);
// Lexical slash-path cleaning ("//" -> "/", "." dropped, ".." pops, never above the root).
std::string clean_slash_path(std::string_view p);
bool is_url_scheme(std::string_view s);

// Names of many URLs, first-seen order, no duplicates, under one reading.
class UploadNameSet {
 public:
  static UploadNameSet strict() { return UploadNameSet(false); }
  static UploadNameSet referenced() { return UploadNameSet(true); }

  void add_url(std::string_view url);
  // The URL always; the thumbnail and preview when not empty.
  void add_row(std::string_view url, std::string_view thumbnail_url, std::string_view preview_url);
  const std::vector<std::string>& list() const { return names_; }
  std::vector<std::string> take() { return std::move(names_); }

 private:
  explicit UploadNameSet(bool broad) : broad_(broad) {}
  void add_name(std::string name);
  bool broad_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> names_;
};

}  // namespace qirova::db
