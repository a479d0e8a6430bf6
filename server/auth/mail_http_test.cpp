// Mail from outside: the server binary with a real SMTP peer (aiosmtpd on 127.0.0.1,
// STARTTLS under a test CA handed over as SMTP_CA_FILE, AUTH PLAIN).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "auth/credentials.h"
#include "auth/mail_test_fixture.h"
#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/fake_smtp.h"
#include "testutil/test_server.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::testutil;
namespace json = boost::json;

namespace {

using namespace qirova::testutil::mailtest;

// Gives these tests a suite name of their own over the shared fixture. They run against one server
// in the order written, and several build on what earlier ones left, so settings changed on the
// way are put back.
class MailHttp : public MailServerSuite {};

TEST_F(MailHttp, ImportedSettingsAreSealedAndATestMailGoesOut) {
  EXPECT_TRUE(srv_->wait_file_contains("qiro.log", "[email] migrated .env email config to database"));
  auto pass = db_->scalar_text("SELECT value FROM server_settings WHERE key = 'email_pass'");
  ASSERT_TRUE(pass && *pass);
  // The stored form must carry the seal prefix, and the line below it checks that the plaintext is
  // nowhere inside.
  EXPECT_TRUE((*pass)->starts_with("sealed:v1:")) << **pass;
  EXPECT_EQ((*pass)->find(kSmtpPass), std::string::npos);
  EXPECT_EQ(*db_->scalar_text("SELECT value FROM server_settings WHERE key = 'email_smtp_host'"), "127.0.0.1");
  struct stat st{};
  ASSERT_EQ(::stat((srv_->data_dir() / "secret.key").c_str(), &st), 0);
  // The mask keeps the permission bits: the key file must be readable and writable by its owner
  // and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto status = srv_->get("/api/email-status");
  ASSERT_TRUE(status);
  EXPECT_EQ(json_body(*status), json::parse(R"({"email_configured":true})"));

  auto m = test_mail();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->login, "relay-user");
  // The peer received the original password, so the server opened the sealed value correctly.
  EXPECT_EQ(m->password, kSmtpPass);
  // Credentials went over STARTTLS rather than in the clear.
  EXPECT_TRUE(m->tls);
  EXPECT_EQ(m->mail_from, "noreply@example.test");
  EXPECT_EQ(m->rcpt, std::vector<std::string>{"ops@example.test"});
  EXPECT_EQ(m->header("From"), "Qirova <noreply@example.test>");
  EXPECT_EQ(m->header("Subject"), "Test Email from Qirova");
  EXPECT_FALSE(m->header("Date").empty());
  EXPECT_FALSE(m->header("Message-ID").empty());
  EXPECT_EQ(m->header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_NE(m->body().find("SMTP connection successful"), std::string::npos);
  // Exactly one row holds because this test runs before the others that send a test mail to the
  // same address.
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM audit_logs WHERE action = 'send_test_email' AND target_id = "
                             "'ops@example.test' AND details = 'Test email sent'"),
            1);
}

