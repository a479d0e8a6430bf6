// Password change, confirmation by mail, forgot and reset, from outside: the server
// binary with a real SMTP peer; tokens are read from the mails the peer received.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "auth/credentials.h"
#include "auth/mail_test_fixture.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::testutil;
using namespace qirova::testutil::mailtest;

namespace {

// All three strings stay empty when a login was refused, so a test checks access before it relies
// on a session.
struct Session {
  std::string id, access, refresh;
};

// The helpers are static because the server, the database and the mail peer are shared by the
// whole suite. Users, mails and log lines of earlier tests are still there, so each test signs up
// a name of its own and counts mails from a starting number.
class PasswordHttp : public MailServerSuite {
 protected:
  // A member with a login session (access and refresh token) and an address.
  static Session member(const std::string& name, const std::string& address) {
    // Signing up already opens a session with its own refresh token. The login at the end adds a
    // second one, and the tests use only that one.
    Account a = sign_up(*srv_, name, next_ip());
    EXPECT_FALSE(a.token.empty());
    // The address is written straight into the row, so it keeps the exact spelling the test gave,
    // upper case included.
    EXPECT_TRUE(db_->exec("UPDATE users SET email = ? WHERE id = ?", address, a.id));
    return login(name, "secret123");
  }
  static Session login(const std::string& name, const std::string& password, int* status = nullptr) {
    auto r = post_json(*srv_, "/api/auth/login", {{"username", name}, {"password", password}});
    // Set before the early return below, so the caller also learns the status of a refused login.
    if (status) *status = r.status;
    if (r.status != 200) return {};
    auto b = json_body(r);
    return Session{std::string(b.at("me").at("id").as_string()), std::string(b.at("access_token").as_string()),
                   std::string(b.at("refresh_token").as_string())};
  }
  static int login_status(const std::string& name, const std::string& password) {
    int st = 0;
    login(name, password, &st);
    return st;
  }
  static HttpResponse change(const Session& s, const std::string& current, const std::string& next) {
    return post_json(*srv_, "/api/users/me/password", {{"current_password", current}, {"new_password", next}},
                     s.access);
  }
  static HttpResponse get(const std::string& path) {
    auto r = srv_->get(path);
    // A transport failure is reported here, and the empty response returned after it makes the
    // caller's own comparisons fail instead of dereferencing nothing.
    EXPECT_TRUE(r);
    return r ? *r : HttpResponse{};
  }
  // The token of the mail that arrives after `before` mails.
  static std::string mailed_token(size_t before, const std::string& path) {
    // Mails are numbered from zero over the whole suite: with before = 3 this waits for four mails
    // and then reads mails[3].
    EXPECT_TRUE(smtp_->wait_mails(before + 1));
    auto mails = smtp_->mails();
    // If the wait ran out, the index would be past the end. The empty token makes the caller's
    // later checks fail instead.
    if (mails.size() <= before) return "";
    std::string body = mails[before].body();
    // Ties the link to the page it must open, so a mail of another kind cannot pass for the
    // expected one.
    EXPECT_NE(body.find(path + "?token="), std::string::npos) << body;
    return link_token(body);
  }
  // Inserts a link row for a token of the test's choosing.
  static void put_link(const std::string& user_id, const std::string& token, const std::string& kind) {
    // The table holds the digest, while requests carry the raw token, so the row gets
    // HashToken(token). The id is the token's first 36 characters: two links have different ids
    // only if their tokens differ there.
    ASSERT_TRUE(db_->exec("INSERT INTO email_verification_tokens (id, user_id, token, kind, expires_at, created_at) "
                          "VALUES (?, ?, ?, ?, '2200-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00')",
                          token.substr(0, 36), user_id, auth::HashToken(token), kind));
  }
  // A missing value becomes -1, which no expected count can equal.
  static int64_t count(const std::string& sql, const std::string& arg) { return db_->scalar_int(sql, arg)->value_or(-1); }
};

// The socket is opened before the change, so the test can watch the server close it. The failed
// attempts come first and must leave the session usable for the successful one.
TEST_F(PasswordHttp, DirectChangeEndsEverySession) {
  Session s = member("pat", "pat@example.test");
  auto ws = open_session(*srv_, s.access);
  ASSERT_TRUE(ws);

  // Both values are bad here: the current password is wrong and "abcdef" has no digit. Getting 400
  // and not 403 shows that the rule for the new password is checked before the current one.
  auto weak = change(s, "wrong-current1", "abcdef");
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(err_msg(weak), "Password must be at least 6 characters with letters and numbers");
  auto wrong = change(s, "wrong-current1", "newpass123");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(err_msg(wrong), "Current password is incorrect");
  auto ok = change(s, "secret123", "newpass123");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json_body(ok), json::parse(R"({"message":"Password changed"})"));

