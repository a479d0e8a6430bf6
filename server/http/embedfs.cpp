/*
 * Looks up files in a table compiled into the program, where folders exist only as prefixes of
 * file paths. Each FileSet adds its root to the name asked for, and a binary search finds the
 * first entry not below that key, from which read, is_dir and list work. The table must be in
 * string_view's byte order for this to hold.
 */
#include "http/embedfs.h"

#include <algorithm>
#include <span>

#include "common/encoding.h"

namespace qirova::http {
namespace detail {
struct EmbeddedEntry {
  std::string_view path;
  std::string_view data;
};
extern const EmbeddedEntry kEmbedded[];
extern const size_t kEmbeddedCount;
}  // namespace detail

namespace {

// The generated table is sorted by path; lookups are binary searches.
std::span<const detail::EmbeddedEntry> entries() { return {detail::kEmbedded, detail::kEmbeddedCount}; }

const detail::EmbeddedEntry* first_at_or_after(std::string_view key) {
  auto e = entries();
  auto it = std::lower_bound(e.begin(), e.end(), key, [](const auto& a, std::string_view k) { return a.path < k; });
  return it == e.end() ? nullptr : &*it;
}

}  // namespace

FileSet FileSet::all() { return FileSet(""); }

bool FileSet::valid_path(std::string_view path) {
  if (path.empty()) return false;
  for (std::string_view el : str::split(path, '/'))
    if (el.empty() || el == "." || el == "..") return false;
  return true;
}

Result<FileSet> FileSet::sub(std::string_view dir) const {
  if (!valid_path(dir)) return fail("invalid folder name " + std::string(dir));
  // root_ ends in "/" unless empty, so names are simply joined: "embed" below the top gives the
  // root "embed/".
  if (!is_dir(dir)) return fail("no embedded folder " + root_ + std::string(dir));
  return FileSet(root_ + std::string(dir) + "/");
}

std::optional<std::string_view> FileSet::read(std::string_view path) const {
  std::string key = root_ + std::string(path);
  const auto* e = first_at_or_after(key);
  // The search may land on the next larger path, so only an exact match counts.
  if (e && e->path == key) return e->data;
  return std::nullopt;
}

bool FileSet::is_dir(std::string_view path) const {
  std::string key = root_ + std::string(path);
  // The slash keeps "embed" from matching a file such as "embedded.txt".
  if (!path.empty()) key += '/';
  const auto* e = first_at_or_after(key);
  return e && e->path.substr(0, key.size()) == key;
}

std::vector<std::string> FileSet::list(std::string_view dir) const {
  std::string key = root_ + std::string(dir);
  if (!dir.empty()) key += '/';
  std::vector<std::string> out;
  auto e = entries();
  for (const auto* p = first_at_or_after(key); p && p != e.data() + e.size(); ++p) {
    if (p->path.substr(0, key.size()) != key) break;
    std::string_view rest = p->path.substr(key.size());
    std::string name(rest.substr(0, rest.find('/')));
    // Paths below one sub-folder are adjacent, so comparing with the last name is enough: "x/1",
    // "x/2", "y" give "x", "y".
    if (out.empty() || out.back() != name) out.push_back(name);
  }
  return out;
}

}  // namespace qirova::http
