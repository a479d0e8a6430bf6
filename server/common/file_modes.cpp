/*
 * Strips group and other permission bits, for new files through the umask and for a tree already
 * on disk through a walk. tighten_private_tree changes the separately named files first and
 * remembers them, then the top folder, then what lies below it, adding the outcomes to one
 * Tightened. The walk reaches entries relative to open folder descriptors, not by full path.
 */
#include "common/file_modes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace qirova::files {
namespace {

constexpr mode_t kPrivateMask = 077;
constexpr int kMaxDepth = 64;  // deeper trees are not ours: left as they are

// Until use_private_modes runs, inherited_umask answers 022 and private_mode changes nothing.
std::atomic<mode_t> g_inherited{022};
std::atomic<mode_t> g_mask{0};

struct FileId {
  dev_t dev;
  ino_t ino;
};
using Skips = std::vector<FileId>;

bool skipped(const Skips& skips, const struct stat& st) {
  for (const auto& f : skips)
    if (f.dev == st.st_dev && f.ino == st.st_ino) return true;
  return false;
}

// Owner and special bits stay: 0644 becomes 0600, and 02755 becomes 02700.
mode_t tightened(mode_t mode) { return mode & 07700 & ~kPrivateMask; }

void count(const struct stat& st, bool ok, Tightened& t) {
  if (!ok) ++t.failed;
  else ++(S_ISDIR(st.st_mode) ? t.folders : t.files);
}

// Opens a folder entry of `dirfd` without following a link; -1 for anything else.
int open_folder(int dirfd, const char* name, struct stat& st) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A regular file, by name and without a descriptor of it (see the header).
void tighten_file_at(int dirfd, const char* name, const struct stat& st, Tightened& t) {
  if ((st.st_mode & kPrivateMask) == 0) return;
  count(st, ::fchmodat(dirfd, name, tightened(st.st_mode), AT_SYMLINK_NOFOLLOW) == 0, t);
}

void tighten_folder_fd(int fd, const struct stat& st, Tightened& t) {
  if ((st.st_mode & kPrivateMask) == 0) return;
  count(st, ::fchmod(fd, tightened(st.st_mode)) == 0, t);
}

// Tightens everything under the open folder `dirfd` (which it closes).
void tighten_below(int dirfd, int depth, const Skips& skips, Tightened& t) {
  // On success the stream owns dirfd, and closedir closes it.
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    ++t.failed;
    return;
  }
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (!skipped(skips, st)) tighten_file_at(::dirfd(d), e->d_name, st, t);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    // open_folder refills st from the opened descriptor, so the mode tightened is that folder's
    // own even if the name was replaced meanwhile.
    int fd = open_folder(::dirfd(d), e->d_name, st);
    if (fd < 0) continue;
    tighten_folder_fd(fd, st, t);
    if (depth < kMaxDepth) tighten_below(fd, depth + 1, skips, t);
    else ::close(fd);
  }
  ::closedir(d);
}

}  // namespace

void use_private_modes() {
  g_inherited = ::umask(kPrivateMask);
  g_mask = kPrivateMask;
}

mode_t inherited_umask() { return g_inherited.load(); }

mode_t private_mode(mode_t mode) { return mode & ~g_mask.load(); }

Tightened tighten_private_tree(const std::string& dir, const std::vector<std::string>& also) {
  Tightened t;
  Skips skips;
  for (const auto& f : also) {
    struct stat st{};
    if (::fstatat(AT_FDCWD, f.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Remembered by device and inode, so the walk knows the file whatever path leads to it and
    // doesn't count a failed change twice.
    skips.push_back({st.st_dev, st.st_ino});
    tighten_file_at(AT_FDCWD, f.c_str(), st, t);
  }
  struct stat st{};
  int fd = open_folder(AT_FDCWD, dir.c_str(), st);
  if (fd < 0) return t;
  t.was = st.st_mode & 07777;
  // A private top folder already keeps other users from what lies below, so the walk is skipped.
  if ((st.st_mode & kPrivateMask) == 0) {
    ::close(fd);
    return t;
  }
  // The top goes first, to shut other users out before the longer walk below.
  tighten_folder_fd(fd, st, t);
  tighten_below(fd, 0, skips, t);
  return t;
}

}  // namespace qirova::files