  EXPECT_EQ(wait_close_code(*ws), 4419);
  // The very token that authorised the change is refused right after it.
  auto me = do_req(*srv_, "GET", "/api/me", std::nullopt, s.access);
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(err_msg(me), "Invalid or expired token");
  // The refresh token has to die as well, or the old session could fetch itself a new access
  // token.
  auto refresh = post_json(*srv_, "/api/auth/refresh", {{"refresh_token", s.refresh}});
  EXPECT_EQ(refresh.status, 401);
  EXPECT_EQ(err_code(refresh), "INVALID_REFRESH_TOKEN");
  EXPECT_EQ(login_status("pat", "secret123"), 401);
  Session fresh = login("pat", "newpass123");
  ASSERT_FALSE(fresh.access.empty());
  // A token issued moments after the change, perhaps within the same second, must not be taken for
  // an older one.
  EXPECT_EQ(do_req(*srv_, "GET", "/api/me", std::nullopt, fresh.access).status, 200);
  // Waiting for the line comes first, because the file is read only once below.
  EXPECT_TRUE(srv_->wait_file_contains("qiro.log", "\"msg\":\"[auth] password write ended sessions\""));
  // Two live refresh tokens: the sign-up's and the login's.
  std::string log = read_file(srv_->data_dir() / "qiro.log");
  // The user id is part of the search because the log is shared with the other tests, whose
  // password writes leave similar lines.
  EXPECT_NE(log.find("\"user_id\":\"" + s.id + "\",\"via\":\"direct\",\"live_sessions_ended\":2"), std::string::npos)
      << log.substr(log.find("password write ended"), 300);
}

// With the setting on, a change request only stores a pending hash and mails a link; opening the
// link performs the change. The test then covers a link replaced by a newer one, a used link and
// an expired one.
TEST_F(PasswordHttp, ChangeConfirmedByMail) {
  // The upper-case value has to count as switched on, which the pending answer below proves. The
  // upsert works whether or not the row exists.
  ASSERT_TRUE(db_->exec("INSERT INTO server_settings (key, value, updated_at) VALUES ('password_change_verification', "
                        "'TRUE', '2026-01-01') ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  // Follows each direct write to server_settings in these tests, before the next request that
  // depends on the setting.
  testutil::settings_written();
  Session s = member("quinn", "quinn@example.test");
  // Taken after sign-up and login, so the first confirmation mail has exactly this index and the
  // next ones follow it.
  size_t before = smtp_->mails().size();
  auto first = change(s, "secret123", "first123");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json_body(first),
            json::parse(R"({"pending":true,"message":"Confirmation email sent. Check your inbox to confirm the password change."})"));
  std::string t1 = mailed_token(before, "https://chat.example.test/verify-password-change");
  ASSERT_EQ(t1.size(), 64u);
  EXPECT_EQ(smtp_->mails()[before].rcpt, std::vector<std::string>{"quinn@example.test"});
  // Finding the row by digest shows that the mailed token is stored hashed, and the LIKE pattern
  // shows that the waiting password is already an Argon2id hash.
  EXPECT_EQ(count("SELECT COUNT(*) FROM email_verification_tokens WHERE kind = 'password_change' AND token = ? AND "
                  "pending_password_hash LIKE '$argon2id$%'",
                  auth::HashToken(t1)),
            1);
  EXPECT_EQ(login_status("quinn", "secret123"), 200);  // nothing changed yet

  // The session still works because nothing has changed yet, so the same current password is
  // accepted again. This request makes the first link worthless.
  auto second = change(s, "secret123", "second123");
  ASSERT_EQ(second.status, 200);
  std::string t2 = mailed_token(before + 1, "https://chat.example.test/verify-password-change");
  // The old link is tried before the new one is opened, so its refusal comes from the second
  // request and not from a completed change.
  auto stale = get("/api/auth/verify-password-change?token=" + t1);
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(err_code(stale), "INVALID_TOKEN");
  EXPECT_EQ(err_msg(stale), "Invalid or expired token");
  auto ok = get("/api/auth/verify-password-change?token=" + t2);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json_body(ok), json::parse(R"({"confirmed":true,"message":"Password changed successfully."})"));
  // A confirmed link works once; the second visit is answered like an unknown token.
  EXPECT_EQ(err_code(get("/api/auth/verify-password-change?token=" + t2)), "INVALID_TOKEN");
  // The password of the second request is in force, not "first123" from the replaced link.
  EXPECT_EQ(login_status("quinn", "second123"), 200);
  EXPECT_EQ(login_status("quinn", "secret123"), 401);

  // A link past its hour.
  Session again = login("quinn", "second123");
  ASSERT_EQ(change(again, "second123", "third123").status, 200);
  std::string t3 = mailed_token(before + 2, "https://chat.example.test/verify-password-change");
  // Moving the expiry into the past stands in for waiting out the link's lifetime.
  ASSERT_TRUE(db_->exec("UPDATE email_verification_tokens SET expires_at = '2020-01-01 00:00:00+00:00' WHERE token = ?",
                        auth::HashToken(t3)));
  auto expired = get("/api/auth/verify-password-change?token=" + t3);
  EXPECT_EQ(expired.status, 400);
  // A known but outdated link has its own code, unlike the replaced and used links above.
  EXPECT_EQ(err_code(expired), "TOKEN_EXPIRED");
  // Visiting the expired link also removes its row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM email_verification_tokens WHERE token = ?", auth::HashToken(t3)), 0);
  EXPECT_EQ(err_msg(get("/api/auth/verify-password-change")), "Missing token");
  // The database outlives this test; with the row left in, a direct change in another test would
  // be answered as pending.
  ASSERT_TRUE(db_->exec("DELETE FROM server_settings WHERE key = 'password_change_verification'"));
  testutil::settings_written();
}

