#include "auth/mail_limits.h"

#include <gtest/gtest.h>

using namespace qirova::auth;
using namespace std::chrono_literals;

TEST(MailFlood, AddressAndUserWindows) {
  MailFlood f(MailLimits{.per_address = 3, .address_window = 600s, .per_user = 10, .user_window = 3600s});
  auto t0 = MailFlood::Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.take("u1", "a@x.test", t0 + std::chrono::seconds(i))) << i;
  // The fourth mail to the address waits until the first leaves its window; case
  // and blanks name the same address.
  auto wait = f.take("u2", " A@X.test ", t0 + 100s);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 500);
  EXPECT_FALSE(f.take("u2", "a@x.test", t0 + 600s));
  // One user, many addresses: ten an hour.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(f.take("u1", "b" + std::to_string(i) + "@x.test", t0 + 10s)) << i;
  auto user_wait = f.take("u1", "c@x.test", t0 + 20s);
  ASSERT_TRUE(user_wait);
  EXPECT_EQ(*user_wait, 3600 - 20);
  // A refusal takes nothing: another user may still mail that address.
  EXPECT_FALSE(f.take("u3", "c@x.test", t0 + 21s));
  EXPECT_FALSE(f.take("u1", "d@x.test", t0 + 3601s));
}

TEST(MailFlood, QuietEntriesAreDropped) {
  MailFlood f(MailLimits{.per_address = 1, .address_window = 10s, .per_user = 1, .user_window = 10s});
  auto t0 = MailFlood::Clock::now();
  for (int i = 0; i < 1000; ++i)
    EXPECT_FALSE(f.take("u" + std::to_string(i), "a" + std::to_string(i) + "@x.test", t0 + std::chrono::seconds(i * 11)));
  EXPECT_FALSE(f.take("u0", "a0@x.test", t0 + 20000s));
}
