#include "common/file_modes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace qirova::files {
namespace {

constexpr mode_t kPrivateMask = 077;
constexpr int kMaxDepth = 64;  // deeper trees are not ours: left as they are

std::atomic<mode_t> g_inherited{022};
std::atomic<mode_t> g_mask{0};

// Opens an entry of `dirfd` without following a link; -1 for anything but a folder or a
// regular file (a FIFO must not block the open either).
int open_entry(int dirfd, const char* name, struct stat& st) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void tighten_fd(int fd, const struct stat& st, Tightened& t) {
  if ((st.st_mode & kPrivateMask) == 0) return;
  if (::fchmod(fd, st.st_mode & 07700 & ~kPrivateMask) != 0) {
    ++t.failed;
    return;
  }
  ++(S_ISDIR(st.st_mode) ? t.folders : t.files);
}

// Tightens everything under the open folder `dirfd` (which it closes).
void tighten_below(int dirfd, int depth, Tightened& t) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    ++t.failed;
    return;
  }
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st{};
    int fd = open_entry(::dirfd(d), e->d_name, st);
    if (fd < 0) continue;
    tighten_fd(fd, st, t);
    if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
      tighten_below(fd, depth + 1, t);
      continue;
    }
    ::close(fd);
  }
  ::closedir(d);
}

void tighten_file(const std::string& path, Tightened& t) {
  struct stat st{};
  int fd = open_entry(AT_FDCWD, path.c_str(), st);
  if (fd < 0) return;
  tighten_fd(fd, st, t);
  ::close(fd);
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
  for (const auto& f : also) tighten_file(f, t);
  struct stat st{};
  int fd = open_entry(AT_FDCWD, dir.c_str(), st);
  if (fd < 0) return t;
  t.was = st.st_mode & 07777;
  if (!S_ISDIR(st.st_mode) || (st.st_mode & kPrivateMask) == 0) {
    ::close(fd);
    return t;
  }
  tighten_fd(fd, st, t);
  tighten_below(fd, 0, t);
  return t;
}

}  // namespace qirova::files
