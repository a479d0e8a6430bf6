// Image uploads from outside: thumbnails, previews and sizes in the answer, the files
// in uploads/, and the process log. Fixtures are made here (our JPEG writer, a small
// PNG writer over zlib, giflib's encoder).
#include <gtest/gtest.h>

#include <zlib.h>
#include <gif_lib.h>

#include <boost/json.hpp>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <thread>

#include "db/schema_accounts.h"
#include "db/sqlite.h"
#include "media/cmyk_jpeg_fixture.h"
#include "media/image_codec.h"
#include "testutil/accounts.h"
#include "testutil/test_server.h"
#include "testutil/sanitizer.h"

using namespace qirova;
using namespace std::chrono_literals;
using testutil::Account;
using testutil::HttpResponse;
using testutil::TestServer;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Sends images to a running server through POST /api/upload and compares the JSON answer with the
// files stored under uploads/, in places also with the log and the server's memory use. The
// builders below make the image bytes in memory, Server posts them as multipart bodies, and its
// image() decodes what was stored so that a test can check sizes and colours. One server and two
// accounts serve the whole suite, so files and log lines of an earlier test are still there in a
// later one. Memory tests call reset_peak() before the uploads and read server_kib() after them.
media::Image canvas(int w, int h, uint32_t left, uint32_t right) {
  media::Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The two colours split at w / 2, so a turned or mirrored result shows by where each colour
      // ends up: with w = 1000, columns 0 to 499 are left and 500 to 999 are right.
      uint32_t c = x < w / 2 ? left : right;
      uint8_t* p = &img.rgba[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(c >> 16);
      p[1] = uint8_t(c >> 8);
      p[2] = uint8_t(c);
      p[3] = 255;
    }
  return img;
}

std::string jpeg(const media::Image& img) { return *media::encodeJPEG(img, 90); }

// An APP1 Exif segment with one Orientation entry, right after SOI.
std::string with_orientation(const std::string& jpg, int o) {
  // The TIFF block is little-endian with its first directory at offset 8, and holds one entry
  // followed by a zero next-directory offset. Lengths are passed to std::string because the
  // literals contain NUL bytes, which would otherwise end them early.
  std::string tiff = std::string("II\x2a\0\x08\0\0\0", 8) + std::string("\x01\0", 2) +
                     std::string("\x12\x01\x03\0\x01\0\0\0", 8) + std::string{char(o), 0, 0, 0} + std::string(4, '\0');
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment length counts its own two bytes but not the marker: 6 + 26 bytes of payload
  // give 34, written high byte first.
  size_t len = payload.size() + 2;
  return jpg.substr(0, 2) + std::string{char(0xFF), char(0xE1), char(len >> 8), char(len & 255)} + payload + jpg.substr(2);
}

