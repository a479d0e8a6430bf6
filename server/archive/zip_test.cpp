// The end-record parser on crafted tails, and reading a real archive written by libzip.
#include "archive/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "archive/files.h"

using namespace qirova::archive;
namespace fs = std::filesystem;

namespace {

// The low `n` bytes of `v`, lowest first as ZIP stores numbers: le(1234, 2) gives D2 04.
std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char((v >> (8 * i)) & 0xff);
  return s;
}
// The fixed part is 22 bytes. A negative `declared_comment` writes the comment's real length;
// another value lets the record claim a length that doesn't match the bytes that follow.
std::string end_record(uint16_t disk_entries, uint16_t total, std::string comment = "", int declared_comment = -1) {
  return "PK\x05\x06" + le(0, 2) + le(0, 2) + le(disk_entries, 2) + le(total, 2) + le(0, 4) + le(0, 4) +
         le(declared_comment < 0 ? comment.size() : declared_comment, 2) + comment;
}

TEST(EndRecord, Table) {
  std::string locator = "PK\x06\x07" + le(0, 4) + le(1234, 8) + le(1, 4);
  // The sizes sit on the edges: 21 bytes is one short of a bare record, and "comment past the end"
  // declares 900 comment bytes where 2 exist.
  struct Case {
    std::string name, tail;
    std::optional<uint64_t> entries;
    std::optional<uint64_t> zip64;
  } cases[] = {
      {"empty", "", std::nullopt, std::nullopt},
      {"short", std::string(21, 'P'), std::nullopt, std::nullopt},
      {"plain", "junk" + end_record(3, 3), 3, std::nullopt},
      {"larger of the two totals", end_record(10001, 2), 10001, std::nullopt},
      {"comment", "junk" + end_record(7, 7, "hello"), 7, std::nullopt},
      {"comment past the end", end_record(7, 7, "hi", 900), std::nullopt, std::nullopt},
      {"record inside a comment: the one nearest the end", end_record(5, 5, end_record(9, 9)), 9, std::nullopt},
      {"zip64 locator", locator + end_record(0xffff, 0xffff), 0xffff, 1234},
  };
  for (auto& c : cases) {
    auto r = ParseEndRecord(c.tail);
    ASSERT_EQ(r.has_value(), c.entries.has_value()) << c.name;
    // Both sides are empty here, so there is nothing to dereference below.
    if (!r) continue;
    EXPECT_EQ(r->entries, *c.entries) << c.name;
    EXPECT_EQ(r->zip64_offset, c.zip64) << c.name;
  }
  // A record of 56 bytes; its size field says 44 because it leaves out the 4-byte signature and
  // its own 8 bytes.
  std::string z64 = "PK\x06\x06" + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(70000, 8) +
                    le(70000, 8) + le(0, 8) + le(0, 8);
  EXPECT_EQ(ParseZip64EndRecord(z64), 70000u);
  // One byte short is refused, and so, on the next line, is a full-length record under the
  // locator's signature.
  EXPECT_EQ(ParseZip64EndRecord(z64.substr(0, 55)), std::nullopt);
  EXPECT_EQ(ParseZip64EndRecord("PK\x06\x07" + z64.substr(4)), std::nullopt);
}

// The destructor clears the folder even when a failed ASSERT returns from the test early.
struct Tmp {
  fs::path p;
  Tmp() {
    char t[] = "/tmp/archive-test-XXXXXX";
    p = ::mkdtemp(t);
  }
  ~Tmp() { fs::remove_all(p); }
};

