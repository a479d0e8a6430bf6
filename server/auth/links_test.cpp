// One-time links, the password write and the forgot-password window against a real
// SQLite file.
#include <gtest/gtest.h>

#include "auth/auth_handler.h"
#include "auth/credentials.h"
#include "auth/links.h"
#include "auth/password_handler.h"
#include "db/migrate.h"
#include "db/record.h"
#include "testutil/process.h"

using namespace qirova;
using namespace std::chrono_literals;

namespace {

// Opens a fresh database file for each test with the three tables these functions touch and one
// user, u1, whose hash is the plain text "old", so tests can pass it as the expected hash.
class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::move(*db::Db::open((dir_.path() / "t.db").string()));
    const db::Table* tables[] = {&db::User::table(), &db::RefreshToken::table(), &db::EmailVerificationToken::table()};
    ASSERT_TRUE(db::migrate_tables(*db_, tables));
    db::User u;
    u.id = "u1";
    u.username = "u1";
    u.password_hash = "old";
    ASSERT_TRUE(db::insert(*db_, u));
  }
  // Adds a refresh token for u1, expiring an hour ahead or an hour ago. The id doubles as the
  // token hash to keep rows distinct.
  void refresh(const std::string& id, bool revoked, bool expired) {
    db::RefreshToken r;
    r.id = id;
    r.user_id = "u1";
    r.token_hash = id;
    r.family_id = "f";
    r.expires_at = time::now() + (expired ? -1h : 1h);
    if (revoked) r.revoked_at = time::now();
    ASSERT_TRUE(db::insert(*db_, r));
  }
  // A missing value becomes -1, which no COUNT yields, so it can't pass for an empty table.
  int64_t count(const char* sql) { return db_->scalar_int(sql)->value_or(-1); }

  testutil::TempDir dir_;
  // Declared after dir_, so it is destroyed first and the database closes before its directory
  // object goes.
  std::unique_ptr<db::Db> db_;
};