TEST_F(MailHttp, SettingsRoutesMaskAndKeepThePassword) {
  auto got = do_req(*srv_, "GET", "/api/admin/email-settings", std::nullopt, owner_->token);
  ASSERT_EQ(got.status, 200) << got.body;
  // The read route shows a fixed mask instead of the password, while the user name stays visible.
  EXPECT_EQ(json_body(got).at("settings").at("email_pass"), "********");
  EXPECT_EQ(json_body(got).at("settings").at("email_user"), "relay-user");

  // An ordinary member is refused by permission, not merely shown less.
  auto denied = do_req(*srv_, "GET", "/api/admin/email-settings", std::nullopt, member_->token);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(err_msg(denied), "Missing permission: manage_security");

  // A check that took every value containing asterisks for the mask would wrongly keep the old
  // password here.
  const std::string pass = "new****secret";  // holds four asterisks yet is a real password
  auto put = do_req(*srv_, "PUT", "/api/admin/email-settings", json::serialize(settings_body(pass)), owner_->token);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json_body(put).at("message"), "Email settings updated");
  // The provider is stored in lower case, while the audit entry below reads "SMTP".
  EXPECT_EQ(*db_->scalar_text("SELECT value FROM server_settings WHERE key = 'email_provider'"), "smtp");
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM audit_logs WHERE action = 'update_email_settings' AND details = "
                             "'provider: SMTP' AND target_id = 'email'"),
            1);
  auto stored = db_->scalar_text("SELECT value FROM server_settings WHERE key = 'email_pass'");
  // No part of the plaintext may show in the stored value; "secret" is the tail of the new
  // password.
  EXPECT_EQ((*stored)->find("secret"), std::string::npos);
  // Since the read route masks the password, the login seen by the SMTP peer is the way to learn
  // which one the server uses.
  auto m = test_mail();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->password, pass);

  // The masked value, an empty one and an absent one all keep it.
  for (std::string keep : {"********", "", "***"}) {
    // Each round saves the settings anew and then sends a mail, whose login must still be the
    // password set above.
    auto again = do_req(*srv_, "PUT", "/api/admin/email-settings", json::serialize(settings_body(keep)), owner_->token);
    ASSERT_EQ(again.status, 200) << again.body;
    auto m2 = test_mail();
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->password, pass) << "after PUT with pass " << keep;
    EXPECT_TRUE(m2->tls);
  }
  // Valid JSON that is not an object is refused as well.
  auto bad = do_req(*srv_, "PUT", "/api/admin/email-settings", "[1]", owner_->token);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(err_msg(bad), "Invalid request body");
  auto no_to = post_json(*srv_, "/api/admin/email-test", {{"to", ""}}, owner_->token);
  EXPECT_EQ(no_to.status, 400);
  EXPECT_EQ(err_msg(no_to), "Recipient email (to) is required");
  // Restore the imported password for the other tests.
  auto restore = do_req(*srv_, "PUT", "/api/admin/email-settings",
                        json::serialize(settings_body(std::string(kSmtpPass), "smtp")), owner_->token);
  ASSERT_EQ(restore.status, 200);
}

TEST_F(MailHttp, HeadersCannotBeInjectedAndNonAsciiIsEncoded) {
  // The CR LF followed by a Bcc line would become a header of its own if the name were copied into
  // the subject unchanged.
  set_setting("server_name", "Caf\xC3\xA9\r\nBcc: victim@evil.test");
  auto body = settings_body(std::string(kSmtpPass));
  // The comma and the quotes have a meaning in address headers, so the display name needs quoting
  // or encoding to stay one name.
  body["from_name"] = "Zo\xC3\xAB, \"Ops\"";
  ASSERT_EQ(do_req(*srv_, "PUT", "/api/admin/email-settings", json::serialize(body), owner_->token).status, 200);
  auto m = test_mail("target@example.test");
  // Names are put back before the first check on the mail, so a failed assertion can't leave them
  // behind for later tests.
  set_setting("server_name", "");
  body["from_name"] = "";
  ASSERT_EQ(do_req(*srv_, "PUT", "/api/admin/email-settings", json::serialize(body), owner_->token).status, 200);
  ASSERT_TRUE(m);
  // The injected address must not show up in the envelope either, where it would cause an actual
  // delivery.
  EXPECT_EQ(m->rcpt, std::vector<std::string>{"target@example.test"});
  EXPECT_EQ(m->header("Bcc"), "");
  // Takes the header block, which ends at the first empty line; the body may hold raw UTF-8 and is
  // left out.
  std::string head = m->data.substr(0, m->data.find("\r\n\r\n"));
  // Non-ASCII characters must have been encoded, so every header byte lies below 0x80.
  for (unsigned char c : head) ASSERT_LT(c, 0x80) << head;
  EXPECT_EQ(head.find("\nBcc:"), std::string::npos);
  // CR and LF each turned into a blank, hence the two spaces before "Bcc:", which is now harmless
  // text within the subject.
  EXPECT_EQ(m->decoded_header("Subject"), "Test Email from Caf\xC3\xA9  Bcc: victim@evil.test");
  // Decoding restores the accent, the comma and the quotes unchanged.
  EXPECT_EQ(m->decoded_header("From"), "Zo\xC3\xAB, \"Ops\" <noreply@example.test>");
  // The HTML body carries the name as text (line breaks are blanks there).
  EXPECT_NE(m->body().find("<strong>Caf\xC3\xA9\r\nBcc: victim@evil.test</strong>"), std::string::npos);
}

