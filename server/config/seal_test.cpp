#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/encoding.h"
#include "config/seal.h"
#include "testutil/process.h"

using namespace qirova;

TEST(SecretBox, SealsUnderAKeyMadeAtFirstNeed) {
  testutil::TempDir dir;
  const std::string key = (dir / "secret.key").string();
  config::SecretBox box(key);
  // Opening needs the key and never makes one.
  EXPECT_FALSE(box.open("email_pass", "sealed:v1:AAAA"));
  EXPECT_FALSE(std::filesystem::exists(key));
  auto s = box.seal("email_pass", "hunter2");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->starts_with("sealed:v1:"));
  EXPECT_EQ(s->find("hunter2"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*box.open("email_pass", *s), "hunter2");
  EXPECT_NE(*box.seal("email_pass", "hunter2"), *s);  // fresh nonce each time

  // Another box over the same file opens it; another name, a changed byte or another key does not.
  config::SecretBox again(key);
  EXPECT_EQ(*again.open("email_pass", *s), "hunter2");
  EXPECT_FALSE(again.open("ai_api_key", *s));
  auto raw = *enc::unbase64(std::string_view(*s).substr(10));
  raw[14] ^= 1;
  EXPECT_FALSE(again.open("email_pass", "sealed:v1:" + enc::base64(raw)));
  EXPECT_FALSE(again.open("email_pass", "hunter2"));
  testutil::TempDir other;
  config::SecretBox foreign((other / "secret.key").string());
  ASSERT_TRUE(foreign.seal("x", "y"));
  EXPECT_FALSE(foreign.open("email_pass", *s));
  EXPECT_EQ(*box.open("email_pass", *box.seal("email_pass", "")), "");
}
