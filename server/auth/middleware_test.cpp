// OptionalAuth and CheckAccountSession against a real SQLite file.
#include <gtest/gtest.h>

#include "auth/jwt.h"
#include "auth/middleware.h"
#include "db/migrate.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "testutil/process.h"

using namespace qirova;

namespace {
const std::string kSecret = "middleware-test-secret-5b1e0c9a7d2f4e68";

class OptionalAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::move(*db::Db::open((dir_.path() / "t.db").string()));
    const db::Table* tables[] = {&db::User::table()};
    ASSERT_TRUE(db::migrate_tables(*db_, tables));
    db::User u;
    u.id = "u1";
    u.username = "u1";
    u.password_hash = "x";
    ASSERT_TRUE(db::insert(*db_, u));
  }

  // Runs OptionalAuth then a handler that records who it saw; returns the status.
  int run(std::optional<std::string> authorization, std::string* seen_user) {
    http::Ctx ctx;
    if (authorization) ctx.req.headers.set("Authorization", *authorization);
    // The recorder runs second, so seen_user is written only when OptionalAuth lets the chain go
    // on. An empty user_id is recorded as "anonymous", which leaves the empty string to mean a
    // refused request.
    std::vector<http::HandlerFn> chain = {auth::OptionalAuth(*db_, kSecret), [&](http::Ctx& c) {
                                            *seen_user = c.user_id.empty() ? "anonymous" : c.user_id;
                                            // OptionalAuth stores the user id alone, so a handler
                                            // behind it must find no issue time.
                                            EXPECT_FALSE(c.token_issued_at.has_value());
                                            c.status_only(200);
                                          }};
    // The context gets a pointer to the chain, so the vector has to live until next() returns.
    ctx.set_chain(&chain);
    ctx.next();
    return ctx.res.status;
  }

  // Declared before db_, so it is destroyed after it and the database object goes first.
  testutil::TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(OptionalAuthTest, AnswersByTokenAndAccountState) {
  std::string good = *auth::GenerateAccessToken("u1", kSecret, 60);
  std::string ghost = *auth::GenerateAccessToken("nobody", kSecret, 60);
  struct Case { std::optional<std::string> h; int status; std::string seen; };
  // No header, another scheme and a well-signed token without an account all pass as anonymous. A
  // Bearer header whose token is missing or malformed is refused.
  std::vector<Case> cases = {
      {std::nullopt, 200, "anonymous"},
      {"Basic dTE6cHc=", 200, "anonymous"},
      {"Bearer", 401, ""},
      {"Bearer garbage", 401, ""},
      {"Bearer " + ghost, 200, "anonymous"},  // removed account
      {"Bearer " + good, 200, "u1"},
  };
  for (auto& c : cases) {
    std::string seen;
    EXPECT_EQ(run(c.h, &seen), c.status) << c.h.value_or("(none)");
    EXPECT_EQ(seen, c.seen) << c.h.value_or("(none)");
  }

  // A password change after the token, then a ban: both served anonymously.
  ASSERT_TRUE(db_->exec("UPDATE users SET credentials_changed_at = ? WHERE id = 'u1'",
                        db::time_text(time::now() + std::chrono::seconds(2))));
  std::string seen;
  EXPECT_EQ(run("Bearer " + good, &seen), 200);
  EXPECT_EQ(seen, "anonymous");
  // Clearing credentials_changed_at leaves the ban as the one reason for an anonymous result.
  ASSERT_TRUE(db_->exec("UPDATE users SET credentials_changed_at = NULL, banned_at = ? WHERE id = 'u1'",
                        db::time_text(time::now())));
  EXPECT_EQ(run("Bearer " + good, &seen), 200);
  EXPECT_EQ(seen, "anonymous");
}

TEST_F(OptionalAuthTest, CheckAccountSessionErrors) {
  // This one issue time is reused below, so a change stamped a second ahead of the clock is later
  // than it.
  auth::IssuedAt now{time::unix_millis(time::now()), true};
  EXPECT_TRUE(auth::CheckAccountSession(*db_, "u1", now));
  EXPECT_EQ(auth::CheckAccountSession(*db_, "nobody", now).error().code, auth::kErrTokenAccountGone);
  ASSERT_TRUE(db_->exec("UPDATE users SET credentials_changed_at = ? WHERE id = 'u1'",
                        db::time_text(time::now() + std::chrono::seconds(1))));
  EXPECT_EQ(auth::CheckAccountSession(*db_, "u1", now).error().code, auth::kErrTokenPredatesCredentials);
  // credentials_changed_at is still set here, so both reasons apply and the next check shows that
  // the ban is reported first.
  ASSERT_TRUE(db_->exec("UPDATE users SET banned_at = ? WHERE id = 'u1'", db::time_text(time::now())));
  EXPECT_EQ(auth::CheckAccountSession(*db_, "u1", now).error().code, auth::kErrTokenAccountBanned);

  auto v = auth::verifyToken("a.b.c", kSecret);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, auth::kErrInvalidToken);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // cause open.
  EXPECT_EQ(v.error().message.rfind("invalid or expired token: ", 0), 0u);
}

}  // namespace