// A PNG chunk is length, type, data and CRC, with numbers high byte first. The length counts the
// data alone, while the CRC covers type and data, hence the joined body.
std::string png_chunk(const std::string& type, const std::string& data) {
  uint32_t n = uint32_t(data.size());
  std::string s{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  std::string body = type + data;
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
  return s + body + std::string{char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
}

// An 8-bit RGBA PNG; `extra` chunks go before IDAT; `garbage` replaces the image data.
std::string png(int w, int h, bool one_transparent, const std::string& extra = "", bool garbage = false) {
  std::string raw;
  for (int y = 0; y < h; ++y) {
    // PNG puts a filter byte before each row; 0 leaves the row unfiltered.
    raw.push_back(0);
    for (int x = 0; x < w; ++x) {
      bool t = one_transparent && x == 0 && y == 0;
      raw += std::string{char(200), char(100), char(50), char(t ? 0 : 255)};
    }
  }
  // compressBound gives the worst-case size for the buffer; compress then overwrites cap with the
  // length really used, and the resize drops the unused tail.
  uLongf cap = compressBound(uLong(raw.size()));
  std::string z(cap, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &cap, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
  z.resize(cap);
  // The garbage keeps the length of the real stream and gets a correct CRC in png_chunk, so the
  // chunk structure holds and only inflating the pixels fails.
  if (garbage) z = std::string(z.size(), 'g');
  // Width and height go in as four bytes each, high byte first; 8 and 6 are the bit depth and the
  // RGBA colour type, matching the four bytes per pixel written above.
  std::string ihdr{char(w >> 24), char(w >> 16), char(w >> 8), char(w), char(h >> 24), char(h >> 16), char(h >> 8), char(h),
                   8, 6, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + extra + png_chunk("IDAT", z) +
         png_chunk("IEND", "");
}

// Write callback for giflib: UserData is the std::string given to EGifOpen. It must return n,
// since the encoder takes a different count as a failed write.
int gif_write(GifFileType* g, const GifByteType* b, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(b), size_t(n));
  return n;
}

std::string gif(int w, int h, int frames) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gif_write, &err);
  GifColorType colors[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  // The version goes out with the screen descriptor, so it has to be chosen before that call.
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 1, 0, map);
  // One row of palette index 1 (blue) serves for each line of each frame, so the frames are
  // identical.
  std::vector<GifPixelType> line(size_t(w), 1);
  for (int f = 0; f < frames; ++f) {
    EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
    for (int y = 0; y < h; ++y) EGifPutLine(g, line.data(), w);
  }
  // The encoder made its own copy of the map, so this one is freed here. EGifCloseFile writes the
  // trailer, and only after it is out a complete GIF.
  GifFreeMapObject(map);
  EGifCloseFile(g, &err);
  return out;
}

// Owns the server process and two signed-up accounts. srv stays null when the start failed, which
// the fixture's SetUp checks before a test uses it.
struct Server {
  std::unique_ptr<TestServer> srv;
  Account member;
  Account second;  // a second uploader: one account's share of uploads at once is small
  static Server start() {
    Server s;
    auto t = TestServer::start();
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    if (!t) return s;
    s.srv = std::move(*t);
    s.member = testutil::sign_up(*s.srv, "imager1", "10.11.0.1");
    s.second = testutil::sign_up(*s.srv, "imager2", "10.11.0.2");
    return s;
  }
  json::object upload(const std::string& context, const std::string& filename, const std::string& data) const {
    return upload_as(member, context, filename, data);
  }
  json::object upload_as(const Account& who, const std::string& context, const std::string& filename,
                         const std::string& data) const {
    // The boundary must not occur in data, or the part would end early. The part has no
    // Content-Type of its own; the server gets just the file name and the bytes.
    std::string b = "imgBoundary42";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
    testutil::HttpRequest req;
    req.method = "POST";
    req.url = srv->url("/api/upload?context=" + context);
    req.headers = {{"X-Forwarded-For", who.ip},
                   {"Authorization", "Bearer " + who.token},
                   {"Content-Type", "multipart/form-data; boundary=" + b}};
    req.body = body;
    req.timeout = 120s;  // a large image re-encoded on a busy machine
    auto r = testutil::http_do(req);
    // A failed request is recorded here and the caller still gets an object, an empty one when
    // there was no JSON object to return, so the test goes on to its own checks.
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message);
    auto v = r ? testutil::json_body(*r) : json::value();
    return v.is_object() ? v.as_object() : json::object{};
  }
  fs::path file(const json::value& url) const {
    // Drops the nine characters of "/uploads/" to leave the stored name. A value that is not a
    // string makes as_string throw.
    return srv->data_dir() / "uploads" / std::string(url.as_string()).substr(9);
  }
  media::Image image(const json::value& url) const {
    // The type is fixed, so this is for files stored as JPEG: derivatives and re-encoded
    // backgrounds. A failed decode is recorded and gives an empty image.
    auto r = media::decodeUpload(file(url).string(), "image/jpeg");
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : media::Image{};
  }
};