// The answer must not reveal whether a name and address belong together, so the proof of who gets
// a mail has to come from the mail peer.
TEST_F(PasswordHttp, ForgotAnswersAlikeAndMailsOnlyTheRightPair) {
  Session s = member("rosa", "Rosa@Example.test");
  // Without a provider (one place of the window used).
  ASSERT_TRUE(db_->exec("UPDATE server_settings SET value = 'none' WHERE key = 'email_provider'"));
  testutil::settings_written();
  // The response is kept and judged only after the provider is switched back, since the rest of
  // the test needs working mail.
  auto off = post_json(*srv_, "/api/auth/forgot-password", {{"username", "rosa"}, {"email", "rosa@example.test"}});
  ASSERT_TRUE(db_->exec("UPDATE server_settings SET value = 'smtp' WHERE key = 'email_provider'"));
  testutil::settings_written();
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(err_code(off), "EMAIL_NOT_CONFIGURED");

  size_t before = smtp_->mails().size();
  std::vector<std::string> bodies;
  // An unknown name, a wrong address, the right pair with stray spaces and other letter case, and
  // the right pair once more. The last two both match, yet only one mail may result.
  for (auto [name, addr] : std::vector<std::pair<std::string, std::string>>{{"nobody", "rosa@example.test"},
                                                                          {"rosa", "other@example.test"},
                                                                          {" rosa ", "  ROSA@example.TEST "},
                                                                          {"rosa", "rosa@example.test"}}) {
    auto r = post_json(*srv_, "/api/auth/forgot-password", {{"username", name}, {"email", addr}});
    EXPECT_EQ(r.status, 200) << name << " " << addr;
    bodies.push_back(r.body);
  }
  // Comparing whole bodies catches any wording that would tell a match from a miss.
  for (auto& b : bodies) EXPECT_EQ(b, bodies[0]);
  EXPECT_EQ(json_body(post_json(*srv_, "/api/auth/forgot-password", {{"username", ""}, {"email", "x"}})).at("error").at("message"),
            "Username and email are required");
  // The request without a provider and the four of the loop have used the window, so this
  // otherwise correct request is turned away.
  auto busy = post_json(*srv_, "/api/auth/forgot-password", {{"username", "rosa"}, {"email", "rosa@example.test"}});
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(err_code(busy), "SERVICE_BUSY");
  auto retry = json_body(busy).at("error").at("details").at("retry_after_seconds");
  ASSERT_TRUE(retry.is_int64()) << busy.body;
  // A wait of zero seconds would invite the client to retry at once.
  EXPECT_GE(retry.as_int64(), 1);

  ASSERT_TRUE(smtp_->wait_mails(before + 1));
  // The wait above proves only that one mail came. The pause gives a wrongly sent second mail time
  // to arrive before the exact count.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto mails = smtp_->mails();
  ASSERT_EQ(mails.size(), before + 1);
  // The mail goes to the address as stored, not as typed in the request.
  EXPECT_EQ(mails[before].rcpt, std::vector<std::string>{"Rosa@Example.test"});
  EXPECT_EQ(mails[before].decoded_header("Subject"), "Qirova \u2014 Reset your password");
  std::string token = link_token(mails[before].body());
  ASSERT_EQ(token.size(), 64u);
  // Two requests matched, but the user has a single reset link.
  EXPECT_EQ(count("SELECT COUNT(*) FROM email_verification_tokens WHERE kind = 'password_reset' AND user_id = ?", s.id), 1);
  auto reset = post_json(*srv_, "/api/auth/reset-password", {{"token", token}, {"new_password", "mailed123"}});
  EXPECT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(login_status("rosa", "mailed123"), 200);
}

