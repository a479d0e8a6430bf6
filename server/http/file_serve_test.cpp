/*
 * Checks three helpers: opening a name beneath a folder, parsing Range headers, and reading and
 * writing HTTP dates. The opening test builds a real folder tree under /tmp, with links that stay
 * inside and links that lead out, and tries each name in both resolution modes. The other tests
 * run tables of header text against expected results and touch no files.
 */
#include "http/file_serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qirova::http {
namespace {

struct RangeCase {
  std::string header;
  uint64_t size;
  RangeVerdict verdict;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, length
};

// Names resolved inside a folder, by openat2 and by the step-by-step walk: what lies inside
// opens, nothing outside does, whatever way the name takes ("..", an absolute name, a link
// to a file or a folder outside, absolute or relative). The walk follows no link at all.
TEST(OpenBeneathTest, OpensWhatIsInsideAndNothingOutside) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/qirova-beneath-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path top(tmpl), dir = top / "uploads";
  fs::create_directories(dir / "sub");
  // Sits beside the served folder, not in it. Its text differs from that of the inner files, so
  // the content check below would also notice a descriptor for the wrong file.
  std::ofstream(top / "secret.txt") << "outside";
  std::ofstream(dir / "a.png") << "inside";
  std::ofstream(dir / "sub" / "b.png") << "inside";
  fs::create_symlink(top / "secret.txt", dir / "abs-out.txt");
  fs::create_symlink("../secret.txt", dir / "rel-out.txt");
  fs::create_symlink(top, dir / "dir-out");
  fs::create_symlink("a.png", dir / "in.png");
  // O_PATH gives a descriptor that only marks where resolution starts; it can't be used to read
  // the folder itself.
  const int d = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  struct Case {
    std::string rel;
    bool opens_openat2, opens_walking;
  };
  // The two modes differ for "in.png" alone, a link that stays inside. The last name is built with
  // an explicit length of 7 to keep its NUL: cut at the NUL it would read "a.png", which exists,
  // so it must be refused and not shortened.
  const std::vector<Case> cases = {
      {"a.png", true, true},          {"sub/b.png", true, true},       {"sub//./b.png", true, true},
      {"in.png", true, false},        {"../secret.txt", false, false}, {"sub/../../secret.txt", false, false},
      {(top / "secret.txt").string(), false, false}, {"abs-out.txt", false, false}, {"rel-out.txt", false, false},
      {"dir-out/secret.txt", false, false}, {"missing.png", false, false}, {std::string("a.png\0x", 7), false, false},
  };
  for (const auto& c : cases) {
    for (bool with_openat2 : {true, false}) {
      int fd = open_beneath(d, c.rel, with_openat2);
      EXPECT_EQ(fd >= 0, with_openat2 ? c.opens_openat2 : c.opens_walking) << c.rel << " openat2=" << with_openat2;
      if (fd < 0) continue;
      char buf[16] = {};
      // A failed read returns -1; the clamp to 0 turns that into an empty string and a failed
      // expectation, where a cast to size_t would give a huge length.
      EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(0, ::read(fd, buf, sizeof buf)))), "inside") << c.rel;
      ::close(fd);
    }
  }
  ::close(d);
  fs::remove_all(top);
}

TEST(ParseRangesTest, ReadsEachFormAgainstTheFileSize) {
  // Ranges are start and length, so "0-99" is {0, 100}. An end past the file is clipped: "90-200"
  // of 100 bytes leaves {90, 10}. The last row asks for 17 one-byte ranges, far less than the
  // file, and still expects Whole.
  const std::vector<RangeCase> cases = {
      {"bytes=0-99", 1000, RangeVerdict::Ranges, {{0, 100}}},
      {"bytes=900-", 1000, RangeVerdict::Ranges, {{900, 100}}},
      {"bytes=-5", 100, RangeVerdict::Ranges, {{95, 5}}},
      {"bytes=-500", 100, RangeVerdict::Ranges, {{0, 100}}},
      {"bytes=90-200", 100, RangeVerdict::Ranges, {{90, 10}}},
      {"BYTES= 0-9 , 20-29", 100, RangeVerdict::Ranges, {{0, 10}, {20, 10}}},
      {"bytes=0-9,200-300", 100, RangeVerdict::Ranges, {{0, 10}}},
      {"bytes=200-300", 100, RangeVerdict::Unsatisfiable, {}},
      {"bytes=-0", 100, RangeVerdict::Unsatisfiable, {}},
      {"items=0-9", 100, RangeVerdict::Unsatisfiable, {}},
      {"bytes=0-9,0-99", 100, RangeVerdict::Whole, {}},  // adds up past the file
      {"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,10-10,11-11,12-12,13-13,14-14,15-15,16-16", 100,
       RangeVerdict::Whole, {}},
  };
  for (const auto& c : cases) {
    std::vector<ByteRange> out;
    EXPECT_EQ(parse_ranges(c.header, c.size, out), c.verdict) << c.header;
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const auto& r : out) got.emplace_back(r.start, r.length);
    EXPECT_EQ(got, c.ranges) << c.header;
  }
}

// A malformed item after a good one refuses the header and leaves no range behind
// (the list once kept the ranges read before it).
TEST(ParseRangesTest, MalformedItemAfterAGoodOneLeavesNoRanges) {
  // "30-20" counts as malformed because it ends before it starts. The last header has an explicit
  // length, so the bytes after its NUL are parsed too.
  for (const std::string& header : std::vector<std::string>{"bytes=-5,20x-30", "bytes=0-9,nine", "bytes=0-9,30-20",
                                                            "bytes=-5,-x", std::string("bytes=-5,20\0dbyt]s=-00~n", 25)}) {
    // Starts non-empty, so the check below also shows that parse_ranges clears what the caller
    // left in the list.
    std::vector<ByteRange> out{{1, 1}};
    EXPECT_EQ(parse_ranges(header, 100, out), RangeVerdict::Unsatisfiable) << header;
    EXPECT_TRUE(out.empty()) << header;
  }
}

TEST(HttpDateTest, ReadsTheThreeFormsAndItsOwnBack) {
  // One instant in three spellings: the second has a two-digit year, the third pads the day with a
  // space and names no zone.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(parse_http_date(s), 784111777) << s;
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT trailing"})
    EXPECT_FALSE(parse_http_date(s)) << s;
}

}  // namespace
}  // namespace qirova::http
