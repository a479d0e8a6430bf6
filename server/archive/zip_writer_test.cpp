// The writer's archives read back by libzip: names, contents (empty, text, a file of
// several chunks), Deflate, each file's modification time; a source that cannot be
// opened fails the write and leaves no file, unless it may be skipped.
#include "archive/zip_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "archive/zip.h"

using namespace qirova::archive;
namespace fs = std::filesystem;

TEST(ZipWriter, WritesWhatLibzipReadsBack) {
  fs::path dir = fs::temp_directory_path() / ("zipw-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string big;
  // About 2 MB of digits, so the writer needs several of its 256 KiB reads and output has to
  // continue across them.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919) + ",";
  { std::ofstream(dir / "big.txt") << big; }
  { std::ofstream(dir / "empty.bin"); }
  std::string zip = (dir / "out.zip").string();
  ASSERT_TRUE(WriteZip(zip, {{.name = "a/big.txt", .source = (dir / "big.txt").string()},
                             {.name = "empty.bin", .source = (dir / "empty.bin").string()},
                             {.name = "caf\xc3\xa9.txt", .text = "hello"}}));
  auto f = ZipFile::Open(zip);
  ASSERT_TRUE(f) << f.error().message;
  const auto& es = (*f)->entries();
  ASSERT_EQ(es.size(), 3u);
  // The entries must come back in the order they were given. The third name has a two-byte UTF-8
  // character, which takes the writer through its UTF-8 flag.
  std::vector<std::string> want_names{"a/big.txt", "empty.bin", "caf\xc3\xa9.txt"};
  std::vector<std::string> want_data{big, "", "hello"};
  int err = 0;
  // A second handle straight on libzip, because `Entry` says only that a method is supported and
  // not whether it is Deflate or stored.
  zip_t* z = zip_open(zip.c_str(), ZIP_RDONLY, &err);
  ASSERT_TRUE(z);
  for (size_t i = 0; i < es.size(); ++i) {
    EXPECT_EQ(es[i].name, want_names[i]);
    std::string got;
    // The cap of 16 MiB is well above the largest entry, so OverBudget can't interfere.
    EXPECT_EQ((*f)->ReadAll(es[i], 1 << 24, got).fail, CopyFail::None);
    EXPECT_EQ(got, want_data[i]);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
    // Holds for the empty file too: the writer doesn't switch to "stored" for it.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  }
  zip_discard(z);
  // Digits and commas use few of the 256 byte values, so Deflate gets them well below half.
  EXPECT_LT(fs::file_size(zip), big.size() / 2);

  // The first entry is already written when the second fails, and the path still held the good
  // archive from above. Neither the partial file nor the old one may remain.
  EXPECT_FALSE(WriteZip(zip, {{.name = "x", .text = "x"}, {.name = "gone", .source = (dir / "missing").string()}}));
  EXPECT_FALSE(fs::exists(zip));
  fs::remove_all(dir);
}

TEST(ZipWriter, EntriesCarryTheirFilesTimesAndGoneFilesMayBeSkipped) {
  fs::path dir = fs::temp_directory_path() / ("zipt-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  { std::ofstream(dir / "old.txt") << "old"; }
  // 2021-03-04 05:06:07 UTC, odd second: the DOS field keeps two-second steps, the UT field the second.
  const int64_t when = 1614834367;
  // Access time, then modification time; only the second matters to the writer.
  struct timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old.txt").c_str(), ts, 0), 0);
  std::string zip = (dir / "t.zip").string();
  const int64_t before = int64_t(std::time(nullptr));
  // The two skipped sources leave by different ways: "gone.txt" can't be opened at all, while
  // /dev/null opens but is not a regular file.
  ASSERT_TRUE(WriteZip(zip, {{.name = "old.txt", .source = (dir / "old.txt").string()},
                             {.name = "gone.txt", .source = (dir / "gone.txt").string(), .skip_if_gone = true},
                             {.name = "fifo", .source = "/dev/null", .skip_if_gone = true},
                             {.name = "note.txt", .text = "now"}}));
  int err = 0;
  zip_t* z = zip_open(zip.c_str(), ZIP_RDONLY, &err);
  ASSERT_TRUE(z);
  // The skipped entries leave no gap, so "note.txt" moves up to index 1.
  ASSERT_EQ(zip_get_num_entries(z, 0), 2);
  EXPECT_STREQ(zip_get_name(z, 0, 0), "old.txt");
  EXPECT_STREQ(zip_get_name(z, 1, 0), "note.txt");
  // Reads the "UT" field from the chosen header: one flag byte of 1, then four bytes of seconds,
  // lowest first. A missing field or another shape gives -1, which matches none of the expected
  // times.
  auto ut_time = [&](zip_uint64_t i, zip_flags_t where) -> int64_t {
    zip_uint16_t len = 0;
    const zip_uint8_t* f = zip_file_extra_field_get_by_id(z, i, 0x5455, 0, &len, where);
    if (!f || len != 5 || f[0] != 1) return -1;
    return int64_t(f[1]) | int64_t(f[2]) << 8 | int64_t(f[3]) << 16 | int64_t(f[4]) << 24;
  };
  // The two headers are built by separate functions, so the time is checked in both.
  EXPECT_EQ(ut_time(0, ZIP_FL_CENTRAL), when);
  EXPECT_EQ(ut_time(0, ZIP_FL_LOCAL), when);
  // A text entry without a time gets the clock at the write, which can't be earlier than `before`.
  EXPECT_GE(ut_time(1, ZIP_FL_CENTRAL), before);
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(z, 0, 0, &st), 0);
  // Second 7 is stored as 7 / 2 = 3 steps and read back as 6, so the stored time is 1 second early
  // and never late.
  EXPECT_LE(when - int64_t(st.mtime), 1);  // the DOS fields, read back through local time
  EXPECT_GE(when - int64_t(st.mtime), 0);
  zip_discard(z);
  fs::remove_all(dir);
}
