#pragma once
// Writing a new ZIP archive front to back from files on disk: every entry Deflate
// at the default level, zero date and time, no comment. Each file is opened only
// when its turn comes and read in chunks, so memory and open descriptors stay
// bounded whatever the sizes; Zip64 records where sizes, offsets or counts need them.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace qirova::archive {

struct WriteEntry {
  std::string name;    // the entry name ("a/b.txt")
  std::string source;  // the file read for it (opened without following a link)
  std::string text;    // used instead of a file when `source` is empty
};

// Writes the archive at `path` (which must not be in use: libzip writes a temporary
// sibling and renames it over `path` once whole). Any failure (a source that cannot
// be opened or read, the finish, the close) fails the whole write and leaves no file.
Status WriteZip(const std::string& path, const std::vector<WriteEntry>& entries);

}  // namespace qirova::archive