TEST_F(LinksTest, PasswordWriteCountsLiveSessionsAndDropsPasswordLinksOnly) {
  refresh("live", false, false);
  refresh("revoked", true, false);
  refresh("expired", false, true);
  ASSERT_TRUE(auth::make_link(*db_, "u1", auth::kLinkVerify));
  ASSERT_TRUE(auth::make_link(*db_, "u1", auth::kLinkPasswordReset));
  ASSERT_TRUE(auth::make_link(*db_, "u1", auth::kLinkPasswordChange, "pending"));
  // Taken before the write so that the stored stamp can be compared with it further down.
  auto before = time::now();
  int64_t ended = -1;
  ASSERT_TRUE(db_->transaction([&](db::Tx& tx) -> Status {
    auto n = auth::setPasswordHash(tx, "u1", "new", std::string_view("old"));
    if (!n) return fail(n.error());
    ended = *n;
    return {};
  }));
  // Of the three refresh tokens only "live" is neither revoked nor expired, yet the next check
  // expects all three rows gone.
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM refresh_tokens"), 0);
  // Three links were made; the reset and change links go with the password write and the verify
  // link stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM email_verification_tokens"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM email_verification_tokens WHERE kind = 'verify'"), 1);
  auto u = *db::find<db::User>(*db_, std::string("u1"));
  EXPECT_EQ(u->password_hash, "new");
  ASSERT_TRUE(u->credentials_changed_at);
  // Strictly greater holds because the stamp is the next whole millisecond after the clock
  // reading, not the reading itself.
  EXPECT_GT(*u->credentials_changed_at, before);

  // The hash moved on: a write that expects the old one is refused and changes nothing.
  auto st = db_->transaction([&](db::Tx& tx) -> Status {
    auto n = auth::setPasswordHash(tx, "u1", "other", std::string_view("old"));
    return n ? Status{} : fail(n.error());
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, auth::kErrPasswordChangedSinceCheck);
  // With no expected hash, zero updated rows can only mean a missing user, hence the other error
  // code.
  auto gone = db_->transaction([&](db::Tx& tx) -> Status {
    auto n = auth::setPasswordHash(tx, "nobody", "x", std::nullopt);
    return n ? Status{} : fail(n.error());
  });
  EXPECT_EQ(gone.error().code, auth::kErrTokenNoLongerExists);
}

TEST_F(LinksTest, LinkChecksOrphansExpiryAndOneClaim) {
  auto token = auth::make_link(*db_, "u1", auth::kLinkPasswordReset);
  ASSERT_TRUE(token);
  // The right token with the wrong kind finds nothing, and the row survives for the checks below.
  EXPECT_EQ(auth::check_link(*db_, nullptr, *token, auth::kLinkVerify).state, auth::LinkState::Invalid);
  // Passing the stored digest fails because check_link hashes its input again.
  EXPECT_EQ(auth::check_link(*db_, nullptr, auth::HashToken(*token), auth::kLinkPasswordReset).state,
            auth::LinkState::Invalid);
  auto c = auth::check_link(*db_, nullptr, *token, auth::kLinkPasswordReset);
  ASSERT_EQ(c.state, auth::LinkState::Ok);
  // check_link leaves a valid link in place; it is claimToken that uses it up.
  ASSERT_TRUE(db_->transaction([&](db::Tx& tx) { return auth::claimToken(tx, c.link); }));
  // c.link is still a full copy of the row, but the row is gone, so the delete counts 0.
  auto second = db_->transaction([&](db::Tx& tx) { return auth::claimToken(tx, c.link); });
  EXPECT_EQ(second.error().code, auth::kErrTokenNoLongerExists);

  auto old = auth::make_link(*db_, "u1", auth::kLinkVerify);
  // No WHERE is needed: the reset link was claimed above, so the verify link is the sole row.
  ASSERT_TRUE(db_->exec("UPDATE email_verification_tokens SET expires_at = ?", db::time_text(time::now() - 1s)));
  EXPECT_EQ(auth::check_link(*db_, nullptr, *old, auth::kLinkVerify).state, auth::LinkState::Expired);
  EXPECT_EQ(count("SELECT COUNT(*) FROM email_verification_tokens"), 0);

  auto orphan = auth::make_link(*db_, "u1", auth::kLinkVerify);
  // Removing the user after the link was made produces the orphan; the check must report Invalid
  // and delete the row as well.
  ASSERT_TRUE(db_->exec("DELETE FROM users"));
  EXPECT_EQ(auth::check_link(*db_, nullptr, *orphan, auth::kLinkVerify).state, auth::LinkState::Invalid);
  EXPECT_EQ(count("SELECT COUNT(*) FROM email_verification_tokens"), 0);
}

TEST(ForgotWindow, FiveAcceptedPerWindowAndRefusalsAreNotRecorded) {
  auto t0 = std::chrono::steady_clock::now();
  // Times are passed in, so the test needs no sleeping. The five accepted requests lie at 0, 1, 2,
  // 3 and 4 s.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(auth::allowForgotPasswordRequest(t0 + i * 1s).first) << i;
  auto [ok, retry] = auth::allowForgotPasswordRequest(t0 + 10s);
  EXPECT_FALSE(ok);
  // The oldest request, at 0 s, leaves the window at 60 s, so at 10 s the wait is 50 s.
  EXPECT_EQ(retry, 50);
  // Half a second remains and is rounded up to 1, so a caller is not told to retry after 0 s.
  EXPECT_EQ(auth::allowForgotPasswordRequest(t0 + 59s + 500ms).second, 1);
  // Had the refusals at 10 s and 59.5 s been recorded, six entries would remain and this would be
  // refused. With 1, 2, 3, 4 and 60 s the window is full again, so the next one is refused.
  EXPECT_TRUE(auth::allowForgotPasswordRequest(t0 + 60s).first);  // the oldest left the window
  EXPECT_FALSE(auth::allowForgotPasswordRequest(t0 + 60s + 1ms).first);
}

TEST(StampNextMillisecond, LiesAfterNowWithinAMillisecond) {
  // A round where this thread lost its CPU between `before` and the call's own clock
  // reading may see more than a millisecond; a stamp further ahead than the next
  // millisecond would show in every round.
  int within = 0;
  for (int i = 0; i < 20; ++i) {
    auto before = time::now();
    auto stamp = auth::stampNextMillisecond();
    EXPECT_GT(stamp, before);
    if (stamp - before <= 1ms) ++within;
    // The stamp carries whole milliseconds, with no finer remainder.
    EXPECT_EQ(stamp.time_since_epoch() % 1ms, 0ns);
    // The call waits for the wall clock to reach the stamp, so on return it no longer lies in the
    // future.
    EXPECT_GE(time::now(), stamp);
  }
  EXPECT_GT(within, 0);
}

}  // namespace
