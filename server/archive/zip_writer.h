#pragma once
// Writing a new ZIP archive front to back from files on disk: every entry Deflate
// at the default level, no comment, dated with its file's modification time (the
// DOS fields in local time, and the exact UTC second in an extended-timestamp
// field that unzip restores). Each file is opened only
// when its turn comes and read in chunks, so memory and open descriptors stay
// bounded whatever the sizes; Zip64 records where sizes, offsets or counts need them.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace qirova::archive {

struct WriteEntry {
  std::string name;    // the entry name ("a/b.txt")
  std::string source{};  // the file read for it (opened without following a link)
  std::string text{};    // used instead of a file when `source` is empty
  // A source that cannot be opened any more (removed since it was listed) is left
  // out instead of failing the write.
  bool skip_if_gone = false;
  int64_t mtime = 0;   // a text entry's time (seconds since 1970); 0: the time of the write
};

// Writes the archive at `path` (created or truncated). Any failure (a source that cannot
// be opened or read, unless it may be skipped; the finish, the close) fails the whole
// write and leaves no file.
Status WriteZip(const std::string& path, const std::vector<WriteEntry>& entries);

}  // namespace qirova::archive
