#pragma once
// Writing unpacked entries: folders made one element at a time below a root (an
// existing element must be a real folder, never a link), files created new and
// exclusive without following a link, fixed modes (0755 / 0644; no archive bits).
#include <string>
#include <string_view>

namespace qirova::archive {

// Makes root/rel and its missing parents (rel: a cleaned relative path, "" = root).
// 0 or the errno of the failing step; a non-folder in the way gives ENOTDIR.
int MakeDirsWithin(const std::string& root, std::string_view rel);
// Creates `path` as a new file (O_EXCL|O_NOFOLLOW), mode 0644. -errno on failure.
int CreateNewFile(const std::string& path);
// The errors that mean two names of the archive collide on disk.
bool IsPathShapeErrno(int e);
// Makes everything written on the file system of `path` durable (syncfs), then the
// folder entries of `dirs` (fsync). 0 or the first errno.
int SyncFileSystem(const std::string& path);
int FsyncDir(const std::string& dir);

}  // namespace qirova::archive
