// The attachment backfill pass over a real database and real image files.
#include "worker/attachment_backfill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "db/derivatives.h"
#include "db/record.h"
#include "media/backfill.h"
#include "media/image_codec.h"
#include "worker/test_fixture.h"

using namespace qirova;
using namespace qirova::worker;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Despite the parameter names, the picture is split into a left and a right half. Colours are
// 0xRRGGBB, so 0xFF0000 gives red, and alpha is fixed at 255.
media::Image canvas(int w, int h, uint32_t top_left, uint32_t rest) {
  media::Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t c = x < w / 2 ? top_left : rest;
      uint8_t* p = &img.rgba[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c), p[3] = 255;
    }
  return img;
}

// Inserts an Exif segment directly after the two-byte start marker of the JPEG. It holds a
// little-endian TIFF header and one directory entry, the orientation tag. Explicit string lengths
// are needed because the literals contain zero bytes.
std::string with_orientation(const std::string& jpg, int o) {
  std::string tiff = std::string("II\x2a\0\x08\0\0\0", 8) + std::string("\x01\0", 2) +
                     std::string("\x12\x01\x03\0\x01\0\0\0", 8) + std::string{char(o), 0, 0, 0} + std::string(4, '\0');
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  // The length field counts its own two bytes: 6 for the Exif prefix, 26 of TIFF data and 2 make
  // 34.
  size_t len = payload.size() + 2;
  return jpg.substr(0, 2) + std::string{char(0xFF), char(0xE1), char(len >> 8), char(len & 255)} + payload +
         jpg.substr(2);
}

// Connects the real image code to the job's function type, so the pass is tested with actual
// decoding and files.
ImageBackfill real_images(const std::string& dir, const std::string& name, bool want) {
  auto r = media::BackfillImageDerivatives(dir, name, want);
  return ImageBackfill{r.Width, r.Height, r.Preview, r.Decoded, r.Retry};
}

class AttachmentBackfill : public ::testing::Test {
 protected:
  void SetUp() override {
    t = fixture::open_temp_db("backfill");
    ASSERT_TRUE(t);
    w = std::make_unique<DBWorker>(*t->db);
    w->Start();
    logs = fixture::LogCapture::install();
  }
  void TearDown() override {
    // The worker refers to the database in t, so it is destroyed while that is still open, and
    // before the log writer is detached.
    w.reset();
    log::set_writer(nullptr);
  }
  // Inserts a new message for the attachment, with a client id made unique by the counter. Leaving
  // the size at 0 by 0 marks the row as needing work.
  int64_t attachment(const std::string& name, int64_t width = 0, int64_t height = 0) {
    db::Message m;
    m.target_type = "channel";
    m.target_id = "ch";
    m.author_id = "author";
    m.client_msg_id = "c" + std::to_string(++seq);
    m.content = "x";
    EXPECT_TRUE(db::insert(*t->db, m));
    db::MessageAttachment a;
    a.message_id = m.id;
    a.url = "/uploads/" + name;
    a.width = width;
    a.height = height;
    EXPECT_TRUE(db::insert(*t->db, a));
    return a.id;
  }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(t->uploads() / name, std::ios::binary) << bytes;
  }
  // Reads the row back from the database; an unknown id gives a default row.
  db::AttachmentBackfillRow row(int64_t id) {
    db::AttachmentBackfillRow r;
    t->db->query("SELECT id, url, preview_url, width, height FROM message_attachments WHERE id = ?",
                 [&](const db::Row& x) { r = {x.i64(0), x.text(1), x.text(2), x.i64(3), x.i64(4)}; }, id);
    return r;
  }
  // No start delay and pauses of 1 ms keep the pass short. Stop is not called before Join, so the
  // thread runs to its own end.
  void run_pass() {
    AttachmentBackfillJob job(*t->db, *w, t->uploads().string(), real_images, {0ms, 1ms, 1ms});
    job.Start();
    job.Join();
  }
  // Compares whole messages, so a changed word or count in a log line fails the test.
  bool logged(const std::string& text) {
    auto m = logs->msgs();
    return std::find(m.begin(), m.end(), text) != m.end();
  }
  std::unique_ptr<fixture::TempDb> t;
  std::unique_ptr<DBWorker> w;
  std::shared_ptr<log::LogCapture> logs;
  int seq = 0;
};

