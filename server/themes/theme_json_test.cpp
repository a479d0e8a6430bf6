/*
 * Pins down the text that themes are stored and compared in, and the messages a caller gets for a
 * bad request. The tests start with the JSON reader and writer, then follow a request body through
 * parseThemePayload, validate and apply into a db::Theme, once under the create rules and once
 * against a stored theme. The last test covers the read form, where unusable stored text is
 * blanked instead of reported. Expected strings are compared byte for byte, so a change in
 * spacing, key order or number format fails here.
 */
#include "themes/theme_json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/canonical_json.h"

namespace qirova::themes {
namespace {

// A parse failure is recorded as a test failure and gives "", so the comparison that follows fails
// as well instead of dereferencing an empty result.
std::string canon(std::string_view text) {
  auto v = cjson::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? cjson::write(*v) : "";
}

TEST(CanonicalJSON, NumbersStringsAndOrder) {
  // Plain digits are kept down to 0.000001 and up to 1e20; 1e-7 and 1e21 are where exponents
  // begin. Trailing zeros go (0.50 becomes 0.5) and -0 loses its sign.
  EXPECT_EQ(canon("[1.0, 0.50, 1e-7, 1e21, 0.000001, -0, 1e20, 1.5e-7, -2.5, 12.25, 1.7976931348623157e308, 5e-324]"),
            "[1,0.5,1e-7,1e+21,0.000001,0,100000000000000000000,1.5e-7,-2.5,12.25,1.7976931348623157e+308,5e-324]");
  EXPECT_EQ(canon(R"({"b":"<a&b>","a":"\u2028\u2029\n\u0001"})"),
            R"({"b":"\u003ca\u0026b\u003e","a":"\u2028\u2029\n\u0001"})");
  // Sorting reaches nested objects too: c moves ahead of d inside a. The plain writer used by
  // canon keeps the order of the input, as b before a shows above.
  EXPECT_EQ(cjson::write_sorted(*cjson::parse(R"({"b":1,"a":{"d":2,"c":3}})")), R"({"a":{"c":3,"d":2},"b":1})");
  // Invalid UTF-8 and escaped lone surrogates read as U+FFFD; a repeated key keeps its last value.
  EXPECT_EQ(canon("{\"a\":\"x\xff\",\"s\":\"\\ud800\\\"\",\"p\":\"\\ud83d\\ude00\",\"a\":\"y\xc3\"}"),
            "{\"a\":\"y\xef\xbf\xbd\",\"s\":\"\xef\xbf\xbd\\\"\",\"p\":\"\xf0\x9f\x98\x80\"}");
  EXPECT_EQ(cjson::fold_key("Primary"), cjson::fold_key("PRIMARY"));
  EXPECT_EQ(cjson::fold_key("\xe2\x84\xaa"), "K");  // the Kelvin sign folds with k
  EXPECT_EQ(cjson::fold_key("\xc5\xbf"), "S");      // the long s with s
}

TEST(ThemePayload, CreateValidationMessages) {
  struct Case {
    std::string body, message;
  };
  // Limits are tested from both sides: 33 name characters, 101 font characters and a blur of 100.5
  // fail, while the last row passes with 32, 100 and 100. Rows with two bad keys also fix which
  // one is named, Foo before foo and xx before zz.
  const std::vector<Case> cases = {
      {R"({"name":"A"})", "Colors are required"},
      {R"({"name":"A","colors":null})", "Colors are required"},
      {R"({"colors":{}})", "Name is required"},
      {R"({"name":"   ","colors":{}})", "Name must be 1-32 characters"},
      {R"({"name":")" + std::string(33, 'x') + R"(","colors":{}})", "Name must be 1-32 characters"},
      {R"({"name":"A","colors":{"primary":"#abc"}})", "Invalid color value for primary"},
      {R"({"name":"A","colors":{"Foo":"#000000","foo":"#000000"}})", "Invalid color key: Foo"},
      {R"({"name":"A","colors":{"primary":1}})", "Invalid colors JSON format"},
      {R"({"name":"A","colors":{},"color_alphas":{"primary":1.5}})", "Alpha for primary must be between 0 and 1"},
      {R"({"name":"A","colors":{},"color_alphas":{"primary":"1"}})", "Invalid color_alphas JSON format"},
      {R"({"name":"A","colors":{},"color_alphas":{"primary":1e400}})", "Invalid color_alphas JSON format"},
      {R"({"name":"A","colors":{},"fonts":{"body":"Arial, sans"}})", "Invalid font family"},
      {R"({"name":"A","colors":{},"fonts":{"body":""}})", "Invalid font family"},
      {R"({"name":"A","colors":{},"fonts":{"body":")" + std::string(101, 'a') + R"("}})", "Invalid font family"},
      {R"({"name":"A","colors":{},"fonts":{"scripts":{"xx":"A","zz":"B"}}})", "Invalid font script: xx"},
      {R"({"name":"A","colors":{},"fonts":[]})", "Invalid fonts JSON format"},
      {R"({"name":"A","colors":{},"background":{"blur":100.5}})", "Background blur must be between 0 and 100"},
      {R"({"name":"A","colors":{},"background":{"size":"Cover"}})", "Invalid background size"},
      {R"({"name":"A","colors":{},"background":{"position":"middle"}})", "Invalid background position"},
      {R"({"name":"A","colors":{},"background":{"titlebar_opacity":-1}})",
       "Background titlebar_opacity must be between 0 and 1"},
      {R"({"name":"A","colors":{},"background":"x"})", "Invalid background JSON format"},
      {R"({"name":")" + std::string(32, 'x') + R"(","colors":{},"fonts":{"body":")" + std::string(100, 'a') +
           R"("},"background":{"blur":100}})",
       ""},
  };
  for (const auto& c : cases) {
    ThemePayload p;
    // Every body here must bind without error, even with "colors" holding a number or "fonts" an
    // array. Wrong shapes inside a member are left for validate, which can name the member in its
    // message.
    ASSERT_EQ(parseThemePayload(c.body, false, p), BindError::None) << c.body;
    EXPECT_EQ(validate(p, nullptr), c.message) << c.body;
  }
}

