// CMYK and YCCK JPEGs (Adobe-inverted and plain) decode to the right colours and feed
// every user of the decoder: derivatives, theme backgrounds and the backfill.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "media/backfill.h"
#include "media/cmyk_jpeg_fixture.h"
#include "media/derivatives.h"
#include "media/theme_background.h"

using namespace qirova::media;
using testfix::FourComponent;
namespace fs = std::filesystem;

namespace {

// Left half one colour, right half another; opaque.
Image halves(int w, int h, uint32_t left, uint32_t right) {
  // Colours are 0xRRGGBB. The seam is at w / 2, and with an odd width the right half gets the
  // extra column.
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t c = x < w / 2 ? left : right;
      uint8_t* p = &img.rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
      p[0] = uint8_t(c >> 16);
      p[1] = uint8_t(c >> 8);
      p[2] = uint8_t(c);
      p[3] = 255;
    }
  return img;
}

// The largest channel difference from a colour at a pixel.
int off_by(const Image& img, int x, int y, uint32_t c) {
  const uint8_t* p = &img.rgba[(size_t(y) * size_t(img.width) + size_t(x)) * 4];
  int d = 0;
  // The shift runs 16, 8, 0 to pick red, green and blue. A pixel of (250, 5, 0) against 0xFF0000
  // differs by 5.
  for (int k = 0; k < 3; ++k) d = std::max(d, std::abs(int(p[k]) - int((c >> (16 - 8 * k)) & 255)));
  return d;
}

// A private folder that lives as long as the object. mkdtemp rewrites the XXXXXX in place, so it
// needs the writable copy `t`; the error code keeps the destructor from throwing.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string t = (fs::temp_directory_path() / "qirova-cmyk-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string put(const std::string& name, const std::string& bytes) const {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path / name, std::ios::binary) << bytes;
    return (path / name).string();
  }
};

struct Kind {
  const char* what;
  FourComponent kind;
};
const Kind kKinds[] = {{"Adobe CMYK", FourComponent::AdobeCMYK},
                       {"plain CMYK", FourComponent::PlainCMYK},
                       {"YCCK", FourComponent::YCCK}};

}  // namespace

TEST(FourComponentJPEG, DecodesToTheColoursItWasMadeFrom) {
  TempFolder dir;
  // Red and a dark teal (black ink in play) side by side.
  const uint32_t left = 0xE01010, right = 0x206070;
  for (const auto& k : kKinds) {
    const std::string path = dir.put("k.jpg", testfix::four_component_jpeg(halves(64, 32, left, right), k.kind));
    auto cfg = decodeUploadConfig(path, "image/jpeg");
    ASSERT_TRUE(cfg) << k.what << ": " << cfg.error().message;
    EXPECT_EQ(cfg->layout, Layout::CMYK) << k.what;
    EXPECT_EQ(cfg->width, 64);
    EXPECT_EQ(cfg->height, 32);
    // The empty type makes the decoder recognise the file by its first bytes, so both ways of
    // choosing a codec are covered.
    for (std::string mime : {"image/jpeg", ""}) {
      auto img = decodeUpload(path, mime);
      ASSERT_TRUE(img) << k.what << ": " << img.error().message;
      EXPECT_EQ(img->width, 64);
      EXPECT_EQ(img->height, 32);
      EXPECT_TRUE(img->opaque);
      // Both samples sit in the middle of their halves, 24 pixels from the seam at x = 32, so
      // colour bleeding there cannot disturb them. The margin of 12 allows for lossy coding.
      EXPECT_LE(off_by(*img, 8, 16, left), 12) << k.what;
      EXPECT_LE(off_by(*img, 56, 16, right), 12) << k.what;
    }
    // Shrunk by DCT scaling, the colours hold.
    auto small = decodeUpload(path, "image/jpeg", 16, 8);
    ASSERT_TRUE(small) << k.what;
    // A floor of 16x8 rules out one eighth (8x4) and accepts one quarter (16x8). The sample at (2,
    // 4) is the earlier (8, 16) divided by four.
    EXPECT_EQ(small->width, 16);
    EXPECT_LE(off_by(*small, 2, 4, left), 16) << k.what;
    fs::remove(path);
  }
}

TEST(FourComponentJPEG, DerivativesThemeBackgroundAndBackfill) {
  for (const auto& k : kKinds) {
    // A new folder for each kind: derived files are created exclusively, so names left by the
    // previous kind would make the writes fail.
    TempFolder dir;
    const std::string bytes = testfix::four_component_jpeg(halves(1000, 500, 0xFF0000, 0x0000FF), k.kind, 90);
    dir.put("msg_0a1b2c3d_p.jpg", bytes);
    // The purpose "msg" asks for both thumbnail and preview, and `stem` is what their file names
    // are built from.
    auto d = generateImageDerivatives(
        {.dir = dir.path.string(), .name = "msg_0a1b2c3d_p.jpg", .stem = "msg_0a1b2c3d_p", .mime = "image/jpeg",
         .purpose = "msg", .wait = std::chrono::seconds(30), .cancelled = {}});
    EXPECT_EQ(d.Width, 1000) << k.what;
    EXPECT_EQ(d.Height, 500) << k.what;
    ASSERT_EQ(d.Thumb, "msg_0a1b2c3d_p_thumb.jpg") << k.what;
    ASSERT_EQ(d.Preview, "msg_0a1b2c3d_p_preview.jpg") << k.what;
    auto preview = decodeUpload((dir.path / d.Preview).string(), "image/jpeg");
    ASSERT_TRUE(preview);
    // 1000x500 scaled by 0.768 gives 768x384, with the seam at x = 384. The samples at 100 and 668
    // are each 100 pixels from an outer edge, well clear of it.
    EXPECT_EQ(preview->width, 768);
    EXPECT_EQ(preview->height, 384);
    EXPECT_LE(off_by(*preview, 100, 192, 0xFF0000), 24) << k.what;
    EXPECT_LE(off_by(*preview, 668, 192, 0x0000FF), 24) << k.what;

    const std::string theme = dir.put("theme.jpg", bytes);
    auto bg = prepareThemeBackground(theme, int64_t(bytes.size()), "image/jpeg", "t.jpg",
                                     [](std::string_view) { return true; });
    EXPECT_TRUE(bg.Settled) << k.what;
    EXPECT_EQ(bg.Width, 1000);
    ASSERT_EQ(bg.Thumb.width, 128) << k.what;
    // Column 4 of 128 is close to the left edge, far from the seam in the middle.
    EXPECT_LE(off_by(bg.Thumb, 4, 64, 0xFF0000), 24) << k.what;

    dir.put("old.jpg", bytes);
    // This file has no derivatives yet, so the backfill has to decode it, which `Decoded`
    // confirms.
    auto filled = BackfillImageDerivatives(dir.path.string(), "old.jpg", true);
    EXPECT_EQ(filled.Width, 1000) << k.what;
    EXPECT_EQ(filled.Height, 500) << k.what;
    EXPECT_TRUE(filled.Decoded) << k.what;
    EXPECT_EQ(filled.Preview, "old_preview.jpg") << k.what;
    EXPECT_TRUE(decodesAsImage(theme)) << k.what;
  }
}
