/*
 * Creates a scratch file under a random name, writes buffers to it in full and removes it again,
 * reporting failures under kTempWrite.
 */
#include "uploads/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/crypto.h"
#include "common/encoding.h"

namespace qirova::uploads {

Status TempFile::create(const std::string& dir) {
  for (int i = 0; i < 5; ++i) {
    path_ = dir + "/upload-" + enc::hex(crypto::random_bytes(12));
    fd_ = ::open(path_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return {};
    if (errno != EEXIST) break;
  }
  std::string why = std::strerror(errno);
  // After a collision path_ names somebody else's file, so it is cleared to keep discard() from
  // unlinking it.
  path_.clear();
  return fail(std::string(kTempWrite), why);
}

Status TempFile::write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as ENOSPC.
    if (w <= 0) return fail(std::string(kTempWrite), std::strerror(w < 0 ? errno : ENOSPC));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

void TempFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace qirova::uploads
