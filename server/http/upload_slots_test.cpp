// The upload budget: a process-wide total, a share per user and per client address; a slot
// goes back when its holder goes, and the middleware refuses with 503 and Retry-After.
#include <gtest/gtest.h>

#include <vector>

#include "http/upload_slots.h"

using namespace qirova;

namespace {

struct Take {
  const char* user;
  const char* address;
  bool granted;
};

// Limits small enough to reach each one in a few steps.
constexpr http::UploadLimits kSmall{.total = 5, .per_user = 2, .per_address = 3, .retry_after = std::chrono::seconds(7)};

}  // namespace

TEST(UploadBudget, EachLimitRefusesOnItsOwn) {
  http::UploadBudget b(kSmall);
  const std::vector<Take> steps = {
      {"u1", "10.0.0.1", true},
      {"u1", "10.0.0.2", true},
      {"u1", "10.0.0.3", false},  // the user's share, whatever the address
      {"u2", "10.0.0.1", true},
      {"u3", "10.0.0.1", true},   // the address's three
      {"", "10.0.0.1", false},    // no user: still the address's share
      {"u4", "10.0.0.1", false},
      {"", "10.0.0.4", true},     // five in all
      {"u5", "10.0.0.6", false},  // the total
  };
  std::vector<http::UploadBudget::Slot> held;
  for (size_t i = 0; i < steps.size(); ++i) {
    auto s = b.take(steps[i].user, steps[i].address);
    EXPECT_EQ(bool(s), steps[i].granted) << "step " << i;
    if (s) held.push_back(std::move(s));
  }
  EXPECT_EQ(b.in_use(), 5u);
  // Slots go back with their holders: u1's first place frees the user, the address and the total.
  held.erase(held.begin());
  EXPECT_EQ(b.in_use(), 4u);
  auto again = b.take("u1", "10.0.0.1");
  EXPECT_TRUE(again);
  held.clear();
  again = {};
  EXPECT_EQ(b.in_use(), 0u);
  auto first = b.take("u1", "10.0.0.1"), second = b.take("u1", "10.0.0.1");
  EXPECT_TRUE(first && second) << "a released share is whole again";
  EXPECT_FALSE(b.take("u1", "10.0.0.9"));
}

TEST(UploadBudget, MiddlewareAnswers503WithRetryAfterAndHoldsTheSlotForTheChain) {
  http::UploadBudget b(http::UploadLimits{.total = 1, .per_user = 1, .per_address = 1, .retry_after = std::chrono::seconds(7)});
  auto mw = http::UploadSlot(b);
  size_t seen_in_use = 0;
  bool ran = false;
  std::vector<http::HandlerFn> chain = {mw, [&](http::Ctx& c) {
                                          ran = true;
                                          seen_in_use = b.in_use();
                                          // A second upload while this one runs is refused.
                                          http::Ctx inner;
                                          inner.user_id = "u1";
                                          inner.client_ip = "10.0.0.1";
                                          std::vector<http::HandlerFn> one = {mw, [](http::Ctx&) { FAIL(); }};
                                          inner.set_chain(&one);
                                          inner.next();
                                          EXPECT_EQ(inner.res.status, 503);
                                          EXPECT_EQ(inner.res.headers.get("Retry-After").value_or(""), "7");
                                          EXPECT_NE(inner.res.body.find("SERVICE_BUSY"), std::string::npos);
                                          c.status_only(200);
                                        }};
  http::Ctx ctx;
  ctx.user_id = "u1";
  ctx.client_ip = "10.0.0.1";
  ctx.set_chain(&chain);
  ctx.next();
  EXPECT_TRUE(ran);
  EXPECT_EQ(seen_in_use, 1u);
  EXPECT_EQ(ctx.res.status, 200);
  EXPECT_EQ(b.in_use(), 0u) << "given back when the chain ends";
}
