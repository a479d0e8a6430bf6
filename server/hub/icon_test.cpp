// The directory icon on a real SQLite file and upload folder: geometry, orientation,
// the folder's contents after each rebuild, the reasons, and concurrent rebuilds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "db/schema_accounts.h"
#include "hub/icon.h"
#include "hub/keys.h"
#include "media/image_codec.h"
#include "common/crypto.h"
#include "perm/test_fixture.h"
#include "testutil/process.h"

using namespace qirova;
namespace fs = std::filesystem;

namespace {

using Pixel = std::array<uint8_t, 4>;
constexpr Pixel kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255};

// Builds an RGBA image by asking the callback for each pixel, row by row from the top.
media::Image filled(int w, int h, const std::function<Pixel(int x, int y)>& at) {
  media::Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) std::memcpy(&img.rgba[(size_t(y) * w + x) * 4], at(x, y).data(), 4);
  return img;
}

// Appends v in big-endian order, as PNG lengths and the "MM" Exif layout need.
void put32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += char((v >> (i * 8)) & 0xFF);
}
std::string chunk(std::string_view type, std::string_view data) {
  std::string c;
  put32(c, uint32_t(data.size()));
  std::string body = std::string(type) + std::string(data);
  c += body;
  // The checksum covers the type and the data but not the length, as PNG requires.
  put32(c, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  return c;
}
// A PNG that is only a signature and a header (no pixel data).
std::string pngHeaderOnly(uint32_t w, uint32_t h) {
  std::string ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  // Eight bits per channel, RGBA, no interlace. The explicit length is needed because the literal
  // contains NUL bytes.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IEND", "");
}

// A GIF with a 4-colour table; LZW codes of 3 bits, a clear code before every pixel.
std::string gif(int w, int h, const std::function<int(int x, int y)>& index) {
  std::string g = "GIF89a";
  g += char(w & 0xFF), g += char(w >> 8), g += char(h & 0xFF), g += char(h >> 8);
  g += char(0x81), g += char(0), g += char(0);  // global table of 4 colours
  // Index 0 is red, 1 green and 2 blue; the fourth entry only fills the table up to four colours.
  for (auto c : {kRed, kGreen, kBlue, kRed}) g += char(c[0]), g += char(c[1]), g += char(c[2]);
  g += ',';
  g += std::string(4, '\0');
  g += char(w & 0xFF), g += char(w >> 8), g += char(h & 0xFF), g += char(h >> 8), g += char(0);
  g += char(2);  // minimum code size
  std::string bits;
  uint32_t acc = 0;
  int n = 0;
  auto emit = [&](uint32_t code) {
    // GIF packs codes from the low bit upward, so a new code goes above the n bits still waiting.
    acc |= code << n;
    n += 3;
    while (n >= 8) bits += char(acc & 0xFF), acc >>= 8, n -= 8;
  };
  // Code 4 is the clear code for a minimum code size of 2. Sending it before each pixel keeps the
  // decoder's table from growing, so the codes stay 3 bits wide.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) emit(4), emit(uint32_t(index(x, y)));
  // Code 5 ends the stream, and the bits left over are then flushed as one last byte.
  emit(5);
  if (n > 0) bits += char(acc & 0xFF);
  // Image data travels in blocks of at most 255 bytes, each led by its size; the zero byte after
  // the loop ends the list.
  for (size_t i = 0; i < bits.size(); i += 255) {
    std::string part = bits.substr(i, 255);
    g += char(part.size());
    g += part;
  }
  g += char(0);
  g += ';';
  return g;
}

// An APP1 segment with one orientation entry (type 3, count 1), big-endian.
std::string exifSegment(int orientation, uint16_t type = 3, uint32_t value_count = 1) {
  std::string t = "MM";
  // The number 42 and then offset 8, which puts the directory right after the 8-byte header.
  t += std::string("\x00\x2a\x00\x00\x00\x08", 6);
  t += std::string("\x00\x01", 2);
  t += std::string("\x01\x12", 2);
  t += char(type >> 8), t += char(type & 0xFF);
  put32(t, value_count);
  // The 16-bit value fills the first half of the 4-byte field and zeros pad the rest.
  t += char(orientation >> 8), t += char(orientation & 0xFF), t += std::string(2, '\0');
  put32(t, 0);
  std::string payload = std::string("Exif\0\0", 6) + t;
  std::string seg = "\xFF\xE1";
  // The length field counts itself: the payload is 6 + 26 = 32 bytes, so 34 is written.
  const size_t len = payload.size() + 2;
  seg += char(len >> 8), seg += char(len & 0xFF);
  return seg + payload;
}

std::string jpegWithExif(const media::Image& img, int orientation) {
  auto j = media::encodeJPEG(img, 95);
  EXPECT_TRUE(j);
  // The segment goes right after the 2-byte start marker, ahead of what the encoder wrote, so the
  // walk meets it first.
  return j->substr(0, 2) + exifSegment(orientation) + j->substr(2);
}

// Allows 40 steps per channel, because JPEG coding and resampling shift colours slightly.
bool near(const uint8_t* p, const Pixel& want) {
  for (int k = 0; k < 4; ++k)
    if (std::abs(int(p[k]) - int(want[k])) > 40) return false;
  return true;
}

// Gives each test its own database and upload folder. The process id and test name in the path
// keep parallel runs apart.
struct IconTest : ::testing::Test {
  perm::testing::Bound d{"hubicon"};
  fs::path uploads = fs::temp_directory_path() / ("qirova-hub-icon-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    ASSERT_TRUE(d.d);
    fs::remove_all(uploads);
    fs::create_directories(uploads);
    // Creates the first credential; without one RefreshIcon returns early and makes no icon.
    ASSERT_TRUE(hub::RotateCredential(*d, ""));
  }
  void TearDown() override { fs::remove_all(uploads); }

  void file(const std::string& name, std::string_view bytes) {
    std::ofstream(uploads / name, std::ios::binary) << bytes;
  }
  void png(const std::string& name, const media::Image& img) {
    auto b = media::encodePNG(img, 0, 1);
    ASSERT_TRUE(b);
    file(name, *b);
  }
  // Sets server_icon and rebuilds.
  Status refresh(const std::string& value) {
    EXPECT_TRUE(db::put_server_setting(*d, "server_icon", value));
    return hub::RefreshIcon(*d, uploads.string());
  }
  // Dereferences both the result and the optional, so it may be called only while a credential
  // exists.
  db::HubCredential cred() { return **hub::LoadCredential(*d); }
  std::set<std::string> folder() {
    std::set<std::string> out;
    // With the error code, a hub folder that does not exist yet reads as an empty set instead of
    // throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(uploads / "hub", ec)) out.insert(e.path().filename().string());
    return out;
  }
  media::Image icon() {
    auto c = cred();
    // "/uploads/hub/" is 13 characters long, so substr(13) leaves the bare file name.
    auto img = media::decodeUpload((uploads / "hub" / c.icon_path.substr(13)).string(), "image/png");
    EXPECT_TRUE(img) << c.icon_path;
    return img ? *img : media::Image{};
  }
  static const uint8_t* at(const media::Image& img, int x, int y) {
    return &img.rgba[(size_t(y) * img.width + x) * 4];
  }
};

TEST_F(IconTest, CentreCropIsNamedByItsDigestAndKeepsTwoGenerations) {
  // The centred 100 x 100 window covers x from 100 to 199, which is just the green third.
  png("thirds.png", filled(300, 100, [](int x, int) { return x < 100 ? kRed : x < 200 ? kGreen : kBlue; }));
  ASSERT_TRUE(refresh("/uploads/thirds.png"));
  auto c = cred();
  ASSERT_EQ(folder().size(), 1u);
  const std::string name = *folder().begin();
  EXPECT_EQ(c.icon_path, "/uploads/hub/" + name);
  EXPECT_EQ(c.icon_reason, "");
  auto bytes = testutil::read_file((uploads / "hub" / name).string());
  EXPECT_EQ(name, crypto::sha256_hex(bytes).substr(0, 32) + ".png");
  struct stat st {};
  ASSERT_EQ(::stat((uploads / "hub" / name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto img = icon();
  ASSERT_EQ(img.width, 256);
  ASSERT_EQ(img.height, 256);
  // The corners matter most: a crop that was off to one side would bring red or blue in there.
  for (auto [x, y] : {std::pair{128, 128}, {0, 0}, {255, 0}, {0, 255}, {255, 255}})
    EXPECT_TRUE(near(at(img, x, y), kGreen)) << x << "," << y;

  ASSERT_TRUE(refresh("/uploads/thirds.png"));  // the same icon: nothing new
  EXPECT_EQ(folder().size(), 1u);
  EXPECT_EQ(cred().icon_path, c.icon_path);

  png("blue.png", filled(64, 64, [](int, int) { return kBlue; }));
  ASSERT_TRUE(refresh("/uploads/blue.png"));
  // The first icon moved to the previous slot, and its file is still in the folder.
  EXPECT_EQ(cred().prev_icon_path, c.icon_path);
  EXPECT_EQ(folder().size(), 2u);
  const std::string second = cred().icon_path;

  // A GIF named .png is read as a GIF.
  file("fake.png", gif(20, 10, [](int x, int) { return x < 10 ? 0 : 2; }));
  ASSERT_TRUE(refresh("/uploads/fake.png"));
  EXPECT_EQ(cred().prev_icon_path, second);
  // The third icon pushes out the first, leaving the current file and the one before it.
  EXPECT_EQ(folder(), (std::set<std::string>{cred().icon_path.substr(13), second.substr(13)}));
  auto third = icon();
  EXPECT_TRUE(near(at(third, 30, 128), kRed));
  EXPECT_TRUE(near(at(third, 225, 128), kBlue));
}

TEST_F(IconTest, ExifOrientationTurnsAJpegBeforeTheCrop) {
  auto halves = filled(200, 100, [](int x, int) { return x < 100 ? kRed : kBlue; });
  // Orientation 6 means a quarter turn clockwise, which brings the red left half to the top. The
  // turned 100 x 200 image is then cropped around its middle, so red and blue still share the
  // icon.
  file("turned.jpg", jpegWithExif(halves, 6));
  ASSERT_TRUE(refresh("/uploads/turned.jpg"));
  auto img = icon();
  EXPECT_TRUE(near(at(img, 128, 20), kRed));
  EXPECT_TRUE(near(at(img, 128, 235), kBlue));
  // Orientation 1 leaves the picture as stored, so the same halves stay left and right.
  file("plain.jpg", jpegWithExif(halves, 1));
  ASSERT_TRUE(refresh("/uploads/plain.jpg"));
  img = icon();
  EXPECT_TRUE(near(at(img, 20, 128), kRed));
  EXPECT_TRUE(near(at(img, 235, 128), kBlue));
}

TEST(IconOrientation, TheWalksAnswerOnlyValidEntries) {
  auto jpeg = [](const std::string& seg) { return std::string("\xFF\xD8", 2) + seg + "\xFF\xDA\x00\x02"; };
  EXPECT_EQ(hub::jpegOrientation(jpeg(exifSegment(6))), 6);
  // Valid values run from 1 to 8; 9 is rejected and the walk falls back to 1.
  EXPECT_EQ(hub::jpegOrientation(jpeg(exifSegment(9))), 1);
  EXPECT_EQ(hub::jpegOrientation(jpeg(exifSegment(6, 4))), 1) << "type long is ignored";
  EXPECT_EQ(hub::jpegOrientation(jpeg(exifSegment(6, 3, 2))), 1);
  EXPECT_EQ(hub::jpegOrientation("\xFF\xD8"), 1);
  // The segment length runs past the data.
  EXPECT_EQ(hub::jpegOrientation(jpeg(exifSegment(6)).substr(0, 20)), 1);
  // An APP1 beyond the first 256 KiB is not in the head the build scans.
  std::string filler = "\xFF\xE2";
  std::string far = std::string("\xFF\xD8", 2);
  // Each filler segment takes 2 + 65535 = 65537 bytes, so five of them put the Exif segment at
  // offset 327687.
  for (int i = 0; i < 5; ++i) far += filler + "\xFF\xFF" + std::string(65533, 'x');
  far += exifSegment(6);
  // The fourth filler would end at 262150, past the cut at 262144, so the walk stops there.
  EXPECT_EQ(hub::jpegOrientation(std::string_view(far).substr(0, 262144)), 1);
  // With the whole data the same segment is found, which shows that only its position hid it
  // above.
  EXPECT_EQ(hub::jpegOrientation(far), 6);
  EXPECT_EQ(hub::exifOrientation("Exif"), 0);
}

TEST_F(IconTest, ReasonsRemoveEveryIconFile) {
  png("ok.png", filled(40, 40, [](int, int) { return kGreen; }));
  // Puts a good icon in place before each case, so there is a file for the failing rebuild to
  // remove.
  auto fresh = [&] {
    ASSERT_TRUE(refresh("/uploads/ok.png"));
    ASSERT_EQ(folder().size(), 1u);
  };
  file("notes.txt", "just some text, not an image");
  auto whole = media::encodePNG(filled(40, 40, [](int x, int y) { return (x * y) % 3 ? kRed : kBlue; }), 0, 9);
  // Half the file keeps the signature and header, so the format and size checks pass and the
  // decode is what fails.
  file("cut.png", whole->substr(0, whole->size() / 2));
  // 4097 x 4096 is 16781312 pixels, just over the limit. No pixel data is needed, since the header
  // alone decides.
  file("huge.png", pngHeaderOnly(4097, 4096));
  fs::create_directories(uploads / "sub");
  // A valid image in a subfolder, so the reason "none" can come only from the path rule.
  png("sub/x.png", filled(4, 4, [](int, int) { return kRed; }));
  struct Case {
    std::string value, reason;
  } cases[] = {{"/uploads/notes.txt", "unsupported_format"}, {"/uploads/cut.png", "decode_failed"},
               {"/uploads/huge.png", "too_large"},           {"/uploads/sub/x.png", "none"},
               {"/uploads/", "none"},                        {"/x.png", "none"},
               {"/uploads/..", "none"},                      {"", "none"}};
  for (const auto& c : cases) {
    fresh();
    (void)refresh(c.value);
    EXPECT_EQ(cred().icon_reason, c.reason) << c.value;
    EXPECT_EQ(cred().icon_path, "") << c.value;
    EXPECT_TRUE(folder().empty()) << c.value;
  }
  // One more good rebuild shows that the reason is cleared again.
  fresh();
  EXPECT_EQ(cred().icon_reason, "");
}

TEST_F(IconTest, FourThousandNinetySixSquareIsMade) {
  // Exactly 16777216 pixels, the largest count allowed, which also takes the box-shrink path with
  // a factor of 8.
  png("big.png", filled(4096, 4096, [](int x, int) { return x < 2048 ? kRed : kBlue; }));
  ASSERT_TRUE(refresh("/uploads/big.png"));
  EXPECT_EQ(icon().width, 256);
}

TEST_F(IconTest, ConcurrentRebuildsLeaveTheRowAndTheFolderAgreeing) {
  // Eight different colours give eight different digests, so each rebuild may produce its own
  // file.
  for (int i = 0; i < 8; ++i) png("c" + std::to_string(i) + ".png", filled(16, 16, [i](int, int) {
                                    return Pixel{uint8_t(i * 30), uint8_t(255 - i * 30), 7, 255};
                                  }));
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      // The setting is written outside the icon lock, so which colour wins depends on timing.
      EXPECT_TRUE(db::put_server_setting(*d, "server_icon", "/uploads/c" + std::to_string(i) + ".png"));
      hub::OnServerIconWritten(uploads.string());
    });
  for (auto& t : ts) t.join();
  auto c = cred();
  // No fixed winner is expected. The check is that the folder holds the files the row names and
  // nothing else.
  std::set<std::string> want{c.icon_path.substr(13)};
  if (!c.prev_icon_path.empty()) want.insert(c.prev_icon_path.substr(13));
  EXPECT_EQ(folder(), want);
  EXPECT_EQ(icon().width, 256);
}

}  // namespace
