/*
 * Replaces files so that a crash leaves either the old or the new one under the final name. Both
 * durable_rename and write_file_atomic flush the contents, rename, then flush the directory
 * through fsync_dir_of. Renaming before the flush could expose a name whose data never reached the
 * disk.
 */
#include "update/staged_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/file_modes.h"

namespace qirova::update {
namespace {
std::string err() { return std::strerror(errno); }

Status fsync_path(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fail(err());
  int rc = ::fsync(fd);
  // Read errno before close, which may overwrite it.
  std::string e = rc ? err() : "";
  ::close(fd);
  if (rc) return fail(e);
  return {};
}
}  // namespace

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

Status remove_if_present(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(err());
}

Status fsync_dir_of(const std::string& path) {
  auto dir = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent.
  return fsync_path(dir.empty() ? std::string(".") : dir.string(), O_RDONLY | O_DIRECTORY);
}

Status durable_rename(const std::string& from, const std::string& to) {
  if (auto st = fsync_path(from, O_RDONLY); !st) return st;
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(err());
  return fsync_dir_of(to);
}

Status write_file_atomic(const std::string& path, std::string_view text, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(err());
  // open applies the mode only when creating the file, so fchmod also corrects a leftover
  // temporary.
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fchmod(fd, files::private_mode(mode)) == 0 && ::fsync(fd) == 0;
  std::string e = ok ? "" : err();
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) e = err();
    ::unlink(tmp.c_str());
    return fail(e);
  }
  return fsync_dir_of(path);
}

}  // namespace qirova::update
