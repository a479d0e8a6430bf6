// Page view tickets: the text form, strict decoding, tampering, foreign pages and the
// expiry boundary.
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "pages/ticket.h"

using namespace qirova;
using namespace qirova::pages;

namespace {

constexpr int64_t kNow = 1800000000000;

// IssuedAt's second member decides whether the ticket is coarse: true leaves "c" out of the JSON,
// false adds it.
TEST(PageTickets, MintVerifyAndExpiry) {
  PageTickets t("secret-one");
  auto m = t.Mint("page-1", "user-1", kNow, auth::IssuedAt{kNow - 5000, true});
  EXPECT_EQ(m.exp_ms, kNow + 1800000);
  auto sep = m.ticket.find('~');
  ASSERT_NE(sep, std::string::npos);
  EXPECT_EQ(*enc::unbase64url(m.ticket.substr(0, sep)),
            "{\"p\":\"page-1\",\"u\":\"user-1\",\"i\":" + std::to_string(kNow - 5000) + ",\"e\":" +
                std::to_string(kNow + 1800000) + "}");
  // Expiry is exclusive: the ticket passes one millisecond before exp_ms and is refused at exp_ms
  // itself, 1800000 ms after minting.
  auto c = t.Verify(m.ticket, m.exp_ms - 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->page_id, "page-1");
  EXPECT_EQ(c->user_id, "user-1");
  EXPECT_FALSE(c->coarse);
  EXPECT_FALSE(t.Verify(m.ticket, m.exp_ms));
  // A coarse issue time travels as "c":true.
  auto coarse = t.Mint("page-1", "user-1", kNow, auth::IssuedAt{kNow, false});
  auto cc = t.Verify(coarse.ticket, kNow);
  ASSERT_TRUE(cc);
  EXPECT_TRUE(cc->coarse);
  // Another secret refuses it.
  EXPECT_FALSE(PageTickets("secret-two").Verify(m.ticket, kNow));
}

TEST(PageTickets, TamperedFormsAreRefused) {
  PageTickets t("secret-one");
  std::string good = t.Mint("page-1", "user-1", kNow, auth::IssuedAt{kNow, true}).ticket;
  ASSERT_TRUE(t.Verify(good, kNow));
  // Broken shapes: padding, an extra separator at either end, no tag at all, a tag one character
  // short or long, and empty text.
  std::vector<std::string> bad = {good + "=", good + "~", "~" + good, good.substr(0, good.find('~')),
                                  good.substr(0, good.size() - 1), good + "A", ""};
  // Every position in both halves is changed once. The replacement is itself a base64url letter,
  // so the alphabet check alone cannot explain a refusal.
  for (size_t i = 0; i < good.size(); ++i) {
    if (good[i] == '~') continue;
    std::string x = good;
    x[i] = x[i] == 'A' ? 'B' : 'A';
    bad.push_back(x);
  }
  for (auto& b : bad) EXPECT_FALSE(t.Verify(b, kNow)) << b;
  // A payload signed correctly but not JSON, or without a user, is refused too.
  std::string junk = "not json";
  // Tag signs the raw payload with the real key, so the signature matches and the refusal has to
  // come from reading the claims.
  EXPECT_FALSE(t.Verify(enc::base64url(junk) + "~" + enc::base64url(t.Tag(junk)), kNow));
  // The expiry lies a second ahead, which leaves the empty user as the reason for refusal.
  std::string nouser = "{\"p\":\"page-1\",\"u\":\"\",\"i\":0,\"e\":" + std::to_string(kNow + 1000) + "}";
  EXPECT_FALSE(t.Verify(enc::base64url(nouser) + "~" + enc::base64url(t.Tag(nouser)), kNow));
}

TEST(PageTickets, StrictBase64) {
  EXPECT_EQ(DecodeBase64URLStrict("YQ"), "a");
  EXPECT_EQ(DecodeBase64URLStrict("YWI"), "ab");
  EXPECT_EQ(DecodeBase64URLStrict(""), "");
  // "YQ" carries 12 bits, 8 for "a" and 4 zero bits; "YR" sets the last of those, and "YWJ"
  // likewise sets a spare bit. A lone "Y" holds 6 bits, too few for a byte.
  for (auto s : {"YR", "YWJ", "YQ==", "Y", "Y+", "Y/", "YQ.", "Y Q"}) EXPECT_FALSE(DecodeBase64URLStrict(s)) << s;
}

}  // namespace
