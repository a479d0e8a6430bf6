#include "http/file_serve.h"

#include <gtest/gtest.h>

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

TEST(ParseRangesTest, ReadsEachFormAgainstTheFileSize) {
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
  for (const std::string& header : std::vector<std::string>{"bytes=-5,20x-30", "bytes=0-9,nine", "bytes=0-9,30-20",
                                                            "bytes=-5,-x", std::string("bytes=-5,20\0dbyt]s=-00~n", 25)}) {
    std::vector<ByteRange> out{{1, 1}};
    EXPECT_EQ(parse_ranges(header, 100, out), RangeVerdict::Unsatisfiable) << header;
    EXPECT_TRUE(out.empty()) << header;
  }
}

TEST(HttpDateTest, ReadsTheThreeFormsAndItsOwnBack) {
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(parse_http_date(s), 784111777) << s;
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT trailing"})
    EXPECT_FALSE(parse_http_date(s)) << s;
}

}  // namespace
}  // namespace qirova::http
