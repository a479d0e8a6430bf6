// Arbitrary bytes as a ZIP archive without its end record: an end record that names the
// directory (from the first "PK\1\2" header on, one entry per such header) is put after
// them, so every input reaches libzip's directory reading, the entry listing and the
// entry reads, instead of stopping at a missing or broken end record.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/zip.h"

namespace {

void put16(std::string& s, uint32_t v) {
  s += char(v & 0xff);
  s += char((v >> 8) & 0xff);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qirova::archive;
  if (size > (1u << 20)) return 0;
  std::string file(reinterpret_cast<const char*>(data), size);
  const size_t dir = std::min(file.find("PK\x01\x02"), file.size());
  uint32_t entries = 0;
  for (size_t at = dir; (at = file.find("PK\x01\x02", at)) != std::string::npos; at += 4) ++entries;
  file += "PK\x05\x06";
  put16(file, 0);  // this disk
  put16(file, 0);  // the directory's disk
  put16(file, entries & 0xffff);  // entries on this disk
  put16(file, entries & 0xffff);  // entries in all
  put32(file, uint32_t(size - dir));
  put32(file, uint32_t(dir));
  put16(file, 0);  // no comment
  int fd = ::memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, file.data(), file.size()) == ssize_t(file.size())) {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (ReadEntryTotal(path)) {
      if (auto z = ZipFile::Open(path)) {
        std::string out;
        for (auto& e : (*z)->entries()) (void)(*z)->ReadAll(e, 1 << 16, out);
      }
    }
  }
  ::close(fd);
  return 0;
}
