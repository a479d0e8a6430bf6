// Fuzz entry for the release manifest and release-list parsers (outside bytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/source.h"
#include "update/versions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto pa = qirova::update::current_platform_asset();
  (void)qirova::update::parse_update_manifest(in, {"https://rel.example"}, pa);
  (void)qirova::update::parse_github_releases(in);
  return 0;
}
