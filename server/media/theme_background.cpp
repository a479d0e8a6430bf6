/*
 * Turns an uploaded background into an upright thumbnail and, when that saves bytes, a smaller
 * replacement file. prepareThemeBackground checks header, animation and memory need before it
 * decodes, and its early returns leave Encoded empty, so the upload is stored as sent.
 * themeDerivatives then takes the thumbnail and size from that result and writes the thumbnail
 * file.
 */
#include "media/theme_background.h"

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/log.h"
#include "media/image_head.h"

namespace qirova::media {

namespace {

Image fit_to(const Image& img, int64_t w, int64_t h, int orientation) {
  // w and h are sides before turning, since upright runs last. A 4000x3000 image with orientation
  // 6 is scaled to 2560x1920 and comes out as 1920x2560.
  if (w == img.width && h == img.height) return upright(img, orientation);
  return upright(resizeBilinear(img, int(w), int(h)), orientation);
}

// Room for the encoded target: an uncompressed PNG of it with the encoder's growth.
int64_t encode_room(int64_t w, int64_t h) {
  // Four bytes per pixel plus one filter byte per row: 2560x1440 gives 14747040, and the growth
  // brings it to 14775842.
  const int64_t e = h * (4 * w + 1);
  return e + e / 512;
}

}  // namespace

Image fitLongEdge(const Image& img, int64_t bound, int orientation) {
  auto [w, h] = fitWithin(img.width, img.height, bound);
  return fit_to(img, w, h, orientation);
}

ThemeBackground prepareThemeBackground(const std::string& path, int64_t size, std::string_view mime,
                                       std::string_view client_name,
                                       const std::function<bool(std::string_view)>& ext_allowed) {
  ThemeBackground out;
  auto cfg = decodeUploadConfig(path, mime);
  if (!cfg || cfg->width < 1 || cfg->height < 1) return out;
  auto head = imageHead(path);
  if (isAnimated(head.value_or(""), head.has_value(), mime)) return out;
  const HeadFacts facts = imageHeadFacts(head.value_or(""), mime);
  if (!facts.settled) return out;
  const int64_t W = cfg->width, H = cfg->height;
  const auto [tw, th] = fitWithin(W, H, kThemeLongEdge);
  const int64_t e = encode_room(tw, th);
  const int64_t m = std::min(W, H);
  // Memory wanted besides the decode. The canvas takes 4 bytes per target pixel, or 8 when it must
  // be turned, because the scaled and the turned copy exist together.
  const int64_t extra = e + (facts.orientation == 1 ? 4 : 8) * tw * th + (m * 4096 + (2 * m + 256) * 64) + 65536;
  if (auto [need, fits] = decodeNeed(cfg->layout, W, H, extra, facts); !fits) {
    log::info(fmt::format("[upload] theme background {} is {}x{} at {} bytes per pixel, past the decode ceiling; "
                          "storing it as uploaded",
                          str::quoted(client_name), W, H, decodePixelCost(cfg->layout, W, H, facts)));
    return out;
  }
  // The decoder holds the whole file besides the pixels; the reservation covers both.
  // It may shrink a JPEG while the result stays at least as large as the fitted target.
  auto img = g_decodeUpload(path, mime, tw, th);
  if (!img) {
    log::info(fmt::format("[upload] theme background {} read a header but would not decode, storing it as uploaded: {}",
                          str::quoted(client_name), img.error().message));
    // Settled even without a thumbnail, so the file that just failed is not decoded a second time.
    out.Settled = true;
    return out;
  }
  const int o = facts.orientation;
  const bool swap = o >= 5;
  out.Thumb = squareThumb(*img, o);
  out.Settled = true;
  // Taken from the header, not from img, which may have been shrunk while decoding. Orientations 5
  // to 8 are quarter turns, so 4000x3000 is reported as 3000x4000.
  out.Width = swap ? H : W;
  out.Height = swap ? W : H;
  const bool opaque = img->opaque;
  const bool oversize = W > kThemeLongEdge || H > kThemeLongEdge;
  // A transparent image within the bound keeps its upload, with thumbnail and size already filled
  // in.
  if (!opaque && !oversize) return out;
  const std::string ext = opaque ? ".jpg" : ".png";
  if (!ext_allowed(ext)) return out;
  Image canvas = fit_to(*img, tw, th, o);
  img = Image{};  // the decode is no longer needed while encoding
  auto bytes = opaque ? encodeJPEG(canvas, 85) : encodePNG(canvas, size_t(e + 65536));
  if (!bytes) {
    log::info(fmt::format("[upload] re-encoding theme background {} failed, storing it as uploaded: {}",
                          str::quoted(client_name), bytes.error().message));
    return out;
  }
  // An equal size keeps the upload. The reported size changes to the canvas only here, together
  // with the bytes it describes.
  if (int64_t(bytes->size()) < size) {
    out.Width = canvas.width;
    out.Height = canvas.height;
    if (bytes->capacity() > 2 * bytes->size()) bytes->shrink_to_fit();
    out.Encoded = std::move(*bytes);
    out.Ext = ext;
    return out;
  }
  if (oversize)
    log::info(fmt::format("[upload] theme background {} re-encoded at {}x{} is {} bytes, no smaller than the {}-byte "
                          "upload; storing it as uploaded",
                          str::quoted(client_name), canvas.width, canvas.height, bytes->size(), size));
  return out;
}

ImageDerivatives themeDerivatives(ThemeBackground& bg, const std::string& dir, const std::string& name,
                                  const std::string& stem) {
  ImageDerivatives out;
  out.Width = bg.Width;
  out.Height = bg.Height;
  if (bg.Thumb.width <= 0) return out;
  const std::string thumb = stem + "_thumb.jpg";
  if (auto st = writeDerivedJPEG(dir + "/" + thumb, bg.Thumb); !st) {
    log::info(fmt::format("[upload] thumbnail generation failed for {} (serving the original): {}", str::quoted(name),
                          st.error().message));
    // Drops the pixels and leaves width 0, the mark for no thumbnail.
    bg.Thumb = Image{};
    return out;
  }
  out.Thumb = thumb;
  return out;
}

}  // namespace qirova::media
