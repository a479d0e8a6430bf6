/*
 * Wraps the POSIX calls that make folders, create files and flush them to disk, giving each
 * failure back as an errno value. CreateNewFile negates it, because its non-negative results are
 * descriptors, which the caller has to close.
 */
#include "archive/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_modes.h"

namespace qirova::archive {

int MakeDirsWithin(const std::string& root, std::string_view rel) {
  std::string path = root;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view el = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
    // Empty and "." elements are skipped: "a//./b" makes root/a, then root/a/b.
    if (el.empty() || el == ".") continue;
    if (el == "..") return EINVAL;
    path += '/';
    path += el;
    if (::mkdir(path.c_str(), 0755) == 0) {
      ::chmod(path.c_str(), files::private_mode(0755));
      continue;
    }
    int e = errno;
    if (e != EEXIST) return e;
    struct stat st{};
    // lstat looks at the element itself, so even a link to a folder ends in ENOTDIR.
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}

int CreateNewFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  ::fchmod(fd, files::private_mode(0644));
  return fd;
}

bool IsPathShapeErrno(int e) {
  return e == ENOTDIR || e == EISDIR || e == EEXIST || e == ENAMETOOLONG || e == EINVAL;
}

int SyncFileSystem(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // errno is taken before close, which could overwrite it.
  int rc = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

int FsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

}  // namespace qirova::archive
