// PNG and GIF derivatives reduced while the rows are decoded match, in size and to
// the eye, those made from the whole decoded image.
#include <gtest/gtest.h>

#include <gif_lib.h>
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "media/derivatives.h"
#include "media/row_reducer.h"

using namespace qirova::media;
namespace fs = std::filesystem;

namespace {

// Smooth fields, hard edges and noise; alpha when asked (a soft hole and a clear band).
Image scene(int w, int h, bool alpha) {
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(size_t(w) * size_t(h) * 4);
  // The fixed seed and one draw per pixel give the same scene for the same size on each run, so a
  // failing comparison can be repeated. The draw happens with or without alpha, so both variants
  // share their colours.
  std::mt19937 rng(11);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
      const int n = int(rng() % 20);
      p[0] = uint8_t(std::clamp(int(128 + 110 * std::sin(x / 97.0)) + n, 0, 255));
      p[1] = uint8_t(((x / 40 + y / 40) % 2) ? 230 : 20);  // a checkerboard of 40-pixel squares
      // A diagonal ramp whose divisor keeps it below 255 before the noise: the last pixel of a
      // 300x200 scene gives (299 + 398) * 255 / 700 = 253. Up to 9 of noise can lift it past 255,
      // hence the clamp.
      p[2] = uint8_t(std::clamp((x + 2 * y) * 255 / (w + 2 * h) + n / 2, 0, 255));
      p[3] = 255;
      if (alpha) {
        // Distance from the centre, measured in thirds of the shorter side. At 1500x1100 alpha
        // climbs from 0 at the centre to 255 about 367 pixels out, and the clamp holds it there.
        const double d = std::hypot(x - w / 2.0, y - h / 2.0) / (std::min(w, h) / 3.0);
        p[3] = uint8_t(std::clamp(int(255 * d), 0, 255));
        // For a height of 1100 this clears rows 826 to 879. The colours stay in place under the
        // zero alpha, so a reducer that averaged them without weighting by alpha would let them
        // bleed into the edges.
        if (y > h * 3 / 4 && y < h * 3 / 4 + h / 20) p[3] = 0;
      }
    }
  img.opaque = !alpha;
  return img;
}

// giflib hands back the string given to EGifOpen as UserData, and takes a return value other than
// n as a failed write.
int gif_write(GifFileType* g, const GifByteType* b, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(b), size_t(n));
  return n;
}

// A 64-colour GIF of the scene (colour index from the red and blue bands), index 0 transparent.
std::string gif_of(int w, int h, bool interlaced) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gif_write, &err);
  std::vector<GifColorType> colors(64);
  // Red follows the low three bits of the index and blue the high three, mirroring how the pixels
  // are mapped below. Index 29 is red 5 * 36 = 180, blue 3 * 36 = 108 and green 116.
  for (int i = 0; i < 64; ++i) colors[size_t(i)] = {uint8_t((i % 8) * 36), uint8_t(i * 4), uint8_t((i / 8) * 36)};
  ColorMapObject* map = GifMakeMapObject(64, colors.data());
  // Selects GIF89a, which the graphics control extension needs. It has to come before the screen
  // descriptor, because the version is written with it.
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 6, 0, map);
  GifByteType gce[4] = {1, 0, 0, 0};  // transparent index 0
  EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
  EGifPutImageDesc(g, 0, 0, w, h, interlaced, nullptr);
  Image sc = scene(w, h, false);
  std::vector<GifPixelType> rows(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &sc.rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
      // Red and blue are cut into eight bands of 32: red 170 and blue 100 give 5 + 8 * 3 = 29. The
      // largest value is 7 + 8 * 7 = 63, so the index stays inside the palette.
      rows[size_t(y) * size_t(w) + size_t(x)] = GifPixelType((p[0] / 32) + 8 * (p[2] / 32)) % 64;
    }
  // giflib stores lines in the order they arrive and the interlace flag merely marks the image, so
  // the four passes are made here. Ten rows would go out as 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
  static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
  if (interlaced) {
    for (int pass = 0; pass < 4; ++pass)
      for (int y = start[pass]; y < h; y += step[pass]) EGifPutLine(g, &rows[size_t(y) * size_t(w)], w);
  } else {
    for (int y = 0; y < h; ++y) EGifPutLine(g, &rows[size_t(y) * size_t(w)], w);
  }
  GifFreeMapObject(map);
  // Closing writes the trailer and frees g, so the string is a complete GIF only after this call.
  EGifCloseFile(g, &err);
  return out;
}

