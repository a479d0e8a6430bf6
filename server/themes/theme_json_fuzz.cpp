// A theme request body from arbitrary bytes: the payload reader, every validation rule
// on create, and the canonical texts, which must read back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/encoding.h"
#include "themes/theme_json.h"

namespace {

// A canonical text fed back through its own encoder comes out unchanged.
template <class F>
void stable(F encode, std::string_view text) {
  auto once = encode(text);
  if (!once) return;
  auto twice = encode(*once);
  if (!twice || *twice != *once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qirova::themes;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Request bodies that are not UTF-8 are refused before any route reads them.
  if (!qirova::str::valid_utf8(in)) return 0;
  ThemePayload p;
  if (parseThemePayload(in, false, p) == BindError::None) {
    (void)validate(p, nullptr);
    for (const auto* text : {&p.colors, &p.color_alphas, &p.fonts})
      (void)nullToEmpty(*text);
  }
  stable(reencodeColors, in);
  stable(reencodeAlphas, in);
  stable(reencodeFonts, in);
  return 0;
}
