#pragma once
// Facts about an image from its first 256 KiB, without decoding pixels: EXIF
// orientation, animation, PNG transparency and pixel depth, JPEG frame kind.
// Every length is checked against the buffer in 64-bit arithmetic.
#include <optional>
#include <string>
#include <string_view>

#include "media/decode_budget.h"

namespace qirova::media {

inline constexpr size_t kHeadBytes = 262144;

// The first 256 KiB of a file (fewer when it is shorter); nullopt when unreadable.
std::optional<std::string> imageHead(const std::string& path);

struct PngHead {
  int64_t bytesPerPixel = 0, rowBits = 0;
  bool interlaced = false;
};
std::optional<PngHead> scanPNGHead(std::string_view head);
HeadFacts scanJPEGHead(std::string_view head);
JpegSampling sofSampling(std::string_view payload);
enum class ExifStatus { Found, Absent, Broken };
std::pair<int, ExifStatus> orientationFromEXIF(std::string_view app1);
HeadFacts imageHeadFacts(std::string_view head, std::string_view mime);
bool pngHasACTL(std::string_view head);
bool isAnimatedHead(std::string_view head, std::string_view mime);
bool isAnimated(std::string_view head, bool head_read, std::string_view mime);

}  // namespace qirova::media
