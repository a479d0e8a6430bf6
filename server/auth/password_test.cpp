/*
 * Checks password hashing and the password rule without a server. Hashes made by HashPassword go
 * back through CheckPassword, followed by stored strings with other parameters and by broken ones.
 * Throughout, a wrong password is a successful check with the value false, while an unusable hash
 * is an error.
 */
#include <gtest/gtest.h>

#include <argon2.h>

#include "auth/password.h"
#include "common/encoding.h"

using namespace qirova;
using namespace qirova::auth;

TEST(Password, HashFormAndRoundTrip) {
  auto a = HashPassword("abc123");
  auto b = HashPassword("abc123");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->rfind("$argon2id$v=19$m=65536,t=1,p=4$", 0), 0u) << *a;
  // The prefix has 31 characters, the 16-byte salt 22 in unpadded base64, then a '$' and 43 for
  // the 32-byte key: 31 + 22 + 1 + 43 = 97.
  EXPECT_EQ(a->size(), 97u);
  // Each hash draws its own salt, so equal passwords do not give equal strings.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(*CheckPassword("abc123", *a));
  EXPECT_TRUE(*CheckPassword("abc123", *b));
  auto wrong = CheckPassword("abc124", *a);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
}

TEST(Password, OtherParametersAndKeyLengthsVerify) {
  // A stored hash with other cost settings and a 16-byte key keeps verifying.
  std::string salt = "0123456789abcdef";
  std::string key(16, '\0');
  ASSERT_EQ(argon2id_hash_raw(2, 64, 1, "pw1234", 6, salt.data(), salt.size(), key.data(), key.size()), ARGON2_OK);
  // The stored form has no base64 padding: 16 bytes encode to 24 characters, of which the last two
  // are '=' and are cut.
  auto nopad = [](std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
  };
  std::string stored = "$argon2id$v=19$m=64,t=2,p=1$" + nopad(enc::base64(salt)) + "$" + nopad(enc::base64(key));
  auto ok = CheckPassword("pw1234", stored);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(*ok);
  EXPECT_FALSE(*CheckPassword("pw1235", stored));
}

TEST(Password, MalformedOrHostileHashesReportErrors) {
  auto good = *HashPassword("abc123");
  auto fields = str::split(good, '$');
  std::string salt = std::string(fields[4]), key = std::string(fields[5]);
  // Cost values are covered from both ends: zero is invalid, and m=4194304 KiB would demand 4 GiB
  // for a single check.
  std::vector<std::pair<const char*, std::string>> cases = {
      {"bcrypt", "$2a$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy"},
      {"seven fields", good + "$x"},
      {"bad salt alphabet", "$argon2id$v=19$m=65536,t=1,p=4$" + salt.substr(0, 21) + "*$" + key},
      {"no version", "$argon2id$x=19$m=65536,t=1,p=4$" + salt + "$" + key},
      {"no params", "$argon2id$v=19$t=1$" + salt + "$" + key},
      {"zero passes", "$argon2id$v=19$m=65536,t=0,p=4$" + salt + "$" + key},
      {"zero lanes", "$argon2id$v=19$m=65536,t=1,p=0$" + salt + "$" + key},
      {"gigabytes", "$argon2id$v=19$m=4194304,t=1,p=4$" + salt + "$" + key},
      {"many passes", "$argon2id$v=19$m=65536,t=100000,p=4$" + salt + "$" + key},
      {"empty key", "$argon2id$v=19$m=65536,t=1,p=4$" + salt + "$"},
      {"empty", ""},
  };
  // This tests the outer result, so a check that merely answered false would fail here.
  for (auto& [name, h] : cases) EXPECT_FALSE(CheckPassword("abc123", h)) << name;
}

TEST(PasswordRule, Table) {
  struct Case { const char* pw; bool ok; };
  // Length counts code points, not bytes: three Han characters and a digit take ten bytes but are
  // only four, hence too short. A broken byte counts as one.
  std::vector<Case> cases = {
      {"abc123", true},
      {"abcdef", false},
      {"123456", false},
      {"ab1", false},
      {"\xe4\xb8\xad\xe6\x96\x87\xe5\xaf\x86\xe7\xa2\xbc\xe5\xad\x97" "1", true},   // five Han + digit
      {"\xe4\xb8\xad\xe6\x96\x87\xe5\xaf\x86" "1", false},                           // three Han + digit
      {"\xd0\xb0\xd0\xb1\xd0\xb2\xd0\xb3\xd0\xb4\xd0\xb5\xd9\xa3", true},            // Cyrillic + Arabic-Indic 3
      {"\xc2\xb2\xc2\xb3\xc2\xb9" "abc", false},                                     // superscripts are not Nd
      {"abcde\xff", false},                                                         // broken byte, no digit
      {"abcd5\xff", true},                                                          // six code points
  };
  for (auto& c : cases) EXPECT_EQ(isValidPassword(c.pw), c.ok) << c.pw;
}

// A check against the dummy must cost as much as one against a newly made hash, so both share
// parameters and length.
TEST(Password, DummyHashHasCurrentParameters) {
  const std::string& h = DummyPasswordHash();
  EXPECT_EQ(h.rfind("$argon2id$v=19$m=65536,t=1,p=4$", 0), 0u);
  EXPECT_EQ(h.size(), 97u);
  auto r = CheckPassword("abc123", h);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}