TEST_F(MailHttp, EmailModeSignUpVerifiesThroughTheMailedLink) {
  set_setting("registration_mode", "email");
  // The peer collects mail from the whole suite, so this count serves as the index of the next
  // one.
  size_t before = smtp_->mails().size();
  // Blanks and capitals are on purpose: the recipient below must be the trimmed, lower-case
  // address.
  auto r = post_json(*srv_, "/api/auth/register",
                     {{"username", "carol"}, {"password", "abc123"}, {"email", "  Carol@Example.TEST "}});
  ASSERT_EQ(r.status, 201) << r.body;
  // The answer holds no access token, since the account can't be used until the link is opened.
  EXPECT_EQ(json_body(r), json::parse(R"({"pending":true,"message":"Verification email sent. Check your inbox."})"));
  ASSERT_TRUE(smtp_->wait_mails(before + 1));
  auto m = smtp_->mails()[before];
  EXPECT_EQ(m.rcpt, std::vector<std::string>{"carol@example.test"});
  EXPECT_EQ(m.decoded_header("Subject"), "Verify your Qirova account");
  std::string token = link_token(m.body());
  // Checked before use, so a link that was not found in the body fails here with the body printed.
  ASSERT_EQ(token.size(), 64u) << m.body();
  EXPECT_NE(m.body().find("https://chat.example.test/verify-email?token=" + token), std::string::npos);

  // The password is right, yet sign-in is refused with a code that a client can tell from a wrong
  // password.
  auto login = post_json(*srv_, "/api/auth/login", {{"username", "carol"}, {"password", "abc123"}});
  EXPECT_EQ(login.status, 403);
  EXPECT_EQ(err_code(login), "EMAIL_NOT_VERIFIED");
  // The table holds the digest of the mailed token, not the token.
  EXPECT_EQ(*db_->scalar_text("SELECT t.token FROM email_verification_tokens t JOIN users u ON u.id = t.user_id "
                              "WHERE u.username = 'carol' AND t.kind = 'verify'"),
            auth::HashToken(token));
  auto ok = srv_->get("/api/auth/verify-email?token=" + token);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(json_body(*ok),
            json::parse(R"({"verified":true,"message":"Email verified successfully. You can now log in."})"));
  // The first visit used the link up, so a second one looks like an unknown token.
  auto again = srv_->get("/api/auth/verify-email?token=" + token);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(err_code(*again), "INVALID_TOKEN");
  // A digest read from the table is no substitute for the mailed token.
  auto digest = srv_->get("/api/auth/verify-email?token=" + auth::HashToken(token));
  EXPECT_EQ(digest->status, 400);
  auto missing = srv_->get("/api/auth/verify-email");
  EXPECT_EQ(err_msg(*missing), "Missing verification token");
  // The same credentials that gave 403 above work once the address is verified.
  login = post_json(*srv_, "/api/auth/login", {{"username", "carol"}, {"password", "abc123"}});
  EXPECT_EQ(login.status, 200) << login.body;
  set_setting("registration_mode", "open");
}

