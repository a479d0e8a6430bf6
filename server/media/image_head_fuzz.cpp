// The head scanners and header readers over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/image_codec.h"
#include "media/image_head.h"

// Results are dropped: an input fails only by crashing or tripping a sanitizer. Every scanner gets
// the same bytes, whatever format they resemble.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view b(reinterpret_cast<const char*>(data), size);
  using namespace qirova::media;
  for (auto mime : {"image/png", "image/jpeg", "image/gif", "image/webp"}) {
    (void)imageHeadFacts(b, mime);
    (void)isAnimatedHead(b, mime);
  }
  (void)orientationFromEXIF(b);
  (void)sofSampling(b);
  (void)pngConfig(b);
  (void)gifConfig(b);
  (void)jpegConfigFrom([&](uint64_t off, size_t n) {
    // substr throws when the offset lies beyond the end, so that case is answered first; it
    // shortens n itself.
    return off >= b.size() ? std::string() : std::string(b.substr(static_cast<size_t>(off), n));
  });
  return 0;
}
