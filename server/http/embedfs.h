#pragma once
// The file sets compiled into the program (frontend_dist, io_apps, embed). A FileSet
// is a view rooted at one folder; paths inside it have no leading "/".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qirova::http {

class FileSet {
 public:
  // Every embedded file, rooted at the repository's top (paths like "embed/2026-10-16/eula.en.html").
  static FileSet all();
  // The set rooted at a folder of this one; fails when no file lies below it.
  Result<FileSet> sub(std::string_view dir) const;

  // The bytes of a file (static storage), nullopt for a folder or a missing name.
  std::optional<std::string_view> read(std::string_view path) const;
  bool is_dir(std::string_view path) const;  // "" is the root
  // Names directly inside a folder (files and sub-folders), sorted.
  std::vector<std::string> list(std::string_view dir) const;
  const std::string& root() const { return root_; }

  // A path usable for lookup: no leading or trailing "/", no empty, "." or ".." element.
  static bool valid_path(std::string_view path);

 private:
  explicit FileSet(std::string root) : root_(std::move(root)) {}
  std::string root_;  // "" or "dir/"
};

}  // namespace qirova::http
