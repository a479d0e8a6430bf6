/*
 * Tests the WAV measurement and the building of a sound record. Small helpers assemble RIFF files
 * byte by byte, so a case can declare sizes that differ from what is written. The first tests call
 * the measuring and type checks directly; the later ones use BuildFixture, which adds a database,
 * an uploads directory and a public pack. They check the duration kept, the refusal returned and
 * whether the upload is still on disk.
 */
#include "packs/sound_validation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "db/schema_accounts.h"
#include "db/uploads.h"
#include "packs/test_fixture.h"

namespace qirova::packs {
namespace {
using testing::PackDb;

// Least significant byte first: 176,400 is 0x0002B110 and becomes 10 B1 02 00.
std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// The declared size is independent of the body, so a header can promise data that is absent. No
// pad byte is added; a caller with an odd size includes it in the body.
std::string chunk(std::string_view id, uint32_t size, std::string body = {}) { return std::string(id) + le32(size) + body; }
// Only the byte rate is set, at offset 8, since the measurement reads no other field; the rest
// stays zero.
std::string fmtBody(uint32_t byte_rate, size_t len = 16) {
  std::string b(len, '\0');
  if (len >= 12) std::memcpy(b.data() + 8, le32(byte_rate).data(), 4);
  return b;
}
// RIFF header, the chunks, and `data_bytes` of sound data declared (only `real` written).
std::string wav(std::string chunks) { return "RIFF" + le32(uint32_t(4 + chunks.size())) + "WAVE" + chunks; }

std::string write(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the path is returned.
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

TEST(WavLength, MeasuresFromTheHeaders) {
  PackDb t("wav");
  const std::string fmt = chunk("fmt ", 16, fmtBody(176400));
  struct Case {
    const char* name;
    std::string bytes;
    int64_t ms;
  } cases[] = {
      {"cd second", wav(fmt + chunk("data", 176400, std::string(176400, '\0'))), 1000},
      {"odd chunk with pad", wav(fmt + chunk("LIST", 27, std::string(28, 'x')) + chunk("data", 88200)), 500},
      {"5.9 s is not truncated to 5 s", wav(chunk("fmt ", 16, fmtBody(8000)) + chunk("data", 47200)), 5900},
      {"short fmt", wav(chunk("fmt ", 10, std::string(10, '\0')) + chunk("data", 8000)), 0},
      {"data before fmt", wav(chunk("data", 8000) + fmt), 0},
      {"not riff", "RIFX" + le32(4) + "WAVE", 0},
      {"no data chunk", wav(fmt), 0},
      {"4 GiB declared", wav(fmt + chunk("data", 0xFFFFFFFFu)), int64_t(double(0xFFFFFFFFu) * 1000.0 / 176400.0)},
  };
  for (const auto& c : cases) {
    // The same file is overwritten for each case. A result of 0 is still a success, hence the
    // separate check before the value.
    auto ms = validateWAVDuration(write(t.dir / "f.wav", c.bytes));
    ASSERT_TRUE(ms) << c.name;
    EXPECT_EQ(*ms, c.ms) << c.name;
  }
  // A chain of empty chunks that never reaches data stops after 1,024.
  std::string many;
  // The fmt chunk is read, so a byte rate is known; the 0 comes from the data size never being
  // reached. Without the cap the answer would be 1,000.
  for (int i = 0; i < 2000; ++i) many += chunk("junk", 0);
  auto ms = validateWAVDuration(write(t.dir / "g.wav", wav(fmt + many + chunk("data", 176400))));
  ASSERT_TRUE(ms);
  EXPECT_EQ(*ms, 0);
  // Failing to open is an error, unlike an unreadable header, which gives 0.
  EXPECT_FALSE(validateWAVDuration((t.dir / "missing.wav").string()));
}

TEST(WavLength, CountsAsWavByTypeOrName) {
  EXPECT_TRUE(countsAsWAV("AUDIO/WAV", "/uploads/a.mp3"));
  EXPECT_TRUE(countsAsWAV("audio/x-wav", ""));
  EXPECT_TRUE(countsAsWAV("audio/mpeg", "/uploads/A.WAV"));
  EXPECT_FALSE(countsAsWAV("audio/mpeg", "/uploads/a.mp3"));
}

// The database member is declared before the path because the constructor takes the directory from
// it.
struct BuildFixture {
  PackDb t{"build"};
  std::string up;
  BuildFixture() {
    up = (t.dir / "uploads").string();
    std::filesystem::create_directories(up);
    t.pack("sound", "p", "public");
  }
  // A 1-second WAV (8 kHz, 8-bit mono) stored as an upload of "sfx".
  std::string upload(const std::string& name, uint32_t seconds = 1) {
    write(std::filesystem::path(up) / name,
          wav(chunk("fmt ", 16, fmtBody(8000)) + chunk("data", 8000 * seconds, std::string(8000 * seconds, '\x80'))));
    EXPECT_TRUE(db::record_upload(*t, name, "admin", "sfx"));
    return "/uploads/" + name;
  }
  // Only builds the record and never inserts it, so repeated calls do not fill the pack. The name
  // is padded to show the trimming.
  std::expected<db::Sound, Refusal> build(const std::string& url, int64_t claimed, std::string mime = "audio/wav") {
    return buildValidatedSound(*t, up, nullptr,
                               SoundDraft{.pack_id = "p", .name = "  Boom ", .mime_type = mime, .duration_ms = claimed,
                                          .file = utils::dropped(url, "", {"sfx"})});
  }
};

TEST(BuildSound, ClaimsNearTheMeasureStayOthersAreReplaced) {
  BuildFixture f;
  auto url = f.upload("sfx_0000000a_one.wav");
  struct Case {
    int64_t claimed, want;
  } cases[] = {{950, 950}, {1050, 1050}, {850, 1000}, {0, 1000}, {1200, 1000}};
  // The file measures 1,000 ms: 950 and 1,050 are 50 away and stay, while 850 and 1,200 are more
  // than 100 away and give way.
  for (const auto& c : cases) {
    auto s = f.build(url, c.claimed);
    ASSERT_TRUE(s) << c.claimed;
    EXPECT_EQ(s->duration_ms, c.want) << c.claimed;
    EXPECT_EQ(s->name, "Boom");
    // The header takes 12 bytes for RIFF, 24 for fmt and 8 for the data chunk's id and size, 44 in
    // all.
    EXPECT_EQ(s->size_bytes, 44 + 8000);
  }
  // Not a WAV: the claim is trusted.
  auto mp3 = f.build("/uploads/sfx_0000000b_x.mp3", 4321, "audio/mpeg");
  ASSERT_TRUE(mp3);
  EXPECT_EQ(mp3->duration_ms, 4321);
}

TEST(BuildSound, TooLongRemovesTheUploadFullPackAndNegativeKeepIt) {
  BuildFixture f;
  auto url = f.upload("sfx_0000000c_seven.wav", 7);
  // The claim of 3,000 is under the limit, so the refusal can only come from the measured 7,000.
  auto s = f.build(url, 3000);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, "DURATION_TOO_LONG");
  EXPECT_EQ(s.error().message, "Sound exceeds max duration (5000ms)");
  EXPECT_EQ(s.error().details.at("duration_ms").as_int64(), 7000);
  EXPECT_EQ(s.error().details.at("max_ms").as_int64(), 5000);
  EXPECT_FALSE(std::filesystem::exists(f.up + "/sfx_0000000c_seven.wav"));

  auto keep = f.upload("sfx_0000000d_keep.wav");
  auto neg = f.build(keep, -5);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message, "duration_ms must not be negative");
  ASSERT_TRUE(db::put_server_setting(*f.t, "max_sounds_per_pack", "1"));
  // One stored sound fills a pack whose maximum was just set to 1.
  f.t.item("sound", "existing", "p", 0);
  auto full = f.build(keep, 1000);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "Pack has reached max 1 sounds");
  EXPECT_TRUE(std::filesystem::exists(f.up + "/sfx_0000000d_keep.wav"));
  // Exactly the limit passes.
  ASSERT_TRUE(db::put_server_setting(*f.t, "max_sounds_per_pack", "5"));
  // The file measures exactly 1,000 ms, and the maximum refuses only what is above it.
  ASSERT_TRUE(db::put_server_setting(*f.t, "max_sound_duration_ms", "1000"));
  EXPECT_TRUE(f.build(keep, 0));
}

}  // namespace
}  // namespace qirova::packs
