// Arbitrary bytes as an uploaded archive: the end-record parsers on their own, then
// the whole reading path (entry total, open, listing, every entry read under a cap).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qirova::archive;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  (void)ParseEndRecord(s);
  (void)ParseZip64EndRecord(s);
  int fd = ::memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) == ssize_t(size)) {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (ReadEntryTotal(path)) {
      if (auto z = ZipFile::Open(path)) {
        std::string out;
        for (auto& e : (*z)->entries()) (void)(*z)->ReadAll(e, 1 << 20, out);
      }
    }
  }
  ::close(fd);
  return 0;
}
