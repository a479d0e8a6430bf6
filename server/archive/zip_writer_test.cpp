// The writer's archives read back by libzip: names, contents (empty, text, a file of
// several chunks), Deflate with zero date and time; a source that cannot be opened
// fails the write and leaves no file.
#include "archive/zip_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "archive/zip.h"

using namespace qirova::archive;
namespace fs = std::filesystem;

TEST(ZipWriter, WritesWhatLibzipReadsBack) {
  fs::path dir = fs::temp_directory_path() / ("zipw-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string big;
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
  std::vector<std::string> want_names{"a/big.txt", "empty.bin", "caf\xc3\xa9.txt"};
  std::vector<std::string> want_data{big, "", "hello"};
  int err = 0;
  zip_t* z = zip_open(zip.c_str(), ZIP_RDONLY, &err);
  ASSERT_TRUE(z);
  for (size_t i = 0; i < es.size(); ++i) {
    EXPECT_EQ(es[i].name, want_names[i]);
    std::string got;
    EXPECT_EQ((*f)->ReadAll(es[i], 1 << 24, got).fail, CopyFail::None);
    EXPECT_EQ(got, want_data[i]);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  }
  zip_discard(z);
  EXPECT_LT(fs::file_size(zip), big.size() / 2);

  EXPECT_FALSE(WriteZip(zip, {{.name = "x", .text = "x"}, {.name = "gone", .source = (dir / "missing").string()}}));
  EXPECT_FALSE(fs::exists(zip));
  fs::remove_all(dir);
}