TEST_F(MailHttp, PublicResendAnswersAlikeAndOnlyTheNewestLinkVerifies) {
  set_setting("registration_mode", "email");
  size_t before = smtp_->mails().size();
  auto r = post_json(*srv_, "/api/auth/register",
                     {{"username", "dave"}, {"password", "abc123"}, {"email", "dave@example.test"}});
  ASSERT_EQ(r.status, 201) << r.body;
  ASSERT_TRUE(smtp_->wait_mails(before + 1));
  std::string first = link_token(smtp_->mails()[before].body());
  // The resends below run with registration open: the route serves accounts still unverified from
  // before.
  set_setting("registration_mode", "open");
  // Gives a member whose account is verified an address, for the case of a known address that
  // needs no mail.
  ASSERT_TRUE(db_->exec("UPDATE users SET email = 'verified@example.test' WHERE username = 'member1'"));

  std::vector<std::string> bodies;
  // The four cases are an unverified account written with blanks and capitals, an unknown address,
  // a verified one, and a repeat of the first.
  for (std::string addr : {" DAVE@Example.test ", "nobody@example.test", "verified@example.test", "dave@example.test"}) {
    auto a = post_json(*srv_, "/api/auth/resend-verification", {{"email", addr}});
    EXPECT_EQ(a.status, 200) << addr;
    bodies.push_back(a.body);
  }
  // Equal bodies keep the public route from telling which addresses have an account.
  for (auto& b : bodies) EXPECT_EQ(b, bodies[0]);
  EXPECT_EQ(json_body(post_json(*srv_, "/api/auth/resend-verification", {{"email", "x@y.z"}})).at("message"),
            "If your email is registered, a new verification link has been sent.");
  // One mail came from the sign-up and one from the first resend; the other three requests must
  // add none.
  ASSERT_TRUE(smtp_->wait_mails(before + 2));
  // Leaves time for a surplus mail to arrive before the exact count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto mails = smtp_->mails();
  ASSERT_EQ(mails.size(), before + 2) << "the repeat within the interval makes no second mail";
  EXPECT_EQ(mails[before + 1].rcpt, std::vector<std::string>{"dave@example.test"});
  std::string newest = link_token(mails[before + 1].body());
  ASSERT_FALSE(newest.empty());
  // Making the new link deleted the earlier one of the same kind, so the first mail's link no
  // longer works.
  auto old_link = srv_->get("/api/auth/verify-email?token=" + first);
  EXPECT_EQ(err_code(*old_link), "INVALID_TOKEN");
  auto new_link = srv_->get("/api/auth/verify-email?token=" + newest);
  EXPECT_EQ(new_link->status, 200) << new_link->body;

  auto bad = post_json(*srv_, "/api/auth/resend-verification", {{"email", ""}});
  EXPECT_EQ(err_msg(bad), "Email is required");
  // Signed in: the owner's address is verified.
  auto mine = post_json(*srv_, "/api/users/me/resend-verification", {}, member_->token);
  EXPECT_EQ(mine.status, 400);
  EXPECT_EQ(err_code(mine), "ALREADY_VERIFIED");
  ASSERT_TRUE(db_->exec("UPDATE users SET verified = 0 WHERE username = 'member1'"));
  // A new starting count, because the mails above have moved the index.
  size_t n = smtp_->mails().size();
  auto unverified = post_json(*srv_, "/api/users/me/resend-verification", {}, member_->token);
  // The member's own tokens still pass the gate (it checks bans and consent, not verification).
  EXPECT_EQ(unverified.status, 200) << unverified.body;
  EXPECT_EQ(json_body(unverified).at("message"), "Verification email sent.");
  ASSERT_TRUE(smtp_->wait_mails(n + 1));
  EXPECT_EQ(smtp_->mails()[n].rcpt, std::vector<std::string>{"verified@example.test"});
  // Undoes the change so that the shared member is verified again for the tests after this one.
  ASSERT_TRUE(db_->exec("UPDATE users SET verified = 1 WHERE username = 'member1'"));
}

TEST_F(MailHttp, ASilentPeerDoesNotHoldSignUp) {
  // A peer that doesn't talk back. If sign-up sent its mail on the request's own thread, it would
  // hang on this connection.
  auto silent = FakeSmtp::start(FakeSmtp::Mode::Silent);
  ASSERT_TRUE(silent) << silent.error().message;
  // The empty password keeps the stored one; only the port moves to the silent peer.
  auto body = settings_body("", "smtp", (*silent)->port());
  ASSERT_EQ(do_req(*srv_, "PUT", "/api/admin/email-settings", json::serialize(body), owner_->token).status, 200);
  // The same sign-up with nothing to mail, for what the password hash alone costs now.
  auto b0 = std::chrono::steady_clock::now();
  // Runs while registration is still open and without an address, so its duration contains the
  // hashing but no mail work.
  ASSERT_EQ(post_json(*srv_, "/api/auth/register", {{"username", "erin0"}, {"password", "abc123"}}).status, 201);
  auto baseline = std::chrono::steady_clock::now() - b0;
  set_setting("registration_mode", "email");
  auto t0 = std::chrono::steady_clock::now();
  auto r = post_json(*srv_, "/api/auth/register",
                     {{"username", "erin"}, {"password", "abc123"}, {"email", "erin@example.test"}});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 201) << r.body;
  // Waiting on the peer would take the 30 s dialogue limit; the hash's own cost and a
  // busy machine's delays stay far below it.
  EXPECT_LT(took, baseline + std::chrono::seconds(20));
  set_setting("registration_mode", "open");
  // Points the settings back at the normal peer, again keeping the password.
  ASSERT_EQ(do_req(*srv_, "PUT", "/api/admin/email-settings", json::serialize(settings_body("")), owner_->token).status,
            200);
}