// Two requests race with the same link and different passwords, so the password that works
// afterwards tells which of them was carried out.
TEST_F(PasswordHttp, ResetWithOneLinkHasOneWinner) {
  Session s = member("sam", "sam@example.test");
  auto ws = open_session(*srv_, s.access);
  ASSERT_TRUE(ws);
  // Tokens chosen here and inserted directly need no mail round trip. They differ from the first
  // character, which gives the two rows different ids.
  const std::string token(64, 'a'), verify(64, 'b');
  put_link(s.id, token, "password_reset");
  put_link(s.id, verify, "verify");

  // The refused password must not use up the link, because the race below needs the same token.
  auto weak = post_json(*srv_, "/api/auth/reset-password", {{"token", token}, {"new_password", "abcdef"}});
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(err_msg(weak), "Password must be at least 6 characters with letters and numbers");
  // A verification token is not a reset token, and is not used up by trying.
  auto wrong_kind = post_json(*srv_, "/api/auth/reset-password", {{"token", verify}, {"new_password", "abc12345"}});
  EXPECT_EQ(err_code(wrong_kind), "INVALID_TOKEN");
  EXPECT_EQ(err_msg(wrong_kind), "Invalid or expired reset link");
  // A reset token does not verify an address either.
  EXPECT_EQ(err_code(get("/api/auth/verify-email?token=" + token)), "INVALID_TOKEN");

  // Each thread writes only its own response, and both are read after the joins, so no lock is
  // needed.
  HttpResponse a, b;
  std::thread ta([&] { a = post_json(*srv_, "/api/auth/reset-password", {{"token", token}, {"new_password", "alpha123"}}); });
  std::thread tb([&] { b = post_json(*srv_, "/api/auth/reset-password", {{"token", token}, {"new_password", "bravo123"}}); });
  ta.join();
  tb.join();
  // With two booleans, != means exactly one success. It is an ASSERT because the choice of winner
  // and loser below makes no sense otherwise.
  ASSERT_TRUE((a.status == 200) != (b.status == 200)) << a.body << " / " << b.body;
  const HttpResponse& win = a.status == 200 ? a : b;
  const HttpResponse& lose = a.status == 200 ? b : a;
  EXPECT_EQ(json_body(win), json::parse(R"({"message":"Password has been reset successfully. You can now log in."})"));
  EXPECT_EQ(lose.status, 400);
  EXPECT_EQ(err_code(lose), "INVALID_TOKEN");
  EXPECT_EQ(err_msg(lose), "Invalid or expired reset link");
  const std::string winner = a.status == 200 ? "alpha123" : "bravo123";
  const std::string loser = a.status == 200 ? "bravo123" : "alpha123";
  // The losing request must have written nothing, not merely have been answered with an error.
  EXPECT_EQ(login_status("sam", loser), 401);
  EXPECT_EQ(login_status("sam", "secret123"), 401);
  EXPECT_EQ(wait_close_code(*ws), 4419);
  EXPECT_EQ(err_code(post_json(*srv_, "/api/auth/refresh", {{"refresh_token", s.refresh}})), "INVALID_REFRESH_TOKEN");
  // The link stays used after the race; the login that follows shows that this attempt left the
  // winner's password in place.
  EXPECT_EQ(err_code(post_json(*srv_, "/api/auth/reset-password", {{"token", token}, {"new_password", "again123"}})),
            "INVALID_TOKEN");
  EXPECT_EQ(login_status("sam", winner), 200);
  // The verification link survives the password write.
  EXPECT_EQ(count("SELECT COUNT(*) FROM email_verification_tokens WHERE kind = 'verify' AND user_id = ?", s.id), 1);
  EXPECT_TRUE(srv_->wait_file_contains("qiro.log", "\"via\":\"reset\""));
}

// Runs last: no mailed token is stored or logged.
TEST_F(PasswordHttp, NoRawTokenIsStoredOrLogged) {
  // Process output and log file are searched separately, as a token could leak into either one.
  std::string out = srv_->process().out();
  std::string file = read_file(srv_->data_dir() / "qiro.log");
  int seen = 0;
  for (auto& m : smtp_->mails()) {
    std::string t = link_token(m.body());
    // Mails without a link have nothing to look for and do not count as seen.
    if (t.empty()) continue;
    ++seen;
    // The raw token is compared with each column that could hold it by mistake, not only with the
    // token column.
    EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM email_verification_tokens WHERE token = ? OR "
                               "pending_password_hash = ? OR id = ?",
                               t, t, t),
              0);
    EXPECT_EQ(out.find(t), std::string::npos);
    EXPECT_EQ(file.find(t), std::string::npos);
  }
  // Guards against passing on an empty mailbox. The confirmation test alone mails three links, so
  // this test depends on the earlier ones having run in the same process.
  EXPECT_GE(seen, 3);
}

}  // namespace
