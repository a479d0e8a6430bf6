// The slug rule, the thumbnail field and the extension test of hosted pages.
#include <gtest/gtest.h>

#include "pages/site.h"

using namespace qirova::pages;

namespace {

// Runs a table through ValidateSlug: an empty `error` means the slug must be accepted and equal
// `out`, otherwise the refusal text must match exactly. The rows of 40 and 41 letters pin the
// upper limit. p and ws are reserved words that the length rule refuses first, and QiroPages shows
// that the reserved check follows lowering.
TEST(PageSite, Slugs) {
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {" My-Page ", "my-page", ""},
      {"abc", "abc", ""},
      {std::string(40, 'a'), std::string(40, 'a'), ""},
      {"ab", "", "slug length must be 3-40"},
      {std::string(41, 'a'), "", "slug length must be 3-40"},
      {"p", "", "slug length must be 3-40"},
      {"ws", "", "slug length must be 3-40"},
      {"a--b", "", "slug must contain only a-z, 0-9, hyphens (no leading/trailing/consecutive hyphens)"},
      {"-ab", "", "slug must contain only a-z, 0-9, hyphens (no leading/trailing/consecutive hyphens)"},
      {"ab-", "", "slug must contain only a-z, 0-9, hyphens (no leading/trailing/consecutive hyphens)"},
      {"a_b", "", "slug must contain only a-z, 0-9, hyphens (no leading/trailing/consecutive hyphens)"},
      {"admin", "", "slug is reserved"},
      {"QiroPages", "", "slug is reserved"},
      {"io-apps", "", "slug is reserved"},
  };
  for (auto& c : cases) {
    auto r = ValidateSlug(c.in);
    // ASSERT rather than EXPECT, since reading the value or the error in the wrong state is
    // undefined.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), c.error) << c.in;
    }
  }
}

// A blank thumbnail is accepted as none. The refused names cover a missing extension, unlisted
// ones, a dot only in the folder name, a trailing dot and a dotfile whose whole name is taken as
// its extension.
TEST(PageSite, ThumbnailAndExtensions) {
  EXPECT_EQ(*CheckThumbnail("  "), "");
  EXPECT_EQ(*CheckThumbnail(" /uploads/a.png "), "/uploads/a.png");
  EXPECT_EQ(CheckThumbnail("http://x").error(), "thumbnail_url must be a /uploads/ path returned by /api/upload");
  for (auto ok : {"a.html", "photo.PNG", "x/y.woff2", "m.map", "f.eot"}) EXPECT_TRUE(AllowedExtension(ok)) << ok;
  for (auto no : {"Makefile", "notes.docx", "a.php", "dir.js/file", "x.", ".htaccess"}) EXPECT_FALSE(AllowedExtension(no)) << no;
}

}  // namespace