TEST_F(AttachmentBackfill, PassSizesPreviewsAndStallsAtAnUnreadableFile) {
  write("msg_00000001_wide.png", *media::encodePNG(canvas(1600, 900, 0x204060, 0x204060), 0));
  write("msg_00000002_turn.jpg", with_orientation(*media::encodeJPEG(canvas(4000, 3000, 0xFF0000, 0x0000FF), 90), 6));
  write("msg_00000004_kept.png", *media::encodePNG(canvas(1000, 800, 0x808080, 0x808080), 0));
  const std::string kept_preview = *media::encodeJPEG(canvas(768, 614, 0x808080, 0x808080), 85);
  write("msg_00000004_kept_preview.jpg", kept_preview);
  // A directory with an image's name exists but cannot be read as a file, which produces the retry
  // result that a missing file does not.
  fs::create_directory(t->uploads() / "msg_00000005_dir.png");

  // Rows are visited in id order, so the insertion order matters: the failing row comes last,
  // after four that reach a conclusion.
  const int64_t a = attachment("msg_00000001_wide.png");
  const int64_t b = attachment("msg_00000002_turn.jpg");
  // No file was written under this name. The row stays as it was, yet the pass goes on past it.
  const int64_t c = attachment("msg_00000003_gone.png");
  const int64_t d = attachment("msg_00000004_kept.png", 1000, 800);
  const int64_t e = attachment("msg_00000005_dir.png");
  run_pass();

  auto ra = row(a);
  EXPECT_EQ(ra.width, 1600);
  EXPECT_EQ(ra.height, 900);
  EXPECT_EQ(ra.preview_url, "/uploads/msg_00000001_wide_preview.jpg");
  auto pa = media::decodeUpload((t->uploads() / "msg_00000001_wide_preview.jpg").string(), "image/jpeg");
  ASSERT_TRUE(pa);
  // The longer side is reduced to 768, and 900 * 768 / 1600 gives 432.
  EXPECT_EQ(pa->width, 768);
  EXPECT_EQ(pa->height, 432);
  auto rb = row(b);
  // Orientation 6 is a quarter turn, so the stored 4000 by 3000 is recorded as displayed, 3000 by
  // 4000. The preview follows: 3000 * 768 / 4000 gives 576.
  EXPECT_EQ(rb.width, 3000);
  EXPECT_EQ(rb.height, 4000);
  auto pb = media::decodeUpload((t->uploads() / "msg_00000002_turn_preview.jpg").string(), "image/jpeg");
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->width, 576);
  EXPECT_EQ(pb->height, 768);
  auto rc = row(c);
  EXPECT_EQ(rc.width, 0);
  EXPECT_EQ(rc.preview_url, "");
  auto rd = row(d);
  EXPECT_EQ(rd.preview_url, "/uploads/msg_00000004_kept_preview.jpg");
  std::ifstream in(t->uploads() / "msg_00000004_kept_preview.jpg", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kept_preview) << "adopted, not rewritten";
  EXPECT_EQ(row(e).width, 0);

  EXPECT_EQ(db::attachment_backfill_stalled(*t->db), e);
  // The cursor stays one row before the stalled one, which is what brings that row up again on the
  // next start.
  EXPECT_EQ(db::attachment_backfill_cursor(*t->db), d);
  EXPECT_TRUE(logged("[attachment-backfill] stopping at attachment " + std::to_string(e) +
                     " (/uploads/msg_00000005_dir.png): it reached no conclusion (its file could not be read, or its "
                     "derivative could not be written). The next boot resumes here."));
  // The missing file and the stalled row count as inspected. The fourth row already had its size,
  // so it adds a preview but is not counted as sized.
  EXPECT_TRUE(logged("[attachment-backfill] pass finished: 5 row(s) inspected, 2 sized, 3 preview(s)"));

  // The next start skips the row that failed twice and clears the marker.
  logs->clear();
  run_pass();
  EXPECT_TRUE(logged("[attachment-backfill] attachment " + std::to_string(e) +
                     " (/uploads/msg_00000005_dir.png) failed on two consecutive passes; skipping it and continuing. "
                     "It keeps the original image."));
  // The second pass saves the failed row as its cursor together with a zero marker, so a later
  // start begins after it.
  EXPECT_EQ(db::attachment_backfill_stalled(*t->db), 0);
  EXPECT_EQ(db::attachment_backfill_cursor(*t->db), e);
}

TEST_F(AttachmentBackfill, StopDuringTheStartDelayChangesNothing) {
  write("msg_00000001_wide.png", *media::encodePNG(canvas(1600, 900, 0x204060, 0x204060), 0));
  const int64_t a = attachment("msg_00000001_wide.png");
  {
    // A start delay no run outlasts: the stop always comes inside it.
    AttachmentBackfillJob job(*t->db, *w, t->uploads().string(), real_images, {1h, 1ms, 1ms});
    job.Start();
    job.Stop();
    job.Join();
  }
  EXPECT_EQ(row(a).width, 0);
  // Neither a cursor nor a marker may be saved by a pass that did no work. The fallback of -1
  // keeps a missing result from passing as zero.
  EXPECT_EQ(t->db->scalar_int("SELECT COUNT(*) FROM server_settings WHERE key LIKE 'attachment_backfill_%'")
                .value()
                .value_or(-1),
            0);
}

// Calls the image code directly, without job or database, to separate results that are final from
// those worth another try.
TEST(ImageBackfill, ResultsForOddFiles) {
  auto dir = db::testing::fresh_dir("backfill-odd");
  std::ofstream(dir / "text.png") << "not an image at all";
  std::ofstream(dir / "small.png", std::ios::binary) << *media::encodePNG(canvas(600, 400, 0x102030, 0x102030), 0);
  auto missing = media::BackfillImageDerivatives(dir.string(), "missing.png", true);
  EXPECT_EQ(missing.Width, 0);
  // A missing file is a final answer, and so is the undecodable text file below; asking for a
  // retry would make the job stall on them.
  EXPECT_FALSE(missing.Retry);
  auto text = media::BackfillImageDerivatives(dir.string(), "text.png", true);
  EXPECT_EQ(text.Width, 0);
  EXPECT_FALSE(text.Retry);
  auto small = media::BackfillImageDerivatives(dir.string(), "small.png", true);
  EXPECT_EQ(small.Width, 600);
  // The size is found without a full decode, and a 600 by 400 picture gets no preview even though
  // one was requested.
  EXPECT_FALSE(small.Decoded);
  EXPECT_TRUE(small.Preview.empty());
  // An open that fails for another reason than absence asks for a retry.
  auto saved = media::g_backfillOpen;
  // Replaces the global open hook to report a permission error. It is put back right after the
  // check, since other tests in the process share it.
  media::g_backfillOpen = [](const std::string&) { return EACCES; };
  EXPECT_TRUE(media::BackfillImageDerivatives(dir.string(), "small.png", true).Retry);
  media::g_backfillOpen = saved;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