// JPEG is lossy, so a channel may be off by up to 39: for 0xFF0000 red must be 216 or more, green
// and blue 39 or less. Alpha is not compared.
bool near(const uint8_t* p, uint32_t c) {
  return std::abs(p[0] - int(c >> 16 & 255)) < 40 && std::abs(p[1] - int(c >> 8 & 255)) < 40 &&
         std::abs(p[2] - int(c & 255)) < 40;
}

// A line of the server's /proc status in KiB (VmRSS now, VmHWM the peak).
long server_kib(const char* field);
// Starts a fresh peak measurement of the server process.
void reset_peak();

// The server is static because it is started once for the suite and because server_kib() and
// reset_peak() take its pid from here. A fatal failure in SetUp skips the test body, so tests may
// use s.srv unchecked.
struct UploadImages : ::testing::Test {
  static inline Server s;
  static void SetUpTestSuite() { s = Server::start(); }
  static void TearDownTestSuite() { s.srv.reset(); }
  void SetUp() override { ASSERT_TRUE(s.srv); }
};

long server_kib(const char* field) {
  std::ifstream in("/proc/" + std::to_string(UploadImages::s.srv->process().pid()) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

void reset_peak() {
  // Writing 5 to clear_refs sets the process's VmHWM back to its present resident size. The
  // temporary stream closes at the end of the statement, so the write is done before the function
  // returns.
  std::ofstream("/proc/" + std::to_string(UploadImages::s.srv->process().pid()) + "/clear_refs") << "5";
}

}  // namespace

namespace {

// A message image's answer with its size, a 128x128 thumbnail and a pw x ph preview;
// the preview as decoded (empty when the answer lacks it).
media::Image both_derivatives(json::object& r, int w, int h, int pw, int ph) {
  // r is not const because operator[] adds a null for a missing key; the comparison then fails
  // with a message instead of throwing.
  EXPECT_EQ(r["width"], w) << json::serialize(r);
  EXPECT_EQ(r["height"], h);
  std::string url(r["url"].as_string()), stem = url.substr(0, url.rfind('.'));
  EXPECT_EQ(r["thumbnail_url"], json::value(stem + "_thumb.jpg"));
  // Leaves early, because a null preview_url would throw in file(). ASSERT macros cannot be used
  // in a function that returns a value, hence ADD_FAILURE.
  if (r["preview_url"] != json::value(stem + "_preview.jpg")) {
    ADD_FAILURE() << "no preview: " << json::serialize(r);
    return {};
  }
  auto thumb = UploadImages::s.image(r["thumbnail_url"]);
  EXPECT_EQ(thumb.width, 128);
  EXPECT_EQ(thumb.height, 128);
  auto prev = UploadImages::s.image(r["preview_url"]);
  EXPECT_EQ(prev.width, pw);
  EXPECT_EQ(prev.height, ph);
  // The height is settled here and the width by the caller's ASSERT, so the pixel offsets the
  // callers compute stay inside the buffer.
  return prev.height == ph ? prev : media::Image{};
}

}  // namespace

TEST_F(UploadImages, OrientedJpegGetsThumbnailAndUprightPreview) {
  // Orientation 6 means the picture is shown turned a quarter clockwise: 1000x500 becomes 500x1000
  // and the red left half becomes the top. The preview caps the longer side at 768, so the other
  // is 500 * 768 / 1000 = 384.
  auto r = s.upload("msg", "photo.jpg", with_orientation(jpeg(canvas(1000, 500, 0xFF0000, 0x0000FF)), 6));
  auto prev = both_derivatives(r, 500, 1000, 384, 768);
  ASSERT_EQ(prev.width, 384);
  EXPECT_TRUE(near(&prev.rgba[(size_t(10) * 384 + 192) * 4], 0xFF0000)) << "red at the top";
  EXPECT_TRUE(near(&prev.rgba[(size_t(758) * 384 + 192) * 4], 0x0000FF)) << "blue at the bottom";
}

TEST_F(UploadImages, FourComponentJpegsGetSizeThumbnailAndPreview) {
  using media::testfix::FourComponent;
  // Nothing is turned here, so red stays left. The samples at columns 100 and 668 are far from the
  // colour edge at 384, where scaling blends the two.
  for (auto kind : {FourComponent::AdobeCMYK, FourComponent::PlainCMYK, FourComponent::YCCK}) {
    auto r = s.upload("msg", "print.jpg", media::testfix::four_component_jpeg(canvas(1000, 500, 0xFF0000, 0x0000FF), kind));
    auto prev = both_derivatives(r, 1000, 500, 768, 384);
    ASSERT_EQ(prev.width, 768);
    EXPECT_TRUE(near(&prev.rgba[(size_t(192) * 768 + 100) * 4], 0xFF0000)) << "red on the left";
    EXPECT_TRUE(near(&prev.rgba[(size_t(192) * 768 + 668) * 4], 0x0000FF)) << "blue on the right";
  }
}

TEST_F(UploadImages, PreviewOnlyPastTheBound) {
  // One pixel past 768 is enough for a preview: 768 * 768 / 769 is just over 767, so the height
  // comes out as 767. The 700x700 image gets a thumbnail and its size, but no preview key at all.
  auto big = s.upload("msg", "a.png", png(769, 768, false));
  auto prev = s.image(big["preview_url"]);
  EXPECT_EQ(prev.width, 768);
  EXPECT_EQ(prev.height, 767);
  auto small = s.upload("msg", "b.png", png(700, 700, false));
  EXPECT_TRUE(std::string(small["thumbnail_url"].as_string()).ends_with("_thumb.jpg"));
  EXPECT_FALSE(small.contains("preview_url"));
  EXPECT_EQ(small["width"], 700);
}

TEST_F(UploadImages, TransparentAnimatedAndOddImages) {
  // The animation chunk alone marks the PNG as animated; the file still holds a single image, yet
  // no thumbnail is expected.
  std::string actl = png_chunk("acTL", std::string("\0\0\0\x02\0\0\0\0", 8));
  // thumb tells whether a _thumb.jpg is expected, otherwise thumbnail_url must repeat url; size
  // tells whether the answer carries a width. The same GIF appears twice because an avatar gets a
  // thumbnail and a message image does not.
  struct Case {
    const char* what;
    std::string context, name, data;
    bool thumb, size;
  } cases[] = {
      {"transparent pixel", "msg", "t.png", png(40, 30, true), false, true},
      {"animated png", "msg", "a.png", png(40, 30, false, actl), false, true},
      {"gif in a message", "msg", "g.gif", gif(40, 30, 2), false, true},
      {"gif as avatar", "avatar", "g.gif", gif(40, 30, 2), true, true},
      {"webp", "msg", "w.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(20, 'w'), false, false},
      {"sticker png", "sticker", "s.png", png(40, 30, false), false, false},
      {"cut-off jpeg", "msg", "cut.jpg", "", false, false},
      {"png with garbage data", "msg", "bad.png", png(40, 30, false, "", true), false, false},
  };
  std::string whole = jpeg(canvas(300, 200, 0x00FF00, 0x00FF00));
  // Index 6 is the cut-off JPEG row, so a case added above it shifts this number.
  cases[6].data = whole.substr(0, whole.size() / 2);
  for (const auto& c : cases) {
    auto r = s.upload(c.context, c.name, c.data);
    std::string url(r["url"].as_string());
    std::string thumb(r["thumbnail_url"].as_string());
    EXPECT_EQ(thumb.ends_with("_thumb.jpg"), c.thumb) << c.what << ": " << json::serialize(r);
    if (!c.thumb) {
      EXPECT_EQ(thumb, url) << c.what;
    }
    EXPECT_EQ(r.contains("width"), c.size) << c.what << ": " << json::serialize(r);
    EXPECT_FALSE(r.contains("preview_url")) << c.what;
    std::ifstream in(s.file(r["url"]), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.data) << c.what << ": stored as sent";
    // Looks on disk as well, so a thumbnail written but left out of the answer also fails.
    if (!c.thumb) {
      EXPECT_FALSE(fs::exists(s.file(json::value(url.substr(0, url.rfind('.')) + "_thumb.jpg")))) << c.what;
    }
  }
  EXPECT_TRUE(s.srv->wait_file_contains("qiro.log", "did not decode, storing it without derivatives"));
}

TEST_F(UploadImages, BombsAreMeasuredNotDecoded) {
  // A real small JPEG whose frame header claims 8000x6000.
  std::string j = jpeg(canvas(16, 16, 0xFFFFFF, 0xFFFFFF));
  // Finds the baseline frame header. After the two marker bytes come two of length and one of
  // precision, so the height is at offsets 5 and 6 and the width at 7 and 8, high byte first.
  size_t sof = j.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  j[sof + 5] = char(6000 >> 8);
  j[sof + 6] = char(6000 & 255);
  j[sof + 7] = char(8000 >> 8);
  j[sof + 8] = char(8000 & 255);
  auto r = s.upload("msg", "bomb.jpg", j);
  EXPECT_EQ(r["width"], 8000);
  EXPECT_EQ(r["height"], 6000);
  EXPECT_EQ(r["thumbnail_url"], r["url"]);
  std::string name = std::string(r["url"].as_string()).substr(9);
  // The log escapes the quotes round the name, so the expected text contains backslashes. Pixels
  // alone would need 8000 * 6000 * 4 = 192 million bytes.
  EXPECT_TRUE(s.srv->wait_file_contains(
      "qiro.log", "[upload] \\\"" + name + "\\\" is 8000x6000 at 4 bytes per pixel plus 141 MB to scale it, past the "
                  "decode ceiling; storing it with its dimensions and no derivatives"));

  // Many frames: only the first is read, and memory does not grow with them.
  const std::string many = gif(64, 64, 100000);
  // The GIF is built before this and lives in the test process. The resident size is read first
  // and the peak reset next, so the later difference is what this upload added. Keeping 100000
  // frames of 64x64 at one byte per pixel would take about 410 MB, far over the 100 MiB given
  // below.
  const long before = server_kib("VmRSS:");
  reset_peak();
  auto t0 = std::chrono::steady_clock::now();
  auto g = s.upload("avatar", "many.gif", many);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // not a decode of every frame
  EXPECT_TRUE(std::string(g["thumbnail_url"].as_string()).ends_with("_thumb.jpg"));
  EXPECT_LT(server_kib("VmHWM:") - before, testutil::memory_bound_kib(100 * 1024)) << "peak RSS growth in KiB";
}

TEST_F(UploadImages, ConcurrentLargeUploadsStayWithinMemory) {
  const std::string photo = jpeg(canvas(4000, 3000, 0x3060A0, 0xA06030));
  reset_peak();
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated.
  std::vector<json::object> answers(8);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] {
      answers[size_t(i)] = s.upload_as(i % 2 ? s.second : s.member, "msg", "big" + std::to_string(i) + ".jpg", photo);
    });
  for (auto& t : callers) t.join();
  // Each answer must have both derivatives, so the memory bound cannot be met by storing some
  // photos without them. One decoded photo is 4000 * 3000 * 4 = 48 million bytes, so eight at once
  // would hold 384 million for pixels alone.
  for (auto& a : answers) {
    EXPECT_TRUE(a.contains("preview_url")) << json::serialize(a);
    EXPECT_TRUE(a.contains("thumbnail_url") && std::string(a["thumbnail_url"].as_string()).ends_with("_thumb.jpg"));
  }
  EXPECT_LT(server_kib("VmHWM:"), testutil::memory_bound_kib(700 * 1024)) << "server peak RSS in KiB";
}

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An APP1 Exif segment whose TIFF block stops after its byte-order mark.
std::string with_cut_exif(const std::string& jpg) {
  // The segment length stays right (8 + 2 = 10), so a reader can step over the block; only the
  // TIFF data inside it is cut.
  std::string payload = std::string("Exif\0\0II", 8);
  size_t len = payload.size() + 2;
  return jpg.substr(0, 2) + std::string{char(0xFF), char(0xE1), char(len >> 8), char(len & 255)} + payload +
         jpg.substr(2);
}

}  // namespace

