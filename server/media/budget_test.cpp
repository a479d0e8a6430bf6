/*
 * Pins the decode cost sums to exact byte counts and checks the gate, the header readers and the
 * rotation of pixels. The cost tests feed hand-made HeadFacts to decodeNeed and its helpers, so a
 * changed constant or rounding rule shows up as a different number. The gate test uses its own
 * small DecodeGate and real threads, and its steps depend on each other: the gate must be full
 * before the waiters start, and all of them must be queued before the overflow is tried. The
 * header tests build EXIF and PNG bytes in memory, so no image files are needed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "media/decode_budget.h"
#include "media/derivatives.h"
#include "media/image_head.h"

using namespace qirova::media;
using namespace std::chrono_literals;

namespace {

// With three components the fourth factor is a filler that is not looked at.
JpegSampling sampling(int n, std::array<int, 4> h, std::array<int, 4> v) {
  JpegSampling s;
  s.components = n;
  s.h = h;
  s.v = v;
  return s;
}

HeadFacts baseline_jpeg() {
  HeadFacts f;
  f.isJPEG = true;
  f.settled = true;
  return f;
}

}  // namespace

TEST(DecodeBudget, NeedsOfTheDocumentedCases) {
  // 4000x3000 baseline colour JPEG for a message: pixels plus the preview scaling.
  int64_t scale = std::max(thumbScalerBytes(4000, 3000), previewScalerBytes(4000, 3000));
  // The shorter edge decides: 3000 * 4096 + (2 * 3000 + 256) * 64.
  EXPECT_EQ(thumbScalerBytes(4000, 3000), 12688384);
  // The preview is 768x576, so 768 * 3000 * 32 = 73728000, plus (4000 + 3000 + 768 + 576) * 64 =
  // 534016.
  EXPECT_EQ(previewScalerBytes(4000, 3000), 74262016);
  auto [need, fits] = decodeNeed(Layout::YCbCr, 4000, 3000, scale, baseline_jpeg());
  EXPECT_EQ(need, 122262016);
  EXPECT_TRUE(fits);
  auto big = decodeNeed(Layout::YCbCr, 8000, 6000,
                        std::max(thumbScalerBytes(8000, 6000), previewScalerBytes(8000, 6000)), baseline_jpeg());
  // 192000000 for pixels plus 148438016 for the preview scaler, above the ceiling of 268435456.
  EXPECT_EQ(big.first, 340438016);
  EXPECT_FALSE(big.second);

  HeadFacts prog;
  prog.isJPEG = prog.progressive = true;
  prog.sampling = sampling(3, {2, 1, 1, 0}, {2, 1, 1, 0});
  // 250 by 188 units of 6 blocks at 256 bytes make 72192000; the padded luma plane adds 12032000,
  // the two chroma planes 6016000, the output 48000000 and the fixed overhead 131072.
  EXPECT_EQ(progressiveJPEGCost(Layout::YCbCr, 4000, 3000, prog), 138371072);
  EXPECT_EQ(decodeNeed(Layout::YCbCr, 4000, 3000, 74262016, prog).first, 212633088);
  prog.sampling = JpegSampling{};  // frame header beyond the head: the worst case
  // The assumed 4x2 factors on all three components give 125 by 188 units of 24 blocks, and chroma
  // planes as large as luma.
  EXPECT_EQ(progressiveJPEGCost(Layout::YCbCr, 4000, 3000, prog), 228611072);
  EXPECT_FALSE(decodeNeed(Layout::YCbCr, 4000, 3000, 74262016, prog).second);

  HeadFacts png;
  png.settled = true;
  png.minBytesPerPixel = 4;
  png.rowBits = 32;
  // 16000000 for pixels, 16002 for two rows of 8000 bytes with one extra byte each, and 8464384
  // for the thumbnail scaler.
  EXPECT_EQ(decodeNeed(Layout::RGBA, 2000, 2000, thumbScalerBytes(2000, 2000), png).first, 24480386);
  HeadFacts gif;
  gif.doubled = true;
  EXPECT_EQ(decodePixelCost(Layout::Paletted, 10, 10, gif), 2);
  // One past the largest edge. The need comes back as 0, so a caller must look at the second value
  // before using the first.
  EXPECT_FALSE(decodeNeed(Layout::Gray, 65536, 1, 0, HeadFacts{}).second);
  EXPECT_EQ(decodeNeed(Layout::Gray, 65536, 1, 0, HeadFacts{}).first, 0);
}

TEST(DecodeBudget, FitWithinAndSamplings) {
  // 3 * 768 / 1001 is 2.3 and rounds to 2. In the next case 0.256 would round to 0 and is raised
  // to 1.
  EXPECT_EQ(fitWithin(1001, 3, 768), (std::pair<int64_t, int64_t>{768, 2}));
  EXPECT_EQ(fitWithin(3000, 1, 768), (std::pair<int64_t, int64_t>{768, 1}));
  EXPECT_EQ(fitWithin(769, 768, 768), (std::pair<int64_t, int64_t>{768, 767}));
  EXPECT_EQ(fitWithin(6000, 4000, 2560), (std::pair<int64_t, int64_t>{2560, 1707}));
  EXPECT_EQ(fitWithin(500, 1000, 768), (std::pair<int64_t, int64_t>{384, 768}));
  EXPECT_TRUE(sampling(3, {2, 1, 1, 0}, {2, 1, 1, 0}).valid());
  EXPECT_FALSE(sampling(3, {3, 1, 1, 0}, {1, 1, 1, 0}).valid());
  // With four components the first must be 1x1 or 2x2, so 2x1 is refused.
  EXPECT_FALSE(sampling(4, {2, 1, 1, 2}, {1, 1, 1, 1}).valid());
  EXPECT_TRUE(sampling(4, {2, 1, 1, 2}, {2, 1, 1, 2}).valid());
}

TEST(DecodeGate, BoundedQueueArrivalOrderAndCancelledWaits) {
  DecodeGate g(100);
  // A deadline of now is enough here, because a free gate grants before the deadline is looked at.
  auto a = g.acquire(100, std::chrono::steady_clock::now());
  ASSERT_TRUE(a);
  // Already cancelled (deadline passed): only a grant at once would do.
  auto b = g.acquire(1, std::chrono::steady_clock::now());
  EXPECT_FALSE(b);
  std::vector<std::thread> waiters;
  std::atomic<int> granted{0};
  for (int i = 0; i < 16; ++i)
    waiters.emplace_back([&] {
      auto r = g.acquire(10, std::chrono::steady_clock::now() + 60s);
      if (r) {
        ++granted;
        (*r)();
      }
    });
  // Waits up to 60 s for all sixteen threads to be queued; without this the overflow check below
  // would depend on thread timing.
  for (int i = 0; i < 12000 && g.waiting() < 16; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(g.waiting(), 16);
  // Refused at once, without using up its one second.
  auto seventeenth = g.acquire(1, std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().message, "the decode queue is full");
  (*a)();
  (*a)();  // a second release gives nothing back twice
  for (auto& t : waiters) t.join();
  EXPECT_EQ(granted, 16);
  // A second release that counted would leave the gate at -100 here.
  EXPECT_EQ(g.in_use(), 0);
  bool stop = true;
  auto hold = g.acquire(100, std::chrono::steady_clock::now());
  // The full gate forces this call into the queue, where the first check of stop ends it long
  // before the 5 s are over.
  auto gone = g.acquire(1, std::chrono::steady_clock::now() + 5s, [&] { return stop; });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "context canceled");
}

TEST(ImageHead, ExifOrientation) {
  // Builds a TIFF block with a single directory entry in either byte order. The explicit string
  // lengths keep the embedded zero bytes.
  auto exif = [](bool le, uint16_t tag, uint16_t type, uint32_t count, uint16_t value) {
    std::string t = le ? std::string("II\x2a\0", 4) + std::string("\x08\0\0\0", 4) : std::string("MM\0\x2a", 4) + std::string("\0\0\0\x08", 4);
    auto u16 = [&](uint16_t v) { return le ? std::string{char(v & 255), char(v >> 8)} : std::string{char(v >> 8), char(v & 255)}; };
    auto u32 = [&](uint32_t v) { return le ? u16(v & 0xffff) + u16(v >> 16) : u16(v >> 16) + u16(v & 0xffff); };
    // A 16-bit value sits in the first two bytes of the four-byte value field in both byte orders,
    // so the padding comes after it.
    t += u16(1) + u16(tag) + u16(type) + u32(count) + u16(value) + u16(0);
    return std::string("Exif\0\0", 6) + t;
  };
  EXPECT_EQ(orientationFromEXIF(exif(true, 274, 3, 1, 6)), (std::pair{6, ExifStatus::Found}));
  EXPECT_EQ(orientationFromEXIF(exif(false, 274, 3, 1, 8)), (std::pair{8, ExifStatus::Found}));
  // Orientation runs from 1 to 8, so 0 here and 9 below are broken values, while a different tag
  // counts as absent.
  EXPECT_EQ(orientationFromEXIF(exif(true, 274, 3, 1, 0)).second, ExifStatus::Broken);
  EXPECT_EQ(orientationFromEXIF(exif(true, 274, 3, 1, 9)).second, ExifStatus::Broken);
  EXPECT_EQ(orientationFromEXIF(exif(true, 275, 3, 1, 6)).second, ExifStatus::Absent);
  // Twenty bytes end after the entry's tag and type, before its count.
  EXPECT_EQ(orientationFromEXIF(exif(true, 274, 3, 1, 6).substr(0, 20)).second, ExifStatus::Broken);
  EXPECT_EQ(orientationFromEXIF("JFIF\0\0").second, ExifStatus::Absent);
}

TEST(ImageHead, PngChunksWithoutWrapping) {
  // A len_override of 0 means the true length. The checksum is a filler, so these tests rely on it
  // not being verified.
  auto chunk = [](std::string type, std::string data, uint32_t len_override = 0) {
    uint32_t n = len_override ? len_override : uint32_t(data.size());
    std::string s{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return s + type + data + "CRC!";
  };
  std::string sig("\x89PNG\r\n\x1a\n", 8);
  // A 16x16 image with 8 bits per channel and colour type 6, RGBA, hence the 4 bytes and 32 bits
  // per pixel expected below.
  std::string ihdr = chunk("IHDR", std::string("\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0", 13));
  EXPECT_FALSE(pngHasACTL(sig + ihdr + chunk("IDAT", "x")));
  EXPECT_TRUE(pngHasACTL(sig + ihdr + chunk("acTL", "12345678") + chunk("IDAT", "x")));
  // A length near 2^32 must not wrap around to a small advance.
  EXPECT_TRUE(pngHasACTL(sig + ihdr + chunk("tEXt", "abc", 0xFFFFFFF4u) + chunk("IDAT", "x")));
  auto p = scanPNGHead(sig + ihdr + chunk("IDAT", "x"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytesPerPixel, 4);
  EXPECT_EQ(p->rowBits, 32);
  EXPECT_FALSE(scanPNGHead(sig));
}

TEST(Derivatives, UprightMovesEachCorner) {
  Image img;
  img.width = 3;
  img.height = 2;
  img.rgba.resize(24);
  for (int i = 0; i < 6; ++i) img.rgba[i * 4] = uint8_t(i);  // pixel (x,y) holds y*3+x
  auto at = [](const Image& m, int x, int y) { return m.rgba[(size_t(y) * m.width + x) * 4]; };
  Image r6 = upright(img, 6);  // 90 degrees clockwise: 2x3
  EXPECT_EQ(r6.width, 2);
  EXPECT_EQ(r6.height, 3);
  EXPECT_EQ(at(r6, 1, 0), 0);  // top-left went to top-right
  // The bottom-left pixel, 3, moves to the top-left.
  EXPECT_EQ(at(r6, 0, 0), 3);
  Image r3 = upright(img, 3);
  EXPECT_EQ(at(r3, 0, 0), 5);
  Image r8 = upright(img, 8);
  // Orientation 8 turns the other way, so the top-left pixel ends at the bottom-left of the 2x3
  // result.
  EXPECT_EQ(at(r8, 0, 2), 0);
}