// Mean and largest absolute difference over the premultiplied channels.
std::pair<double, int> difference(const Image& a, const Image& b) {
  double sum = 0;
  int most = 0;
  // The loop is bounded by a and indexes b alike, so callers compare the sizes first. An empty a
  // would divide zero by zero at the end.
  for (size_t i = 0; i < a.rgba.size(); i += 4) {
    const int aa = a.rgba[i + 3], ba = b.rgba[i + 3];
    for (int c = 0; c < 3; ++c) {
      // Weighting by alpha makes colour count as far as it shows: 200 at alpha 128 counts as 100,
      // and two different colours at alpha 0 do not differ.
      int d = std::abs(a.rgba[i + size_t(c)] * aa / 255 - b.rgba[i + size_t(c)] * ba / 255);
      sum += d;
      most = std::max(most, d);
    }
    sum += std::abs(aa - ba);
    most = std::max(most, std::abs(aa - ba));
  }
  return {sum / double(a.rgba.size()), most};
}

void png_append(png_structp p, png_bytep d, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(d), n);
}
// An explicit no-op, because libpng replaces a null flush callback with one that treats the io
// pointer as a FILE, and here it is a string.
void png_no_flush(png_structp) {}

// An Adam7-interlaced RGBA PNG.
std::string interlaced_png(const Image& img) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(p, &out, png_append, png_no_flush);
  png_set_IHDR(p, info, png_uint_32(img.width), png_uint_32(img.height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  std::vector<png_bytep> rows(size_t(img.height));
  for (int y = 0; y < img.height; ++y)
    rows[size_t(y)] = const_cast<png_bytep>(&img.rgba[size_t(y) * size_t(img.width) * 4]);
  // Takes full rows and runs the seven Adam7 passes over them itself, which is why pointers to all
  // rows are collected first.
  png_write_image(p, rows.data());
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}

struct TempFile {
  fs::path path;
  explicit TempFile(const std::string& bytes) {
    std::string t = (fs::temp_directory_path() / "qirova-rows-XXXXXX").string();
    // Fills in the XXXXXX of t in place and creates the file, so the path can be taken from t only
    // afterwards.
    int fd = ::mkstemp(t.data());
    ::close(fd);
    path = t;
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~TempFile() { fs::remove(path); }
};

}  // namespace

TEST(RowReducer, DerivativesMatchTheWholeImagePath) {
  struct Case {
    const char* what;
    std::string bytes, mime;
    // Whether a preview is expected: true where the longer side exceeds 768, so 769x768 has one
    // and 640x480 does not.
    bool preview;
  } cases[] = {
      {"photo-like png 2003x1337", *encodePNG(scene(2003, 1337, false), 0, 1), "image/png", true},
      {"png with alpha 1500x1100", *encodePNG(scene(1500, 1100, true), 0, 1), "image/png", true},
      {"tall png 301x2900", *encodePNG(scene(301, 2900, false), 0, 1), "image/png", true},
      {"small png 100x60 (no reduction)", *encodePNG(scene(100, 60, false), 0, 1), "image/png", false},
      {"png just past the bound 769x768", *encodePNG(scene(769, 768, false), 0, 1), "image/png", true},
      {"gif 1201x900", gif_of(1201, 900, false), "image/gif", true},
      {"interlaced gif 1000x1000", gif_of(1000, 1000, true), "image/gif", true},
      {"gif sniffed (no type)", gif_of(640, 480, false), "", false},
  };
  for (const auto& c : cases) {
    TempFile f(c.bytes);
    auto whole = decodeUpload(f.path.string(), c.mime);
    ASSERT_TRUE(whole) << c.what << ": " << whole.error().message;
    DerivativeRows rows(true);
    auto streamed = decodeUploadRows(f.path.string(), c.mime, rows);
    ASSERT_TRUE(streamed) << c.what << ": " << streamed.error().message;
    // The outer result reports a decoding error, the inner bool whether the rows were delivered. A
    // false here would leave nothing to compare.
    ASSERT_TRUE(*streamed) << c.what;
    EXPECT_EQ(rows.width, whole->width) << c.what;
    EXPECT_EQ(rows.height, whole->height) << c.what;
    EXPECT_EQ(rows.opaque, whole->opaque) << c.what;

    Image old_thumb = squareThumb(*whole, 1), new_thumb = rows.thumb();
    ASSERT_EQ(new_thumb.width, old_thumb.width) << c.what;
    ASSERT_EQ(new_thumb.height, old_thumb.height) << c.what;
    auto [mean, most] = difference(old_thumb, new_thumb);
    // Allows for rounding and filter differences. In a 128x128 thumbnail, 65536 channel values may
    // differ by less than 196608 in total, while the next check catches a local fault that the
    // mean would hide.
    EXPECT_LT(mean, 3.0) << c.what << ": thumbnail mean difference";
    EXPECT_LT(most, 40) << c.what << ": thumbnail largest difference";

    Image old_prev = scaledPreview(*whole, 1), new_prev = rows.preview();
    EXPECT_EQ(new_prev.width, old_prev.width) << c.what;
    EXPECT_EQ(new_prev.height, old_prev.height) << c.what;
    EXPECT_EQ(new_prev.width > 0, c.preview) << c.what;
    // The EXPECT checks above do not stop the test, so the sizes are tested again before
    // difference() indexes both buffers.
    if (new_prev.width > 0 && new_prev.width == old_prev.width && new_prev.height == old_prev.height) {
      auto [pmean, pmost] = difference(old_prev, new_prev);
      EXPECT_LT(pmean, 3.0) << c.what << ": preview mean difference";
      EXPECT_LT(pmost, 40) << c.what << ": preview largest difference";
    }
  }
}

TEST(RowReducer, WhatCannotComeRowByRowIsLeftToTheWholeDecoder) {
  Image img = scene(300, 200, false);
  DerivativeRows rows(true);
  for (auto [bytes, mime] : {std::pair{*encodeJPEG(img, 85), "image/jpeg"}, std::pair{interlaced_png(img), "image/png"}}) {
    TempFile f(bytes);
    auto r = decodeUploadRows(f.path.string(), mime, rows);
    ASSERT_TRUE(r) << mime << ": " << r.error().message;
    // False without an error asks the caller to fall back to the whole decoder.
    EXPECT_FALSE(*r) << mime;
    EXPECT_EQ(rows.width, 0) << mime << ": nothing was sent";
    // The whole decoder still reads it.
    auto whole = decodeUpload(f.path.string(), mime);
    ASSERT_TRUE(whole) << mime;
    EXPECT_EQ(whole->width, 300);
  }
  TempFile junk("not an image at all");
  auto u = decodeUploadRows(junk.path.string(), "", rows);
  ASSERT_TRUE(u);
  EXPECT_FALSE(*u);
  auto cut = *encodePNG(img, 0, 1);
  // The first half keeps a valid PNG header, so decoding begins and then runs out of data. That is
  // an error, unlike the unsupported inputs above, which return false.
  TempFile half(cut.substr(0, cut.size() / 2));
  auto bad = decodeUploadRows(half.path.string(), "image/png", rows);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("decode: ", 0), 0u) << bad.error().message;
  EXPECT_FALSE(decodeUploadRows("/nonexistent/qirova.png", "image/png", rows));
}
