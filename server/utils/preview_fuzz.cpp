// Outside bytes of link previews: the link scanner over message text, and the page
// pre-scan and parser over fetched pages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/og_meta.h"
#include "utils/url_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  (void)qirova::utils::ExtractURLs(s);
  qirova::utils::URLPreview p;
  qirova::utils::parseOGMeta(s, p);
  qirova::utils::bound_preview(p);
  (void)qirova::utils::preview_json(p);
  return 0;
}