TEST_F(MailHttp, ARelayOfferingNoLoginFailsTheSend) {
  // This relay doesn't offer authentication although the settings still hold a user and a
  // password.
  auto relay = FakeSmtp::start(FakeSmtp::Mode::NoAuth, smtp_);
  ASSERT_TRUE(relay) << relay.error().message;
  auto body = settings_body("", "smtp", (*relay)->port());
  ASSERT_EQ(do_req(*srv_, "PUT", "/api/admin/email-settings", json::serialize(body), owner_->token).status, 200);
  auto r = post_json(*srv_, "/api/admin/email-test", {{"to", "ops@example.test"}}, owner_->token);
  // The request itself succeeds with 200; the failed send is reported in the body.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_body(r), json::parse(R"({"success":false,"error":"SMTP auth: the server offers no authentication"})"))
      << r.body;
  // Sending without the login would hide a wrong configuration, so nothing may have been
  // delivered.
  EXPECT_TRUE((*relay)->mails().empty()) << "the mail went out without the configured login";

  // Without a configured login the same relay takes the mail (over STARTTLS).
  body["user"] = "";
  // The sender address is stated outright, as there is no login name in this configuration.
  body["from"] = "noreply@example.test";
  ASSERT_EQ(do_req(*srv_, "PUT", "/api/admin/email-settings", json::serialize(body), owner_->token).status, 200);
  auto plain = post_json(*srv_, "/api/admin/email-test", {{"to", "ops@example.test"}}, owner_->token);
  EXPECT_EQ(json_body(plain), json::parse(R"({"success":true,"message":"Test email sent"})")) << plain.body;
  ASSERT_TRUE((*relay)->wait_mails(1));
  // An empty login shows that the mail went out without authentication, and the next line that it
  // was still encrypted.
  EXPECT_EQ((*relay)->mails()[0].login, "");
  EXPECT_TRUE((*relay)->mails()[0].tls);

  ASSERT_EQ(do_req(*srv_, "PUT", "/api/admin/email-settings", json::serialize(settings_body("")), owner_->token).status,
            200);
}

// Runs last: everything the suite mailed must stay out of the logs.
TEST_F(MailHttp, NoTokenOrPasswordReachesTheLogs) {
  auto tokens = tokens_seen();
  // Guards against an empty check: without collected tokens the loop below would pass without
  // testing anything.
  ASSERT_GE(tokens.size(), 2u);
  // Gives the server time to write out its last log lines.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Standard output, standard error and the log file are all searched, since a value could reach
  // one and not the others.
  std::string out = srv_->process().out() + srv_->process().err();
  std::string file = read_file(srv_->data_dir() / "qiro.log");
  for (auto& t : tokens) {
    EXPECT_EQ(out.find(t), std::string::npos) << t;
    EXPECT_EQ(file.find(t), std::string::npos) << t;
  }
  // Covers both SMTP passwords that the suite has used: the imported one and the one set through
  // the settings route.
  for (std::string secret : {std::string(kSmtpPass), std::string("new****secret")}) {
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(file.find(secret), std::string::npos);
  }
}

// A server without a provider.
class MailNoProvider : public ::testing::Test {
 protected:
  // Starts one server for the whole suite. Its environment sets no MAIL_PROVIDER, so the import at
  // start-up returns at once and no mail settings are stored.
  static void SetUpTestSuite() {
    TestServerOptions opt;
    opt.env = {{"JWT_SECRET", "mail-test-secret-0b1c2d3e4f5a6b7c8d9e"}, {"TRUSTED_PROXIES", "127.0.0.1,::1"}};
    auto s = TestServer::start(opt);
    ASSERT_TRUE(s) << s.error().message;
    srv_ = std::move(*s).release();
    db_ = open_db(*srv_).release();
  }
  static void TearDownTestSuite() {
    // The database connection goes before the server whose file it has open.
    delete db_;
    delete srv_;
  }
  // Raw pointers, filled by release() above and deleted in TearDownTestSuite, which keeps their
  // lifetime tied to the suite instead of to static destruction at exit.
  static inline TestServer* srv_ = nullptr;
  static inline db::Db* db_ = nullptr;
};

