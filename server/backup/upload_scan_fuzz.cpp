// Arbitrary bytes as a hosted page's text asset or a note: the upload reference scan
// and the judged names of every name it finds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backup/orphans.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> refs;
  qirova::backup::ScanUploadReferences(s, refs);
  for (const auto& r : refs) (void)qirova::backup::judgedNames(r);
  (void)qirova::backup::pathInRoot("/data/uploads", s);
  return 0;
}
