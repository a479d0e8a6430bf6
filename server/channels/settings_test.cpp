// The number rules of the channel settings.
#include <gtest/gtest.h>

#include <optional>

#include "channels/settings.h"

using namespace qirova;

namespace {

TEST(SettingNumbers, ShapeAndNormalForm) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // An empty want means the text must be refused. Too large and too small differ: 1e400 overflows
  // a double and is refused, while 1e-400 underflows and is accepted as 0.
  const Case cases[] = {{"1e3", 1000},  {"2.50", 2.5}, {"+7", 7},   {"-0.5", -0.5}, {".5", 0.5},  {"5.", 5},
                        {"1E-2", 0.01}, {"0x10", {}},  {" 1", {}},  {"1 ", {}},     {"inf", {}},  {"nan", {}},
                        {"1e400", {}},  {"", {}},      {".", {}},   {"1e", {}},     {"--1", {}},  {"1e-400", 0}};
  for (const auto& c : cases) {
    auto got = channels::parseSettingNumber(c.text);
    EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_EQ(channels::plainDecimal(1000), "1000");
  EXPECT_EQ(channels::plainDecimal(2.5), "2.5");
  EXPECT_EQ(channels::plainDecimal(0.0000001), "0.0000001");
  // Negative zero must lose its sign, so that zero has one stored text.
  EXPECT_EQ(channels::plainDecimal(-0.0), "0");
}

}  // namespace