TEST_F(UploadImages, ThemeBackgroundsAreFittedAndReencoded) {
  const std::string big = jpeg(canvas(6000, 4000, 0x336699, 0x996633));
  auto r = s.upload("theme", "wide.jpg", big);
  ASSERT_TRUE(r.contains("url")) << json::serialize(r);
  EXPECT_TRUE(std::string(r["url"].as_string()).ends_with(".jpg"));
  // The longer side is brought down to 2560: 4000 * 2560 / 6000 is 1706.67, rounded to 1707.
  EXPECT_EQ(r["width"], 2560);
  EXPECT_EQ(r["height"], 1707);
  auto stored = s.image(r["url"]);
  EXPECT_EQ(stored.width, 2560);
  EXPECT_EQ(stored.height, 1707);
  EXPECT_LT(fs::file_size(s.file(r["url"])), big.size());
  auto thumb = s.image(r["thumbnail_url"]);
  EXPECT_EQ(thumb.width, 128);
  EXPECT_EQ(thumb.height, 128);

  // Orientation 6: stored upright, without its Exif block.
  auto turned = s.upload("theme", "turned.jpg", with_orientation(jpeg(canvas(4000, 3000, 0xFF0000, 0x0000FF)), 6));
  // Turned upright, 4000x3000 is 3000x4000, and 3000 * 2560 / 4000 gives 1920.
  EXPECT_EQ(turned["width"], 1920);
  EXPECT_EQ(turned["height"], 2560);
  auto up = s.image(turned["url"]);
  ASSERT_EQ(up.width, 1920);
  ASSERT_EQ(up.height, 2560);
  EXPECT_TRUE(near(&up.rgba[(size_t(20) * 1920 + 960) * 4], 0xFF0000)) << "red at the top";
  EXPECT_TRUE(near(&up.rgba[(size_t(2540) * 1920 + 960) * 4], 0x0000FF)) << "blue at the bottom";
  // The pixels are already upright, so an orientation entry left in the file would make viewers
  // turn them again.
  EXPECT_EQ(read_all(s.file(turned["url"])).find("Exif"), std::string::npos);
}

