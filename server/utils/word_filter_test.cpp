#include "utils/word_filter.h"

#include <gtest/gtest.h>

namespace qirova::utils {
namespace {

using V = std::vector<std::string>;

struct Case {
  std::vector<BannedWordEntry> list;
  std::string text;
  bool replace;
  std::string replacement;
  V words;
  std::string out;
};

TEST(WordFilter, Table) {
  const BannedWordEntry bad{"bad", false}, bad_x{"bad", true};
  const std::string cn = "\xE5\x9D\x8F\xE8\x9B\x8B";  // two Chinese letters
  const std::vector<Case> cases = {
      {{bad}, "BAD badge", true, "***", {"bad"}, "*** ***ge"},
      {{bad_x}, "BAD badge", true, "***", {"bad"}, "*** badge"},
      {{bad_x}, "badge", true, "***", {}, "badge"},
      {{bad_x}, "bad_x bad!", true, "***", {"bad"}, "bad_x ***!"},
      {{{"ab", false}, {"abc", false}}, "abc", true, "***", {"ab"}, "***c"},
      {{{"ab", false}, {"abc", false}}, "abc", false, "", {"ab", "abc"}, "abc"},
      {{bad, bad}, "bad", false, "", {"bad", "bad"}, "bad"},
      {{bad, bad}, "bad", true, "***", {"bad"}, "***"},
      {{bad}, "a bad b bad", true, "", {"bad"}, "a  b "},
      {{bad}, "bad", true, "$$", {"bad"}, "$"},
      // Literal words: pattern characters stand for themselves.
      {{{"a.c", false}}, "abc a.c", true, "#", {"a.c"}, "abc #"},
      {{{"(x)", true}}, "y (x) z", true, "#", {}, "y (x) z"},  // non-word edges need word characters beside them
      {{{"(x)", true}}, "y(x)z", true, "#", {"(x)"}, "y#z"},
      // Unicode simple case folding, on code points.
      {{{"\xC3\xA9""cole", false}}, "\xC3\x89""COLE", true, "*", {"\xC3\xA9""cole"}, "*"},
      {{{"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", false}}, "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2 x",
       true, "*", {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"}, "* x"},
      {{{"k", true}}, "\xE2\x84\xAA", true, "*", {}, "\xE2\x84\xAA"},  // Kelvin sign: no ASCII boundary around it
      {{{"k", false}}, "\xE2\x84\xAA!", true, "*", {"k"}, "*!"},
      {{{"\xE2\x84\xAA", false}}, "oK", true, "*", {"\xE2\x84\xAA"}, "o*"},
      // An exact non-ASCII word only between ASCII word characters.
      {{{cn, true}}, "x" + cn + "1", true, "*", {cn}, "x*1"},
      {{{cn, true}}, cn + "1", true, "*", {}, cn + "1"},
      {{{cn, true}}, "x" + cn + "!", true, "*", {}, "x" + cn + "!"},
      {{{cn, true}}, "\xE4\xB8\xAD" + cn + "\xE4\xB8\xAD", true, "*", {}, "\xE4\xB8\xAD" + cn + "\xE4\xB8\xAD"},
      // Invalid bytes never match and survive untouched.
      {{bad}, "\xFF""bad\xC3", true, "*", {"bad"}, "\xFF*\xC3"},
      // A replacement can create a later entry's word.
      {{{"x", false}, {"ab", false}}, "axb", true, "$1", {"x", "ab"}, ""},
      {{{"", false}}, "anything", true, "*", {}, "anything"},
      // A replacement is not filtered again, though a word it completes with the writer's
      // text is.
      {{{"t", false}, {"d", false}}, "td", true, "[td]", {"t", "d"}, "[td][td]"},
      {{{"ab", false}, {"bc", false}}, "xabc", true, "b", {"ab", "bc"}, "xb"},
  };
  for (const auto& c : cases) {
    WordFilter f(c.list);
    auto r = f.apply(c.text, c.replace, expand_replacement(c.replacement));
    EXPECT_EQ(r.words, c.words) << c.text;
    EXPECT_EQ(r.text, c.out) << c.text;
  }
}

TEST(WordFilter, ReplacementTemplate) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"***", "***"}, {"$1", ""}, {"$$", "$"}, {"${x}y", "y"}, {"a$", "a$"}, {"$-", "$-"}, {"${", "${"},
           {"${}", "${}"}, {"$$1", "$1"}, {"x$name y", "x y"}, {"${a b}", "${a b}"}}) {
    EXPECT_EQ(expand_replacement(in), out) << in;
  }
}

// Words that the replacement holds, many times over: the text grows once, not once per
// entry (it grew as the replacement's length to the power of the entries).
TEST(WordFilter, ReplacementHoldingBannedWordsDoesNotCompound) {
  std::vector<BannedWordEntry> list;
  for (int i = 0; i < 60; ++i) list.push_back({std::string(1, "tdF"[i % 3]), false});
  WordFilter f(list);
  const std::string replacement = "t;d;F;t;d;F;t;d;F";
  auto r = f.apply(std::string(200, 't') + "dF", true, replacement);
  EXPECT_EQ(r.text.size(), 202 * replacement.size());
  EXPECT_EQ(r.words, (std::vector<std::string>{"t", "d", "F"}));
}

TEST(WordFilter, NearMissIsLinear) {
  std::vector<BannedWordEntry> list;
  for (int i = 0; i < 200; ++i) list.push_back({std::string(size_t(20 + i), 'a') + "b", i % 2 == 0});
  WordFilter f(list);
  std::string text(10000, 'a');
  auto r = f.apply(text, true, "*");
  EXPECT_TRUE(r.words.empty());
  EXPECT_EQ(r.text, text);
}

}  // namespace
}  // namespace qirova::utils
