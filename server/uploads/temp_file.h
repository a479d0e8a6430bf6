#pragma once
// The received file of an upload while it is checked: created exclusively under
// <data>/tmp (mode 0600), removed on every way out unless moved into place.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qirova::uploads {

// The error code of a failed create or write.
inline constexpr std::string_view kTempWrite = "TEMP_WRITE";

// A file under <data>/tmp that is removed unless it was moved away.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }
  Status create(const std::string& dir);
  Status write_all(const char* p, size_t n);
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool open() const { return fd_ >= 0; }
  // The file has been moved into place: nothing left to remove.
  void moved() { path_.clear(); }
  void discard();

 private:
  int fd_ = -1;
  std::string path_;
};

// The file part of a received form, written to a TempFile.
struct ReceivedFile {
  std::string filename;  // as the client sent it (last "/" element)
  int64_t size = 0;
  std::string head;  // first bytes, for sniffing
};

}  // namespace qirova::uploads
