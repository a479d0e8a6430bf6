// The data directory's tightening keeps the POSIX locks the process holds on the files it
// changes: closing any descriptor of a file drops them all (SQLite's among them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/file_modes.h"

namespace fs = std::filesystem;
using namespace qirova;

namespace {

// Whether another process finds a write lock on the first byte of `path`.
bool locked_for_others(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &fl) != 0) ::_exit(2);
    ::_exit(fl.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int lock_first_byte(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  EXPECT_EQ(::fcntl(fd, F_SETLK, &fl), 0);
  return fd;
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// A loose data directory with the database inside (passed as `also`) and a locked file in a
// folder below: every mode is tightened, and both locks are still there for other processes.
TEST(FileModes, TighteningKeepsTheLocksOfTheFilesItChanges) {
  char tmpl[] = "/tmp/qirova-modes-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  fs::create_directories(dir / "uploads");
  const std::string db = (dir / "qiro.db").string(), other = (dir / "uploads" / "held.bin").string();
  for (const auto& f : {db, other}) {
    int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "uploads").c_str(), 0755), 0);
  int db_fd = lock_first_byte(db), other_fd = lock_first_byte(other);
  ASSERT_TRUE(locked_for_others(db));
  ASSERT_TRUE(locked_for_others(other));

  auto t = files::tighten_private_tree(dir.string(), {db, db + "-wal", db + "-shm"});
  EXPECT_EQ(t.folders, 2);
  EXPECT_EQ(t.files, 2);
  EXPECT_EQ(t.failed, 0);
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(mode_of(other), 0600u);
  EXPECT_EQ(mode_of(dir.string()), 0700u);
  EXPECT_TRUE(locked_for_others(db));
  EXPECT_TRUE(locked_for_others(other));

  ::close(db_fd);
  ::close(other_fd);
  fs::remove_all(dir);
}
