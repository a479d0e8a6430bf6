#include "packs/sticker_checks.h"

#include <gtest/gtest.h>

namespace qirova::packs {
namespace {

TEST(Stickers, ExtractsReferencesInTextOrderWithRepeats) {
  const std::string id64(64, 'a'), id65(65, 'a');
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  } cases[] = {
      {"no stickers here", {}},
      {"{sticker:abcd} and {sticker:A_b-9}{sticker:abcd}", {"abcd", "A_b-9", "abcd"}},
      {"{sticker:abc}", {}},                        // too short
      {"{sticker:" + id64 + "}", {id64}},           // longest
      {"{sticker:" + id65 + "}", {}},               // too long
      {"{sticker:ab cd} {sticker:ab.cd}", {}},      // characters outside the id alphabet
      {"{sticker:abcd", {}},                        // unclosed
      {"{sticker:{sticker:wxyz}", {"wxyz"}},        // a reference right after a broken one
      {"{Sticker:abcd} {sticker: abcd}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractStickerIDs(c.text), c.ids) << c.text;
}

}  // namespace
}  // namespace qirova::packs
