#pragma once
// Thumbnails (128x128 square) and previews (within 768x768) of a stored image,
// decoded once under the decode gate, written as JPEG files beside it.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "media/image_codec.h"

namespace qirova::media {

struct ImageDerivatives {
  int64_t Width = 0, Height = 0;  // as displayed (orientation applied); 0: unknown
  std::string Thumb, Preview;     // file names written, empty when none
  bool Previewable = false;
};

Image upright(const Image& img, int orientation);
// The w x h window at (x0, y0) of src scaled to ow x oh: Catmull-Rom, alpha-weighted,
// edges clamped; straight RGBA out.
Image resample(const Image& src, int x0, int y0, int w, int h, int ow, int oh);
// The top-left s1 x t1 share (0..1 of each edge) of src scaled to ow x oh, as resample does.
Image resampleRegion(const Image& src, float s1, float t1, int ow, int oh);
// The whole image resampled to ow x oh with a triangle (bilinear) kernel.
Image resizeBilinear(const Image& src, int ow, int oh);
Image squareThumb(const Image& img, int orientation);
// None (width 0) when the image needs no preview.
Image scaledPreview(const Image& img, int orientation);

struct DerivativeRequest {
  std::string dir, name, stem, mime, purpose;
  std::chrono::milliseconds wait{30000};
  std::function<bool()> cancelled{};  // the request is gone: leave the decode queue
};
ImageDerivatives generateImageDerivatives(const DerivativeRequest& r);

// The full decoder; replaceable in tests.
extern std::function<Result<Image>(const std::string& path, std::string_view mime, int64_t min_w, int64_t min_h)>
    g_decodeUpload;

}  // namespace qirova::media