TEST_F(MailNoProvider, EmailModeRefusesAccountsThatCouldNeverSignIn) {
  // A plain INSERT works because the database is new. This test must run first in the suite, as it
  // also relies on no account existing yet.
  ASSERT_TRUE(db_->exec("INSERT INTO server_settings (key, value, updated_at) VALUES ('registration_mode', 'email', "
                        "'2026-01-01')"));
  testutil::settings_written();
  auto status = srv_->get("/api/email-status");
  EXPECT_EQ(json_body(*status), json::parse(R"({"email_configured":false})"));
  // The very first account becomes the owner and needs no mail.
  auto first = post_json(*srv_, "/api/auth/register", {{"username", "boss"}, {"password", "abc123"}, {"email", "b@x.org"}});
  ASSERT_EQ(first.status, 201) << first.body;
  // The owner is signed in straight away although the mode is email and no mail can be sent;
  // otherwise nobody could set up a provider.
  EXPECT_EQ(json_body(first).at("me").at("role"), "owner");
  auto second = post_json(*srv_, "/api/auth/register", {{"username", "nomail"}, {"password", "abc123"}, {"email", "n@x.org"}});
  // Refused with 503 because the address could not be verified, and so the account could not sign
  // in.
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(err_code(second), "EMAIL_NOT_CONFIGURED");
  EXPECT_EQ(err_msg(second), "Email service is not configured on this server");
  // The refusal leaves no row behind, which would otherwise block the user name.
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM users WHERE username = 'nomail'"), 0);
  // Back to open registration, which the sign-up in the next test needs.
  ASSERT_TRUE(db_->exec("UPDATE server_settings SET value = 'open' WHERE key = 'registration_mode'"));
  testutil::settings_written();

  // Built by hand from the registration's answer, because this account was not made by the sign_up
  // helper.
  Account owner;
  owner.ip = next_ip();
  owner.token = std::string(json_body(first).at("access_token").as_string());
  // The test mail reports the console sender; no audit row.
  auto me = srv_->get("/api/legal/me", client_headers(owner.ip, owner.token));
  // The versions are read from the server rather than written here, so the test keeps working when
  // the legal texts change.
  auto cur = json_body(*me).at("current_versions");
  // The consent must be on record before the admin routes below will serve this account.
  ASSERT_EQ(post_json(*srv_, "/api/legal/sign",
                      {{"eula_version", cur.at("eula")}, {"privacy_version", cur.at("privacy")}, {"source", "web"}},
                      owner.token)
                .status,
            200);
  // The console sender counts as a failure, so an administrator isn't told that a mail went out.
  auto test = post_json(*srv_, "/api/admin/email-test", {{"to", "a@b.c"}}, owner.token);
  EXPECT_EQ(json_body(test),
            json::parse(R"({"success":false,"error":"email not configured: using console sender"})"));
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM audit_logs WHERE action = 'send_test_email'"), 0);
  auto settings = do_req(*srv_, "GET", "/api/admin/email-settings", std::nullopt, owner.token);
  // No mail keys are stored, so the object is empty rather than filled with blank values.
  EXPECT_EQ(json_body(settings), json::parse(R"({"settings":{}})"));
}

TEST_F(MailNoProvider, ResendsWithoutProviderMakeNoLink) {
  Account u = sign_up(*srv_, "unver", next_ip());
  ASSERT_FALSE(u.token.empty());
  // Puts the account into the one state in which a resend would normally create a link.
  ASSERT_TRUE(db_->exec("UPDATE users SET email = 'unver@example.test', verified = 0 WHERE id = ?", u.id));
  auto r = post_json(*srv_, "/api/auth/resend-verification", {{"email", " UNVER@example.test"}});
  // The public answer stays 200, so it doesn't reveal that the address belongs to an account.
  EXPECT_EQ(r.status, 200);
  // A link that can't be delivered is not created at all.
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM email_verification_tokens"), 0);
  // The console line proves that the address was matched despite its capitals and leading blank.
  // The quotes appear escaped because the subject sits inside a quoted log value.
  EXPECT_TRUE(srv_->wait_file_contains(
      "qiro.log",
      "CONSOLE MODE \u2014 not sent (no mail provider): \\\"Verify your Qirova account\\\" to unver@example.test"))
      << read_file(srv_->data_dir() / "qiro.log");
  // The signed-in route names the cause instead, since its caller already owns the account.
  auto mine = post_json(*srv_, "/api/users/me/resend-verification", {}, u.token);
  EXPECT_EQ(mine.status, 400);
  EXPECT_EQ(err_code(mine), "EMAIL_NOT_CONFIGURED");
  EXPECT_EQ(err_msg(mine), "Email is not configured on this server");
}

}  // namespace
