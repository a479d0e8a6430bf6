// Stored JSON texts from arbitrary bytes: the object reader and writer, and the
// canonical forms of an io channel's config and of the banned-word list, which must
// read back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/encoding.h"
#include "common/canonical_values.h"

namespace {

template <class F>
void stable(F canonical, std::string_view text) {
  auto once = canonical(text);
  if (!once) return;
  auto twice = canonical(*once);
  if (!twice || *twice != *once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qirova::cjson;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Request bodies that are not UTF-8 are refused before any route reads them.
  if (!qirova::str::valid_utf8(in)) return 0;
  if (auto members = decodeJSONObject(in)) {
    const std::string written = writeRawObject(*members);
    auto again = decodeJSONObject(written);
    if (!again || writeRawObject(*again) != written) std::abort();
  }
  stable(CanonicalIOChannelConfig, in);
  stable(CanonicalBannedWords, in);
  return 0;
}