TEST(ThemePayload, CanonicalStoredForm) {
  ThemePayload p;
  // Field names such as NAME, Body and Opacity match in any case, but a colour or script key that
  // is only a case variant of a known one is dropped without an error. So Primary vanishes, and ZH
  // gives way to zh.
  ASSERT_EQ(parseThemePayload(
                R"({"NAME":"  Mine ","colors":{"muted":"#AABBCC","accent":"#000000","Primary":"#111111"},)"
                R"("color_alphas":{"accent":1.0,"muted":0.50},"fonts":{"Body":"A&B","scripts":{"ZH":"X","zh":"Y"}},)"
                R"("background":{"Opacity":0.5,"image_url":"/uploads/theme_0123abcd.png","other":1}})",
                false, p),
            BindError::None);
  // This must run before apply, since it rewrites the payload to the trimmed name and canonical
  // texts and fills background_image.
  ASSERT_EQ(validate(p, nullptr), "");
  db::Theme t;
  apply(p, t);
  EXPECT_EQ(t.name, "Mine");
  EXPECT_EQ(t.colors, R"({"accent":"#000000","muted":"#AABBCC"})");
  EXPECT_EQ(t.color_alphas, R"({"accent":1,"muted":0.5})");
  EXPECT_EQ(t.fonts, R"({"body":"A\u0026B","scripts":{"zh":"Y"}})");
  EXPECT_EQ(t.background, R"({"image_url":"/uploads/theme_0123abcd.png","opacity":0.5})");
  EXPECT_EQ(p.background_image, "/uploads/theme_0123abcd.png");
}

// Stored values that today's rules would refuse must survive being sent back unchanged, or an old
// theme could not be edited at all. The unknown key legacy and a blur of 500 both pass for that
// reason.
TEST(ThemePayload, UpdateRulesCompareWithStored) {
  db::Theme cur;
  cur.name = std::string(40, 'n');  // longer than allowed, kept when sent back unchanged
  cur.colors = R"({"legacy":"#000000"})";
  cur.color_alphas = R"({"accent":0.5})";
  cur.background = R"({"blur":500})";
  ThemePayload p;
  ASSERT_EQ(parseThemePayload(R"({"name":")" + cur.name + R"(","colors":{"legacy":"#000000"},)"
                                  R"("color_alphas":null,"background":{"blur":500}})",
                              false, p),
            BindError::None);
  EXPECT_EQ(validate(p, &cur), "");
  db::Theme t = cur;
  apply(p, t);
  EXPECT_EQ(t.color_alphas, "");  // null clears
  ThemePayload changed;
  // One changed digit makes the colours differ from the stored text, so the full key check applies
  // and legacy is refused.
  ASSERT_EQ(parseThemePayload(R"({"colors":{"legacy":"#000001"}})", false, changed), BindError::None);
  EXPECT_EQ(validate(changed, &cur), "Invalid color key: legacy");
}

TEST(ThemeReadForm, BlanksUnreadableAndUnsafe) {
  db::Theme t;
  t.colors = "{not json";
  t.color_alphas = "null";
  // The space and parentheses make the address unsafe. Only image_url is removed, and the opacity
  // beside it stays.
  t.background = R"({"image_url":"/uploads/theme_0123abcd (1).png","opacity":1})";
  auto r = themeAsRead(t);
  EXPECT_EQ(r.colors, "");
  EXPECT_EQ(r.color_alphas, "");
  EXPECT_EQ(r.background, R"({"opacity":1})");
  EXPECT_EQ(rereadThemeBackground("{}"), "{}");
  EXPECT_FALSE(themeImageURLSafe("https://x/uploads/a.png"));
  EXPECT_FALSE(themeImageURLSafe("/uploads/a b.png"));
  EXPECT_TRUE(themeImageURLSafe("/uploads/theme_0123abcd.png"));
  EXPECT_EQ(parseThemePayload(std::string(10, ' '), false, *std::make_unique<ThemePayload>()), BindError::Invalid);
  // The overflow flag decides the result by itself: "{}" would parse, yet the body still counts as
  // too large.
  EXPECT_EQ(parseThemePayload("{}", true, *std::make_unique<ThemePayload>()), BindError::TooLarge);
}

}  // namespace
}  // namespace qirova::themes
