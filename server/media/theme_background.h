#pragma once
// Theme backgrounds: decoded once while the upload holds its decode reservation;
// the thumbnail is rendered from that decode, and an opaque or oversized image is
// re-encoded within 2560x2560 (JPEG 85 when opaque, else PNG) when that is smaller.
#include <functional>
#include <string>
#include <string_view>

#include "media/derivatives.h"
#include "media/image_codec.h"

namespace qirova::media {

inline constexpr int64_t kThemeLongEdge = 2560;
inline constexpr int64_t kThemeReservation = kDecodeCeiling;

struct ThemeBackground {
  std::string Encoded;  // bytes to store instead of the upload; empty: store as sent
  std::string Ext;      // ".jpg" or ".png" with Encoded
  bool Settled = false;  // derivatives come from this result, not from a second decode
  Image Thumb;           // 128x128, upright; width 0 when none
  int64_t Width = 0, Height = 0;
};

// `path` is the received upload of `size` bytes; `ext_allowed` says whether a stored
// file may carry ".jpg" / ".png". The caller holds the reservation for the call.
ThemeBackground prepareThemeBackground(const std::string& path, int64_t size, std::string_view mime,
                                       std::string_view client_name,
                                       const std::function<bool(std::string_view)>& ext_allowed);
// Writes the thumbnail beside the stored file.
ImageDerivatives themeDerivatives(ThemeBackground& bg, const std::string& dir, const std::string& name,
                                  const std::string& stem);
// The image fitted within bound x bound (bilinear; copied when the size is unchanged), upright.
Image fitLongEdge(const Image& img, int64_t bound, int orientation);

}  // namespace qirova::media