TEST_F(UploadImages, ThemeBackgroundsStoredAsSent) {
  // These images are within 2560 and keep their bytes and extension, yet still get a thumbnail.
  // That differs from a message, where a transparent PNG or a GIF gets none.
  struct Case {
    const char* what;
    std::string name, data, ext;
    int64_t width, height;
  } cases[] = {
      {"transparent png", "shot.png", png(1920, 1080, true), ".png", 1920, 1080},
      {"animated gif", "anim.gif", gif(64, 48, 3), ".gif", 64, 48},
      {"cut exif", "cut.jpg", with_cut_exif(jpeg(canvas(300, 200, 0x00FF00, 0x00FF00))), ".jpg", 300, 200},
  };
  for (const auto& c : cases) {
    auto r = s.upload("theme", c.name, c.data);
    ASSERT_TRUE(r.contains("url")) << c.what;
    const std::string url(r["url"].as_string());
    EXPECT_TRUE(url.ends_with(c.ext)) << c.what;
    EXPECT_EQ(read_all(s.file(r["url"])), c.data) << c.what << ": byte-identical";
    EXPECT_EQ(r["width"], c.width) << c.what;
    EXPECT_EQ(r["height"], c.height) << c.what;
    // The thumbnail is a .jpg whatever the extension of the source: shot.png and anim.gif are
    // stored under their own extensions beside a _thumb.jpg.
    EXPECT_EQ(std::string(r["thumbnail_url"].as_string()), url.substr(0, url.rfind('.')) + "_thumb.jpg") << c.what;
    EXPECT_TRUE(fs::exists(s.file(r["thumbnail_url"]))) << c.what;
  }
}