TEST(ZipFile, ListsAndStreamsUnderBudget) {
  Tmp t;
  std::string path = (t.p / "a.zip").string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  // libzip reads the buffer only at zip_close and is told not to free it (the last 0), so the
  // bytes must live until then.
  static const std::string big(300000, 'x');
  zip_dir_add(z, "dir/", 0);
  zip_file_add(z, "dir/big.txt", zip_source_buffer(z, big.data(), big.size(), 0), 0);
  zip_file_add(z, "small", zip_source_buffer(z, "abc", 3, 0), 0);
  ASSERT_EQ(zip_close(z), 0);

  auto total = ReadEntryTotal(path);
  ASSERT_TRUE(total);
  // The folder entry counts too: "dir/", "dir/big.txt" and "small".
  EXPECT_EQ(*total, 3u);
  auto f = ZipFile::Open(path);
  ASSERT_TRUE(f) << f.error().message;
  auto& es = (*f)->entries();
  ASSERT_EQ(es.size(), 3u);
  EXPECT_TRUE(es[0].is_dir);
  EXPECT_FALSE(es[1].is_dir);
  EXPECT_EQ(es[1].size, big.size());
  EXPECT_LT(es[1].comp_size, es[1].size);

  std::string out;
  // A cap equal to the size still succeeds; the 3-byte entry fails only at a cap of 2.
  EXPECT_EQ((*f)->ReadAll(es[2], 3, out).fail, CopyFail::None);
  EXPECT_EQ(out, "abc");
  EXPECT_EQ((*f)->ReadAll(es[2], 2, out).fail, CopyFail::OverBudget);

  ASSERT_EQ(MakeDirsWithin(t.p.string(), "x/y"), 0);
  int fd = CreateNewFile((t.p / "x/y/big.txt").string());
  ASSERT_GE(fd, 0);
  auto r = (*f)->CopyTo(es[1], fd, 100000);
  ::close(fd);
  EXPECT_EQ(r.fail, CopyFail::OverBudget);
  EXPECT_EQ(r.written, 100001u);  // one byte past the budget, not the whole entry
  // An existing file isn't reopened, and the error comes back negated since non-negative results
  // are descriptors. MakeDirsWithin answers a positive errno instead.
  EXPECT_EQ(CreateNewFile((t.p / "x/y/big.txt").string()), -EEXIST);
  EXPECT_EQ(MakeDirsWithin(t.p.string(), "x/y/big.txt/z"), ENOTDIR);
  // The link leads to a real folder, so ENOTDIR shows that a link in the path is not followed.
  fs::create_directory_symlink("/tmp", t.p / "link");
  EXPECT_EQ(MakeDirsWithin(t.p.string(), "link/sub"), ENOTDIR);

  std::ofstream(t.p / "junk.zip") << "not a zip at all, clearly";
  EXPECT_FALSE(ReadEntryTotal((t.p / "junk.zip").string()));
  EXPECT_FALSE(ZipFile::Open((t.p / "junk.zip").string()));
}

TEST(EntryNames, FolderLevelsAndLengths) {
  // Empty elements don't count, but "." and ".." do: "./a/../b.js" has four elements, less the
  // file itself, so 3 levels.
  struct Case {
    std::string name;
    bool dir;
    size_t levels;
  } cases[] = {
      {"a.js", false, 0},        {"a/b.js", false, 1},   {"a//b/", true, 2},    {"/a/b.js", false, 1},
      {"", false, 0},            {"a/", true, 1},        {"./a/../b.js", false, 3},
  };
  for (auto& c : cases) EXPECT_EQ(EntryFolderLevels(c.name, c.dir), c.levels) << c.name;
  std::string deep32, deep33;
  for (int i = 0; i < 32; ++i) deep32 += "d/";
  deep33 = deep32 + "d/";
  // 32 levels is the last accepted depth, for a file below them and for the folder entry itself.
  EXPECT_FALSE(EntryNameTooDeep(deep32 + "x.js", false));
  EXPECT_FALSE(EntryNameTooDeep(deep32, true));
  EXPECT_TRUE(EntryNameTooDeep(deep33 + "x.js", false));
  EXPECT_TRUE(EntryNameTooDeep(deep33, true));
  // 511 bytes in all, with both elements exactly at the 255-byte limit.
  EXPECT_FALSE(EntryNameTooLong(std::string(255, 'a') + "/" + std::string(255, 'b')));
  EXPECT_TRUE(EntryNameTooLong(std::string(256, 'a')));
  EXPECT_TRUE(EntryNameTooLong("x/" + std::string(256, 'a') + "/y"));
  // 128 rounds of 8 bytes make exactly 1024. The elements stay short, so the extra "h" can trip
  // only the limit on the whole name.
  std::string k1024;
  while (k1024.size() < 1024) k1024 += "abcdefg/";
  k1024.resize(1024);
  EXPECT_FALSE(EntryNameTooLong(k1024));
  EXPECT_TRUE(EntryNameTooLong(k1024 + "h"));
}

}  // namespace
