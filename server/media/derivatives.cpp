/*
 * Makes a thumbnail and, for message images, a preview of one stored upload, and reports the size
 * as displayed. Control runs from cheap to costly: the header gives the size, the size gives the
 * memory a decode needs, and pixels are touched only once the decode gate has granted a slot for
 * that amount. They then arrive either as rows reduced on the fly or as one whole image, and both
 * ways end in writeDerivatives. Cropping and scaling work in stored coordinates; orientation is
 * applied last, to the small result.
 */
#include "media/derivatives.h"

#include <sys/stat.h>

#include <fmt/format.h>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

#include "common/encoding.h"
#include "common/log.h"
#include "media/image_head.h"
#include "media/row_reducer.h"

namespace qirova::media {

// Only images that decodeUploadRows declines come through here, so a replacement set by a test
// does not see a GIF or a plain PNG.
std::function<Result<Image>(const std::string&, std::string_view, int64_t, int64_t)> g_decodeUpload = decodeUpload;

// Catmull-Rom with premultiplied alpha and clamped edges, from a window of `src`.
Image resample(const Image& src, int x0, int y0, int w, int h, int ow, int oh) {
  Image out;
  out.width = ow;
  out.height = oh;
  out.rgba.assign(size_t(ow) * size_t(oh) * 4, 0);
  // Points at the window's first pixel. The stride passed below stays that of the full source row,
  // so each step down lands in the same column; the window must lie inside `src`.
  const uint8_t* in = src.rgba.data() + (size_t(y0) * size_t(src.width) + size_t(x0)) * 4;
  // The linear colour space filters the stored byte values as they are, with no sRGB conversion.
  stbir_resize_uint8_generic(in, w, h, src.width * 4, out.rgba.data(), ow, oh, ow * 4, 4, 3, 0, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
  out.opaque = src.opaque;
  return out;
}

Image resampleRegion(const Image& src, float s1, float t1, int ow, int oh) {
  Image out;
  out.width = ow;
  out.height = oh;
  out.rgba.assign(size_t(ow) * size_t(oh) * 4, 0);
  // The region is given in fractions, so it can end between pixels: s1 = 0.5 of a 101 pixel row
  // covers 50.5 pixels, which the whole-pixel window of resample cannot express.
  stbir_resize_region(src.rgba.data(), src.width, src.height, src.width * 4, out.rgba.data(), ow, oh, ow * 4,
                      STBIR_TYPE_UINT8, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                      STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr, 0.0f, 0.0f, s1, t1);
  out.opaque = src.opaque;
  return out;
}

Image resizeBilinear(const Image& src, int ow, int oh) {
  Image out;
  out.width = ow;
  out.height = oh;
  out.opaque = src.opaque;
  out.rgba.assign(size_t(ow) * size_t(oh) * 4, 0);
  stbir_resize_uint8_generic(src.rgba.data(), src.width, src.height, src.width * 4, out.rgba.data(), ow, oh, ow * 4, 4,
                             3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

Image upright(const Image& img, int o) {
  // 1 is already upright, and a value outside 1..8 is treated the same way: the image is returned
  // unchanged.
  if (o < 2 || o > 8) return img;
  int W = img.width, H = img.height;
  Image out;
  // Orientations 5 to 8 exchange the axes, so a stored 4000x3000 image comes out as 3000x4000.
  bool swap = o >= 5;
  out.width = swap ? H : W;
  out.height = swap ? W : H;
  out.opaque = img.opaque;
  out.rgba.resize(img.rgba.size());
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      int dx, dy;
      // Maps each stored pixel to its displayed place. With o = 6 and a 4x3 image, the stored
      // top-left pixel (0, 0) goes to dx = 2, dy = 0, the top-right corner of the 3x4 result: a
      // quarter turn clockwise.
      switch (o) {
        case 2: dx = W - 1 - x; dy = y; break;
        case 3: dx = W - 1 - x; dy = H - 1 - y; break;
        case 4: dx = x; dy = H - 1 - y; break;
        case 5: dx = y; dy = x; break;
        case 6: dx = H - 1 - y; dy = x; break;
        case 7: dx = H - 1 - y; dy = W - 1 - x; break;
        default: dx = y; dy = W - 1 - x; break;
      }
      std::memcpy(&out.rgba[(size_t(dy) * out.width + dx) * 4], &img.rgba[(size_t(y) * W + x) * 4], 4);
    }
  return out;
}

Image squareThumb(const Image& img, int o) {
  int W = img.width, H = img.height, m = std::min(W, H);
  // Centres the square on the longer side: 1000x500 gives m = 500, x0 = 250, y0 = 0. An odd
  // remainder rounds down.
  int x0 = H >= W ? 0 : (W - H) / 2, y0 = H >= W ? (H - W) / 2 : 0;
  return upright(resample(img, x0, y0, m, m, 128, 128), o);
}

Image scaledPreview(const Image& img, int o) {
  // The empty image (width 0) tells writeDerivatives that no preview is wanted. One side over 768
  // is enough to get one.
  if (img.width <= 0 || img.height <= 0 || (img.width <= 768 && img.height <= 768)) return Image{};
  auto [w, h] = fitWithin(img.width, img.height, 768);
  return upright(resample(img, 0, 0, img.width, img.height, int(w), int(h)), o);
}

namespace {

// The decoder may shrink a JPEG while it stays as large as every derivative made from it.
std::pair<int64_t, int64_t> decodeFloor(int64_t W, int64_t H, bool preview_purpose) {
  // For a 1000x500 image the thumbnail alone needs 128x128, which a half-size decode (500x250)
  // covers. With a preview the floor rises to 768x384 and the decode has to be full size.
  int64_t min_w = std::min<int64_t>(W, 128), min_h = std::min<int64_t>(H, 128);
  if (preview_purpose && (W > 768 || H > 768)) {
    auto [pw, ph] = fitWithin(W, H, 768);
    min_w = std::max(min_w, pw);
    min_h = std::max(min_h, ph);
  }
  return {min_w, min_h};
}

// The thumbnail, and for message images the preview; one that fails is left out and
// the original is served instead.
// `thumb` and `preview` make the two images (upright), each only when it is written.
void writeDerivatives(const DerivativeRequest& r, const std::function<Image()>& thumb,
                      const std::function<Image()>& preview, bool preview_purpose, ImageDerivatives& out) {
  // A message image that is not previewable gets neither file; other purposes get a thumbnail
  // whatever `Previewable` says.
  if (!preview_purpose || out.Previewable) {
    std::string name = r.stem + "_thumb.jpg";
    if (auto st = writeDerivedJPEG(r.dir + "/" + name, thumb()); !st)
      log::info(fmt::format("[upload] thumbnail generation failed for {} (serving the original): {}", str::quoted(r.name),
                            st.error().message));
    else out.Thumb = name;
  }
  if (preview_purpose && out.Previewable) {
    Image p = preview();
    // Width 0 means the image is small enough to be shown itself, so nothing is logged.
    if (p.width > 0) {
      std::string name = r.stem + "_preview.jpg";
      if (auto st = writeDerivedJPEG(r.dir + "/" + name, p); !st)
        log::info(fmt::format("[upload] preview generation failed for {} (serving the original): {}",
                              str::quoted(r.name), st.error().message));
      else out.Preview = name;
    }
  }
}

}  // namespace

// Ends in one of three ways: an empty result when header or pixels do not decode, the dimensions
// alone when the decode is too large or gets no slot, or the dimensions plus the files that could
// be written.
ImageDerivatives generateImageDerivatives(const DerivativeRequest& r) {
  ImageDerivatives out;
  std::string path = r.dir + "/" + r.name;
  bool preview_purpose = r.purpose == "msg" || r.purpose == "dm";
  auto cfg = decodeUploadConfig(path, r.mime);
  // Turned into an error so that an empty size takes the same exit as an unreadable header.
  if (cfg && (cfg->width < 1 || cfg->height < 1)) cfg = fail("the header describes no pixels");
  if (!cfg) {
    log::info(fmt::format("[upload] {} did not decode, storing it without derivatives: {}", str::quoted(r.name),
                          cfg.error().message));
    return out;
  }
  std::string head;
  bool head_read = true;
  // Other types, GIF among them, leave `head` empty with `head_read` true, so a head that was not
  // wanted is not taken for a failed read.
  if (r.mime == "image/png" || r.mime == "image/jpeg" || r.mime == "image/webp") {
    auto h = imageHead(path);
    head_read = h.has_value();
    if (h) head = std::move(*h);
  }
  HeadFacts facts = imageHeadFacts(head, r.mime);
  int64_t W = cfg->width, H = cfg->height;
  int64_t scaling = thumbScalerBytes(W, H);
  // The larger, not the sum: the thumbnail's buffers are gone before the preview is scaled.
  if (preview_purpose) scaling = std::max(scaling, previewScalerBytes(W, H));
  auto [need, fits] = decodeNeed(cfg->layout, W, H, scaling, facts);
  bool swap = facts.settled && facts.orientation >= 5;
  auto header_size = [&] {
    out.Width = swap ? H : W;
    out.Height = swap ? W : H;
    return out;
  };
  if (!fits) {
    log::info(fmt::format("[upload] {} is {}x{} at {} bytes per pixel plus {} MB to scale it, past the decode "
                          "ceiling; storing it with its dimensions and no derivatives",
                          str::quoted(r.name), W, H, decodePixelCost(cfg->layout, W, H, facts), scaling >> 20));
    return header_size();
  }
  // Charged with the larger of the estimate and what the decoder really holds
  // (palette, grey and GIF images become 4 bytes a pixel, plus the file itself).
  struct stat st {};
  const int64_t file_bytes = ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
  int64_t real = W * H * 4 + scaling + file_bytes;
  auto slot = admitDecode(std::max(need, real), r.wait, r.cancelled);
  if (!slot) {
    log::info(fmt::format("[upload] {} waited for a decode slot and gave up ({}); storing it with its dimensions and "
                          "no derivatives",
                          str::quoted(r.name), slot.error().message));
    return header_size();
  }
  // Gives the slot back on every return below. It refers to `slot`, so it must be declared after
  // it and is destroyed before it.
  struct Releaser {
    DecodeGate::Release& f;
    ~Releaser() { f(); }
  } releaser{*slot};
  const int o = facts.settled ? facts.orientation : 1;
  // PNG and GIF are reduced while their rows are decoded; JPEG (scaled by the decoder
  // itself) and interlaced PNG are decoded whole.
  DerivativeRows rows(preview_purpose);
  // Three answers: an error, true when the rows were delivered, or false when none were sent and
  // the image must be decoded whole.
  auto streamed = decodeUploadRows(path, r.mime, rows);
  if (!streamed) {
    log::info(fmt::format("[upload] {} did not decode, storing it without derivatives: {}", str::quoted(r.name),
                          streamed.error().message));
    return ImageDerivatives{};
  }
  if (*streamed) {
    // Taken from the decoded rows, not the header: a GIF's header holds the logical screen, while
    // the rows have the size of its first frame.
    out.Width = swap ? rows.height : rows.width;
    out.Height = swap ? rows.width : rows.height;
    if (preview_purpose) out.Previewable = facts.settled && !isAnimated(head, head_read, r.mime) && rows.opaque;
    writeDerivatives(
        r, [&] { return upright(rows.thumb(), o); }, [&] { return upright(rows.preview(), o); }, preview_purpose, out);
    return out;
  }
  auto [min_w, min_h] = decodeFloor(W, H, preview_purpose);
  auto img = g_decodeUpload(path, r.mime, min_w, min_h);
  if (!img) {
    log::info(fmt::format("[upload] {} did not decode, storing it without derivatives: {}", str::quoted(r.name),
                          img.error().message));
    return ImageDerivatives{};
  }
  // The displayed size is the full one, whatever scale the decoder chose.
  if (img->width != W || img->height != H) {
    // A JPEG no larger than its header says was shrunk by the decoder: 1000x750 from 4000x3000
    // still reports 4000x3000. In other cases the decoded size replaces the header's.
    bool scaled = r.mime == "image/jpeg" && img->width <= W && img->height <= H;
    if (!scaled) {
      W = img->width;
      H = img->height;
    }
  }
  out.Width = swap ? H : W;
  out.Height = swap ? W : H;
  // Must be set before writeDerivatives, which reads it to decide what to make.
  if (preview_purpose) out.Previewable = facts.settled && !isAnimated(head, head_read, r.mime) && img->opaque;
  writeDerivatives(
      r, [&] { return squareThumb(*img, o); }, [&] { return scaledPreview(*img, o); }, preview_purpose, out);
  return out;
}

}  // namespace qirova::media
