/*
 * Checks the version rules, the choice of documents still to sign, and the address building. The
 * version tests pass their own VersionSet where they need a range or a faulty set, because the
 * compiled-in required and current versions are equal. The address test changes the process-wide
 * front-site base and leaves it changed, so a later test in the same program must set the base it
 * expects.
 */
#include <gtest/gtest.h>

#include "legal/legal.h"

using namespace qirova;
using namespace qirova::legal;

// The cases cover both halves of the check: layout (length, separators, lower-case suffix, digits)
// and calendar. 2024 is a leap year and 2023 is not, so 02-29 passes only for the first.
TEST(LegalVersions, WellFormed) {
  struct Case { const char* v; bool ok; };
  std::vector<Case> cases = {
      {"2026-10-16", true},  {"2026-10-16-a", true}, {"2026-10-16-z", true}, {"2024-02-29", true},
      {"2026-02-30", false}, {"2023-02-29", false},  {"2026-13-01", false},  {"2026-10-16-A", false},
      {"2026-10-16-", false}, {"2026-10-16-ab", false}, {"26-10-16", false}, {"2026/10/16", false},
      {"", false},           {"2026-1a-16", false},
  };
  for (auto& c : cases) EXPECT_EQ(well_formed_version(c.v), c.ok) << c.v;
}

TEST(LegalVersions, ValidateVersions) {
  EXPECT_TRUE(ValidateVersions());
  // Month 13 has the right layout and fails only as a date. The EULA pair is valid, so the message
  // must name privacy.
  auto bad = ValidateVersions(VersionSet{"2026-10-16", "2026-10-16", "2026-13-01", "2026-10-16"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "legal: privacy version must look like YYYY-MM-DD[-a..z] (required=\"2026-13-01\" current=\"2026-10-16\")");
  // Both versions are well formed, so only the order check can refuse this set.
  auto inverted = ValidateVersions(VersionSet{"2026-10-17", "2026-10-16", "2026-10-16", "2026-10-16"});
  ASSERT_FALSE(inverted);
  EXPECT_EQ(inverted.error().message,
            "legal: eula required version \"2026-10-17\" is later than current version \"2026-10-16\"");
}

TEST(LegalVersions, CheckMissing) {
  using V = std::vector<std::string>;
  const std::optional<std::string> none;
  // The order matters in the comparison: "eula" comes before "privacy".
  EXPECT_EQ(CheckMissing(none, none), (V{"eula", "privacy"}));
  EXPECT_EQ(CheckMissing(std::string("2026-10-16"), none), (V{"privacy"}));
  EXPECT_EQ(CheckMissing(std::string("2026-10-16"), std::string("2026-10-16")), V{});
  // Later than current, malformed and impossible dates all count as missing.
  EXPECT_EQ(CheckMissing(std::string("2026-10-16-a"), std::string("2026-02-30")), (V{"eula", "privacy"}));
  // Inside a required..current range a suffixed version counts.
  VersionSet range{"2026-10-16", "2026-10-16-b", "2026-01-01", "2026-10-16"};
  // "2026-10-16-a" sorts after "2026-10-16" and before "2026-10-16-b", and the privacy date lies
  // between its two limits.
  EXPECT_EQ(CheckMissing(std::string("2026-10-16-a"), std::string("2026-05-01"), range), V{});
  // Each version is one day before its required one, so neither counts.
  EXPECT_EQ(CheckMissing(std::string("2026-10-15"), std::string("2025-12-31"), range), (V{"eula", "privacy"}));
}

TEST(LegalVersions, URLs) {
  EXPECT_EQ(EmbedURL("eula"), "/api/legal/embed/eula/{lang}?v=2026-10-16");
  EXPECT_EQ(EmbedURL("terms"), "/api/legal/embed/terms/{lang}");
  EXPECT_EQ(docVersion("privacy"), "2026-10-16");
  EXPECT_EQ(docVersion("terms"), "");

  // White space goes first, then all three slashes. The addresses below depend on this base.
  SetDovezuzirBaseURL("  https://front.example///  ");
  EXPECT_EQ(DovezuzirBaseURL(), "https://front.example");
  EXPECT_EQ(CanonicalURL("eula"), "https://front.example/legal/archive/2026-10-16/eula");
  EXPECT_EQ(LiveURL("privacy"), "https://front.example/legal/privacy");
  EXPECT_EQ(BuildCanonicalURL("x/y"), "https://front.example/x/y");
  EXPECT_EQ(BuildCanonicalURL(""), "https://front.example");
  SetDovezuzirBaseURL("  //  ");  // empty after trimming: unchanged
  EXPECT_EQ(DovezuzirBaseURL(), "https://front.example");

  // Qualified because POSIX also declares a global truncate(const char*, off_t), which would match
  // these arguments.
  EXPECT_EQ(legal::truncate("abcdef", 3), "abc");
  EXPECT_EQ(legal::truncate("ab", 3), "ab");
}
