// Mail floods from outside: signed-in members looping the routes that mail a link,
// against the real binary and an SMTP peer that counts what arrives.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "auth/mail_test_fixture.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::testutil;
namespace json = boost::json;

namespace {

using namespace qirova::testutil::mailtest;

class MailFloodHttp : public MailServerSuite {
 protected:
  // Matches mails whose recipient list is exactly this one address, so mail to other accounts on
  // the shared peer doesn't count.
  static size_t mails_to(const std::string& addr) {
    size_t n = 0;
    for (auto& m : smtp_->mails())
      if (m.rcpt == std::vector<std::string>{addr}) ++n;
    return n;
  }
  // The wait must lie between 1 s and the window. The window also tells which limit answered: 600
  // s for one address, 3600 s for one user.
  static void expect_limited(const HttpResponse& r, int64_t window) {
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(err_code(r), "RATE_LIMITED");
    auto v = json_body(r);
    // if_contains gives null for a missing member, so the assertion below can print the body.
    auto* secs = v.is_object() ? v.at("error").at("details").as_object().if_contains("retry_after_seconds") : nullptr;
    ASSERT_TRUE(secs && secs->is_int64()) << r.body;
    EXPECT_GT(secs->as_int64(), 0);
    EXPECT_LE(secs->as_int64(), window);
  }
};

TEST_F(MailFloodHttp, ResendLoopForOneAddressSendsThree) {
  Account u = sign_up(*srv_, "looper", next_ip());
  ASSERT_FALSE(u.token.empty());
  const std::string target = "stranger@example.test";
  // The address is set by SQL because the route for changing it sends a mail itself, which would
  // use up part of the limit.
  ASSERT_TRUE(db_->exec("UPDATE users SET email = ?, verified = 0 WHERE id = ?", target, u.id));
  // Sized before the threads start, so each writes its own slot and needs no lock.
  std::vector<HttpResponse> answers(20);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < answers.size(); ++i)
    ts.emplace_back([&, i] { answers[i] = post_json(*srv_, "/api/users/me/resend-verification", {}, u.token); });
  for (auto& t : ts) t.join();
  int sent = 0;
  for (auto& r : answers) {
    if (r.status == 200) {
      ++sent;
      continue;
    }
    expect_limited(r, 600);
  }
  // Of 20 simultaneous requests 3 pass and 17 are refused. A limit that checked first and counted
  // later could let more through here.
  EXPECT_EQ(sent, 3);
  // The three that were taken arrive; nothing more follows them.
  EXPECT_TRUE(testutil::eventually([&] { return mails_to(target) >= 3; }));
  // Waiting for three mails can't show that a fourth is missing, so late ones get half a second to
  // arrive before the exact count.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(mails_to(target), 3u);
}

TEST_F(MailFloodHttp, AddressChangesAndPasswordMailsShareTheUserLimit) {
  Account u = sign_up(*srv_, "hopper", next_ip());
  ASSERT_FALSE(u.token.empty());
  // Ten mails an hour per user, over different addresses.
  for (int i = 0; i < 10; ++i) {
    // A new address every time keeps each one far below its own limit of three, leaving the user
    // limit as the one that can trip.
    auto r = do_req(*srv_, "PATCH", "/api/users/me",
                    json::serialize(json::object{{"email", "hop" + std::to_string(i) + "@example.test"}}), u.token);
    EXPECT_EQ(r.status, 200) << i << ": " << r.body;
  }
  // The eleventh change, again to an unused address, is the first to go over ten.
  auto over = do_req(*srv_, "PATCH", "/api/users/me", json::serialize(json::object{{"email", "hop10@example.test"}}),
                     u.token);
  expect_limited(over, 3600);
  // The refused change left the address as it was.
  EXPECT_EQ(*db_->scalar_text("SELECT email FROM users WHERE id = ?", u.id), std::optional<std::string>("hop9@example.test"));

  // The e-mail confirmed password change counts per address too.
  set_setting("password_change_verification", "TRUE");
  // A fresh account, since the first has spent its hourly allowance.
  Account v = sign_up(*srv_, "changer", next_ip());
  ASSERT_TRUE(db_->exec("UPDATE users SET email = 'changer@example.test' WHERE id = ?", v.id));
  for (int i = 0; i < 3; ++i) {
    // The same current password works every time because the change waits for the mailed
    // confirmation.
    auto r = post_json(*srv_, "/api/users/me/password", {{"current_password", "secret123"}, {"new_password", "next1234"}},
                       v.token);
    EXPECT_EQ(r.status, 200) << i << ": " << r.body;
  }
  // The fourth mail to one address is refused with a wait of at most 600 s, well before the user
  // limit of ten.
  expect_limited(post_json(*srv_, "/api/users/me/password",
                           {{"current_password", "secret123"}, {"new_password", "next1234"}}, v.token),
                 600);
  // The switch is removed again because the suite's tests share one server and database.
  ASSERT_TRUE(db_->exec("DELETE FROM server_settings WHERE key = 'password_change_verification'"));
  testutil::settings_written();
}

}  // namespace
