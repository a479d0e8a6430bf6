/*
 * Covers the parts of a preview that need no network: finding links in text, reading page
 * metadata, refusing pages nested too deeply, and trimming and printing the result. Each test
 * hands strings straight to the functions, in the order a real preview uses them.
 */
#include <gtest/gtest.h>

#include "utils/og_meta.h"
#include "utils/url_extract.h"

namespace qirova::utils {
namespace {

using V = std::vector<std::string>;

TEST(LinkExtract, Table) {
  struct Case {
    const char* text;
    V links;
  };
  // Trailing punctuation is cut and a closing parenthesis stays only when it has a partner. Only a
  // lower-case scheme counts, it may start inside a word, and repeated links are all returned in
  // text order.
  const Case cases[] = {
      {"see http://a.example/x.", {"http://a.example/x"}},
      {"a https://a.example/x, b", {"https://a.example/x"}},
      {"\"https://a.example/q?\"", {"https://a.example/q"}},
      {"(see http://h/p_(b)).", {"http://h/p_(b)"}},
      {"(http://h/p)", {"http://h/p"}},
      {"http://h/q||x", {"http://h/q"}},
      {"http://h/a>b<c", {"http://h/a>b"}},
      {"http://h/]", {"http://h/]"}},
      {"https://...", {}},
      {"https://", {}},
      {"HTTP://h/x Https://h/y", {}},
      {"xhttp://h/1 http://h/2 http://h/1", {"http://h/1", "http://h/2", "http://h/1"}},
      {"http://h/ü\tnext", {"http://h/ü"}},
      {"httphttp://h/z", {"http://h/z"}},
      {"no links here, only http and https", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractURLs(c.text), c.links) << c.text;
  EXPECT_EQ(trimURLTail("http://h/x)!?:;,.'"), "http://h/x");
  // One of the two closing parentheses matches the opening one and stays; the extra one is cut.
  EXPECT_EQ(trimURLTail("http://h/(x))"), "http://h/(x)");
}

URLPreview parse(std::string_view html) {
  URLPreview p;
  parseOGMeta(html, p);
  return p;
}

TEST(PageParse, FieldsAndOrder) {
  auto p = parse(
      "<html><head><title> T </title><meta property=\"og:title\" content=\"X\">"
      "<meta name=\"description\" content=\"D &amp; more\"><meta property=\"og:description\" content=\"OD\">"
      "<meta property=\"og:image\" content=\"https://cdn.example/i.png\"><meta property=\"og:site_name\" "
      "content=\"S\"><meta property=\"OG:TITLE\" content=\"ignored\"></head></html>");
  // The title element comes before both og:title tags, so it wins, with its spaces kept. The
  // description likewise comes from the first tag that offers one, with its entity decoded.
  EXPECT_EQ(p.title, " T ");
  EXPECT_EQ(p.description, "D & more");
  EXPECT_EQ(p.image, "https://cdn.example/i.png");
  EXPECT_EQ(p.site_name, "S");
  auto q = parse("<META PROPERTY=og:title CONTENT=First><title>Second</title><meta name=og:title content=x>");
  EXPECT_EQ(q.title, "First");
  // name and property: the later one names the key.
  EXPECT_EQ(parse("<meta property=og:title name=description content=C>").description, "C");
  // An empty title does not count as found, so the next one is used.
  EXPECT_EQ(parse("<title></title><title>B</title>").title, "B");
  EXPECT_EQ(parse("<p>no head at all").title, "");
}

TEST(PageParse, DeepNestingIsRefusedWithoutParsing) {
  std::string deep = "<title>T</title>";
  for (int i = 0; i < 6000; ++i) deep += "<div>";
  EXPECT_FALSE(html_nesting_within(deep));
  // The title stands before the nesting and is still not read: the page is refused as a whole.
  EXPECT_EQ(parse(deep).title, "");
  std::string shallow = "<title>T</title>";
  // As many divs as above, but each is closed again. The br and img elements have no end tag and
  // the commented div is no element, so none of them adds depth.
  for (int i = 0; i < 6000; ++i) shallow += "<div><br><img src=x><!-- <div> --></div>";
  // Text inside a script is not markup, so these 20000 characters open nothing.
  shallow += "<script>" + std::string(20000, '<') + "div></script>";
  EXPECT_TRUE(html_nesting_within(shallow));
  EXPECT_EQ(parse(shallow).title, "T");
  std::string at_limit;
  // With html and body also open, the page reaches kMaxPreviewDepth - 1 open elements.
  for (size_t i = 0; i < kMaxPreviewDepth - 3; ++i) at_limit += "<b>";
  EXPECT_TRUE(html_nesting_within("<html><body><title>x</title>" + at_limit));
}

TEST(PageParse, BoundsAndJson) {
  URLPreview p;
  p.url = "http://h/a";
  p.title = std::string(5000, 'x');
  // 400 characters but 800 bytes: the cut counts characters, so no é is split.
  for (int i = 0; i < 400; ++i) p.site_name += "é";
  p.description = std::string(1500, 'd');
  p.image = "javascript:alert(1)";
  bound_preview(p);
  EXPECT_EQ(p.title.size(), 300u);
  EXPECT_EQ(p.site_name.size(), 600u);  // 300 two-byte characters
  EXPECT_EQ(p.description.size(), 1000u);
  EXPECT_EQ(p.image, "");
  // An image needs an absolute http or https address, in either case. The last one has 2110
  // characters and is dropped whole, since a shortened address would point elsewhere.
  for (auto [img, kept] : std::vector<std::pair<std::string, bool>>{{"https://cdn.example/i.png", true},
                                                                     {"HTTP://cdn.example/i.png", true},
                                                                     {"/relative.png", false},
                                                                     {"data:image/png;base64,AA", false},
                                                                     {"https://x/" + std::string(2100, 'a'), false}}) {
    URLPreview q;
    q.image = img;
    bound_preview(q);
    EXPECT_EQ(q.image.empty(), !kept) << img;
  }
  URLPreview j;
  j.url = "http://h/a";
  j.title = " T ";
  j.description = "D";
  // Empty fields are left out of the JSON.
  EXPECT_EQ(preview_json(j), R"({"url":"http://h/a","title":" T ","description":"D"})");
  j.site_name = "S";
  j.image = "https://i";
  // The key order is fixed, whichever field was set first.
  EXPECT_EQ(preview_json(j), R"({"url":"http://h/a","title":" T ","description":"D","image":"https://i","site_name":"S"})");
}

}  // namespace
}  // namespace qirova::utils
