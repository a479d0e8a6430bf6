// Accounts from outside: the server binary on a loopback port in a temporary working
// directory, driven over HTTP; the test arranges and inspects rows in its database file.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "auth/credentials.h"
#include "auth/jwt.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "testutil/http_client.h"
#include "testutil/test_server.h"

using namespace qirova;
using namespace std::chrono_literals;
namespace json = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

const std::string kSecret = "accounts-test-secret-7f3a9c2e41b85d06e9a1";

// Starts a server for each test and holds a second connection to its database file, so a test can
// set up states directly and check what was stored. TearDown closes that connection while the
// server object still exists.
class AccountsHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::TestServerOptions opt;
    opt.env["JWT_SECRET"] = kSecret;
    opt.env["TRUSTED_PROXIES"] = "127.0.0.1,::1";  // each request names its own client address
    opt.env["EMAIL_ENABLED"] = "false";
    // Runs after the defaults are set and before the server starts, so a derived fixture can add
    // variables or replace these.
    add_env(opt.env);
    auto s = testutil::TestServer::start(opt);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with server_
    // unset.
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    base_ = server_->base_url();
    // The test reads and arranges rows in the server's own database file.
    auto d = db::Db::open((server_->data_dir() / "qiro.db").string());
    ASSERT_TRUE(d) << d.error().message;
    db_ = std::move(*d);
    // The server writes to the same file. With the timeout this connection waits up to 5000 ms for
    // a lock instead of failing at once as busy.
    ASSERT_TRUE(db_->exec_script("PRAGMA busy_timeout=5000;"));
  }
  void TearDown() override { db_.reset(); }
  virtual void add_env(std::map<std::string, std::string>&) {}

  // A fresh client address per call keeps the per-address limits out of the way.
  static std::string next_ip() {
    static std::atomic<int> n{1};
    int i = n++;
    return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
  }

  // Sends one request and waits for the answer. A transport failure is recorded as a test failure
  // but does not stop the test: the caller gets a default response, and its own checks on status
  // or body then run against that.
  testutil::HttpResponse call(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                              Headers h = {}) {
    testutil::HttpRequest r;
    r.method = std::move(method);
    r.url = base_ + path;
    r.body = std::move(body);
    // Twenty concurrent argon2 hashes on a shared, loaded machine can take longer than
    // the client's default 10 s; a slow answer is not a wrong one.
    r.timeout = std::chrono::seconds(60);
    h.emplace_back("X-Forwarded-For", next_ip());
    // Tests whether a body was given, not whether it has text: an empty string still gets the JSON
    // content type, while nullopt does not.
    if (r.body) h.emplace_back("Content-Type", "application/json");
    r.headers = std::move(h);
    auto res = testutil::http_do(r);
    EXPECT_TRUE(res) << (res ? "" : res.error().message);
    return res ? *res : testutil::HttpResponse{};
  }
  // A body that is not a JSON object gives an empty object instead of an exception. Reading a
  // missing key with [] then yields null, which compares unequal to the expected text.
  static json::object obj(const testutil::HttpResponse& r) {
    boost::system::error_code ec;
    auto v = json::parse(r.body, ec);
    if (ec || !v.is_object()) return {};
    return v.as_object();
  }
  // Gives an empty string when the answer has no error object or the error has no code, so a wrong
  // answer shows up as a plain mismatch.
  static std::string err_code(const testutil::HttpResponse& r) {
    auto o = obj(r);
    auto* e = o.if_contains("error");
    return e && e->is_object() && e->as_object().contains("code") ? std::string(e->at("code").as_string()) : "";
  }
  static std::string err_msg(const testutil::HttpResponse& r) {
    auto o = obj(r);
    auto* e = o.if_contains("error");
    return e && e->is_object() && e->as_object().contains("message") ? std::string(e->at("message").as_string()) : "";
  }
  static Headers bearer(const std::string& tok) { return {{"Authorization", "Bearer " + tok}}; }

  // The default password meets the registration rule of at least 6 characters with letters and
  // numbers, so tests about other things need not care about it.
  testutil::HttpResponse register_user(const std::string& name, const std::string& pw = "abc123", Headers h = {}) {
    return call("POST", "/api/auth/register", json::serialize(json::object{{"username", name}, {"password", pw}}), h);
  }
  // Registers and signs both documents; returns the AuthResponse.
  json::object signed_up(const std::string& name) {
    auto r = register_user(name);
    EXPECT_EQ(r.status, 201) << r.body;
    auto o = obj(r);
    // Without this the consent gate answers 403 on routes such as /api/me. The token from
    // registration stays usable after signing, so callers can go on with the returned object.
    sign(std::string(o["access_token"].as_string()));
    return o;
  }
  // Both dates must equal the versions the server currently serves, or the route answers
  // VERSION_MISMATCH; when the documents get a new version, these literals have to follow.
  testutil::HttpResponse sign(const std::string& tok, std::string source = "web") {
    return call("POST", "/api/legal/sign",
                json::serialize(json::object{{"eula_version", "2026-10-16"}, {"privacy_version", "2026-10-16"},
                                             {"source", source}}),
                bearer(tok));
  }
  // Writes past the server, straight into its database. A failed ASSERT here leaves only this
  // helper, and the calling test goes on.
  void set_setting(const std::string& k, const std::string& v) { ASSERT_TRUE(db::put_server_setting(*db_, k, v)); }

  std::unique_ptr<testutil::TestServer> server_;
  std::unique_ptr<db::Db> db_;
  std::string base_;
};

TEST_F(AccountsHttp, FirstAccountIsOwnerThenMembers) {
  auto r1 = register_user("alice");
  ASSERT_EQ(r1.status, 201) << r1.body;
  auto o1 = obj(r1);
  // The access token is sent under two names, and both have to carry the same value.
  EXPECT_EQ(o1["token"], o1["access_token"]);
  EXPECT_EQ(o1["refresh_token"].as_string().size(), 64u);
  EXPECT_EQ(o1["me"].at("role"), "owner");
  EXPECT_EQ(o1["me"].at("nickname"), "alice");  // no nickname: the username
  EXPECT_TRUE(o1["me"].at("avatar_url").is_null());

  auto r2 = call("POST", "/api/auth/register",
                 R"({"username":"Alice","password":"xyz789","nickname":"Bee","email":"  Bee@Example.COM "})");
  ASSERT_EQ(r2.status, 201) << r2.body;  // usernames compare exactly
  EXPECT_EQ(obj(r2)["me"].at("role"), "member");
  EXPECT_EQ(obj(r2)["me"].at("nickname"), "Bee");

  auto hash = db_->scalar_text("SELECT password_hash FROM users WHERE username = ?", "alice");
  ASSERT_TRUE(hash && *hash);
  // The prefix fixes the argon2 parameters: version 19, 65536 KiB (64 MiB) of memory, one pass and
  // four lanes. Changing any of them in the server fails here.
  EXPECT_EQ((*hash)->rfind("$argon2id$v=19$m=65536,t=1,p=4$", 0), 0u);
  // The prefix above takes 31 characters. The other 66 fit a 16-byte salt and a 32-byte hash in
  // unpadded base64: 22, a separator and 43.
  EXPECT_EQ((*hash)->size(), 97u);
  EXPECT_EQ(*db_->scalar_text("SELECT email FROM users WHERE username = ?", "Alice"), "bee@example.com");
  // Only the refresh token's digest is stored.
  std::string rt(o1["refresh_token"].as_string());
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM refresh_tokens WHERE token_hash = ?", auth::HashToken(rt)), 1);
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM refresh_tokens WHERE token_hash = ?", rt), 0);
}

// A write that fails after the account row (the disk filled up between the two): the
// sign-up is refused and leaves no account; once the write works again the name is free.
TEST_F(AccountsHttp, FailedTokenWriteLeavesNoAccount) {
  // The trigger is part of the schema in the shared file, so the server's own connection meets it
  // too. It aborts each insert into refresh_tokens and leaves the users table alone.
  ASSERT_TRUE(db_->exec_script(
      "CREATE TRIGGER full_disk BEFORE INSERT ON refresh_tokens BEGIN SELECT RAISE(ABORT, 'database or disk is full'); "
      "END;"));
  auto r = register_user("fulldisk");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(err_msg(r), "Failed to create user");
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM users WHERE username = ?", "fulldisk"), 0);

  ASSERT_TRUE(db_->exec_script("DROP TRIGGER full_disk;"));
  auto again = register_user("fulldisk");
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(obj(again)["me"].at("role"), "owner");  // the refused attempt took no ownership either
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM refresh_tokens rt JOIN users u ON u.id = rt.user_id "
                             "WHERE u.username = ?",
                             "fulldisk"),
            1);
}

// The assistant on from the first start makes its bot before anyone signs up.
class AccountsWithAssistant : public AccountsHttp {
 protected:
  void add_env(std::map<std::string, std::string>& env) override {
    env["AI_ENABLED"] = "true";
    env["AI_PROVIDER"] = "anthropic";
    env["AI_API_KEY"] = "sk-never-used-by-this-test";
  }
};

TEST_F(AccountsWithAssistant, TheBotDoesNotTakeTheFirstAccountsOwnership) {
  // The bot is awaited through the log because the server may answer requests before the row
  // exists; counting bots earlier could find none.
  ASSERT_TRUE(server_->wait_file_contains("qiro.log", "AI: Bot user ready"));
  ASSERT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM users WHERE role = 'bot'"), 1);
  auto first = register_user("alice");
  ASSERT_EQ(first.status, 201) << first.body;
  // The bot is already in the users table at this point. A rule that made the owner only when that
  // table was empty would leave alice a member.
  EXPECT_EQ(obj(first)["me"].at("role"), "owner");
  auto second = register_user("bob");
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(obj(second)["me"].at("role"), "member");
  EXPECT_EQ(*db_->scalar_text("SELECT username FROM users WHERE role = 'owner'"), "alice");
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM users WHERE role = 'bot'"), 1);
}

TEST_F(AccountsHttp, RegistrationValidationTable) {
  // Gives the duplicate-name case below something to collide with.
  ASSERT_EQ(register_user("taken").status, 201);
  std::string twenty_han;
  // Each round adds one character of three bytes, so the name is 20 characters but 60 bytes long.
  // Its expected 201 shows that the limit counts characters, not bytes.
  for (int i = 0; i < 20; ++i) twenty_han += "\xe4\xb8\xad";
  struct Case { std::string body; int status; std::string code, msg; };
  // The length limit is tried on both sides: 20 letters register and 21 are refused. "abcdef" is
  // long enough but has no digit, and "ab1" has both kinds but is too short; the two share one
  // message.
  std::vector<Case> cases = {
      {"{", 400, "BAD_REQUEST", "Invalid request body"},
      {R"({"username":5,"password":"abc123"})", 400, "BAD_REQUEST", "Invalid request body"},
      {R"({"username":"","password":"abc123"})", 400, "BAD_REQUEST", "Username must be 1-20 characters"},
      {R"({"username":"abcdefghijklmnopqrstu","password":"abc123"})", 400, "BAD_REQUEST",
       "Username must be 1-20 characters"},
      {R"({"username":"nick","password":"abc123","nickname":"abcdefghijklmnopqrstu"})", 400, "BAD_REQUEST",
       "Nickname must be at most 20 characters"},
      {R"({"username":"pw1","password":"abcdef"})", 400, "BAD_REQUEST",
       "Password must be at least 6 characters with letters and numbers"},
      {R"({"username":"pw2","password":"ab1"})", 400, "BAD_REQUEST",
       "Password must be at least 6 characters with letters and numbers"},
      {R"({"username":"taken","password":"abc123"})", 409, "CONFLICT", "Username already exists"},
      {R"({"username":"abcdefghijklmnopqrst","password":"abc123"})", 201, "", ""},
      {R"({"username":")" + twenty_han + R"(","password":"abc123"})", 201, "", ""},
  };
  for (auto& c : cases) {
    auto r = call("POST", "/api/auth/register", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    // An empty code marks the cases that should succeed and so have no error to compare.
    if (!c.code.empty()) {
      EXPECT_EQ(err_code(r), c.code) << c.body;
      EXPECT_EQ(err_msg(r), c.msg) << c.body;
    }
  }
}

TEST_F(AccountsHttp, ConsentGateThenSigning) {
  auto me = obj(register_user("owner1"));
  std::string tok(me["access_token"].as_string());

  // register_user does not sign anything, so this first call with a valid token runs into the
  // consent gate.
  auto gated = call("GET", "/api/me", std::nullopt, bearer(tok));
  EXPECT_EQ(gated.status, 403);
  // The quotes belong to the header's syntax, so they are part of the expected value.
  EXPECT_EQ(gated.header("Clear-Site-Data").value_or(""), "\"cache\"");
  auto e = obj(gated)["error"].as_object();
  EXPECT_EQ(e["code"], "LEGAL_CONSENT_REQUIRED");
  EXPECT_EQ(json::serialize(e["missing"]), R"(["eula","privacy"])");
  EXPECT_EQ(e["current_versions"].at("eula"), "2026-10-16");
  // {lang} arrives as a literal placeholder; the server does not fill in a language here.
  EXPECT_EQ(e["urls"].at("eula_embed_url"), "/api/legal/embed/eula/{lang}?v=2026-10-16");
  // This error has a code and data but no message, so err_msg would return an empty string for it.
  EXPECT_FALSE(e.contains("message"));

  // The consent routes stay reachable.
  auto lm = call("GET", "/api/legal/me", std::nullopt, bearer(tok));
  ASSERT_EQ(lm.status, 200) << lm.body;
  EXPECT_EQ(obj(lm)["signed"].at("eula"), "");
  EXPECT_EQ(json::serialize(obj(lm)["missing"]), R"(["eula","privacy"])");

  // Validation order: body, source, versions.
  struct Case { std::string body; int status; std::string code; };
  // A missing source counts as a bad body, while a source that is present but unknown gets its own
  // code. "Web" with a capital is unknown, so the value compares exactly. In the last case one
  // outdated version is enough to refuse both.
  std::vector<Case> cases = {
      {R"({"eula_version":"2026-10-16","privacy_version":"2026-10-16"})", 400, "INVALID_BODY"},
      {R"({"eula_version":"2026-10-16","privacy_version":"2026-10-16","source":"Web"})", 400, "INVALID_SOURCE"},
      {R"({"eula_version":"2026-10-16","privacy_version":"2026-01-01","source":"web"})", 400, "VERSION_MISMATCH"},
  };
  for (auto& c : cases) {
    auto r = call("POST", "/api/legal/sign", c.body, bearer(tok));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(err_code(r), c.code) << r.body;
  }
  // None of the refused attempts may leave a consent record, or the counts below would no longer
  // show what a successful signing writes.
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM legal_consent_audits"), 0);

  // Longer than what is kept: of these 600 characters the consent record stores the first 512.
  std::string ua(600, 'u');
  auto s = call("POST", "/api/legal/sign",
                R"({"eula_version":"2026-10-16","privacy_version":"2026-10-16","source":"desktop"})",
                {{"Authorization", "Bearer " + tok}, {"User-Agent", ua}});
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(obj(s)["ok"], true);
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM legal_consent_audits"), 1);
  EXPECT_EQ(*db_->scalar_int("SELECT length(user_agent) FROM legal_consent_audits"), 512);
  // Has to match the version the server records with a consent, so the literal must follow when
  // that changes.
  EXPECT_EQ(*db_->scalar_text("SELECT server_version FROM legal_consent_audits"), "B2.6.62");

  // Signing again writes nothing more.
  EXPECT_EQ(sign(tok).status, 200);
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM legal_consent_audits"), 1);

  auto ok = call("GET", "/api/me", std::nullopt, bearer(tok));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto u = obj(ok)["user"].as_object();
  EXPECT_EQ(u["username"], "owner1");
  EXPECT_EQ(u["role"], "owner");
  EXPECT_FALSE(u.contains("password_hash"));
  EXPECT_FALSE(u.contains("signed_eula_version"));
}

TEST_F(AccountsHttp, PartialSignatureLeavesOnlyPrivacyMissing) {
  auto me = obj(register_user("half"));
  std::string tok(me["access_token"].as_string()), id(me["me"].at("id").as_string());
  // Set in the database because the signing route takes both versions at once and could not
  // produce a half-signed account.
  ASSERT_TRUE(db_->exec("UPDATE users SET signed_eula_version = '2026-10-16' WHERE id = ?", id));
  auto r = call("GET", "/api/users", std::nullopt, bearer(tok));
  EXPECT_EQ(json::serialize(obj(r)["error"].at("missing")), R"(["privacy"])");
  ASSERT_EQ(sign(tok).status, 200);
  // The record holds what this call newly signed. The EULA was already at the current version, so
  // its column is empty although the request named it.
  EXPECT_EQ(*db_->scalar_text("SELECT eula_version FROM legal_consent_audits"), "");
  EXPECT_EQ(*db_->scalar_text("SELECT privacy_version FROM legal_consent_audits"), "2026-10-16");
}

TEST_F(AccountsHttp, LoginRefreshReuseLogout) {
  signed_up("bob");
  // A wrong password and an unknown username have to give the same status and text, so the login
  // answer does not tell the two apart.
  auto bad = call("POST", "/api/auth/login", R"({"username":"bob","password":"wrong1"})");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(err_msg(bad), "Invalid username or password");
  auto unknown = call("POST", "/api/auth/login", R"({"username":"nobody","password":"abc123"})");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(err_msg(unknown), "Invalid username or password");
  EXPECT_EQ(call("POST", "/api/auth/login", "[").status, 400);

  auto ok = call("POST", "/api/auth/login", R"({"username":"bob","password":"abc123"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string rt0(obj(ok)["refresh_token"].as_string());
  EXPECT_EQ(obj(ok)["me"].at("role"), "owner");

  auto r1 = call("POST", "/api/auth/refresh", json::serialize(json::object{{"refresh_token", rt0}}));
  ASSERT_EQ(r1.status, 200) << r1.body;
  std::string rt1(obj(r1)["refresh_token"].as_string());
  EXPECT_NE(rt1, rt0);
  // A refresh answers with two fields, unlike a login, which also returns the account under "me".
  EXPECT_EQ(obj(r1).size(), 2u);
  auto r2 = call("POST", "/api/auth/refresh", json::serialize(json::object{{"refresh_token", rt1}}));
  ASSERT_EQ(r2.status, 200);
  std::string rt2(obj(r2)["refresh_token"].as_string());
  // The family ties together the tokens that follow from one login. After two refreshes rt0, rt1
  // and rt2 make three rows, and just the newest is not revoked. The token handed out at
  // registration belongs to another family, or the count would be 4.
  auto fam = db_->scalar_text("SELECT family_id FROM refresh_tokens WHERE token_hash = ?", auth::HashToken(rt0));
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM refresh_tokens WHERE family_id = ?", **fam), 3);
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM refresh_tokens WHERE family_id = ? AND revoked_at IS NULL", **fam), 1);

  // Reusing a rotated token revokes the whole family, the newest token included.
  auto reuse = call("POST", "/api/auth/refresh", json::serialize(json::object{{"refresh_token", rt0}}));
  EXPECT_EQ(reuse.status, 401);
  EXPECT_EQ(err_code(reuse), "REFRESH_TOKEN_REUSED");
  EXPECT_EQ(err_msg(reuse), "Token has been revoked");
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM refresh_tokens WHERE family_id = ? AND revoked_at IS NULL", **fam), 0);
  // rt2 was not used before, but it was revoked with its family, and a revoked token gets the
  // reuse answer whatever the cause.
  EXPECT_EQ(err_code(call("POST", "/api/auth/refresh", json::serialize(json::object{{"refresh_token", rt2}}))),
            "REFRESH_TOKEN_REUSED");

  // Leaving the token out is a malformed request (400), while a token that matches no stored row
  // is a failed sign-in (401).
  struct Case { std::string body; int status; std::string code; };
  std::vector<Case> cases = {
      {"{}", 400, "BAD_REQUEST"},
      {R"({"refresh_token":"00"})", 401, "INVALID_REFRESH_TOKEN"},
  };
  for (auto& c : cases) {
    auto r = call("POST", "/api/auth/refresh", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(err_code(r), c.code);
  }

  // Logout revokes only the presented token; a later refresh with it is a reuse.
  auto l = obj(call("POST", "/api/auth/login", R"({"username":"bob","password":"abc123"})"));
  std::string lt(l["refresh_token"].as_string());
  auto out = call("POST", "/api/auth/logout", json::serialize(json::object{{"refresh_token", lt}}));
  EXPECT_EQ(out.status, 204);
  EXPECT_TRUE(out.body.empty());
  // A body that is not even JSON gets 204 as well, so this status alone does not prove that a
  // token was revoked.
  EXPECT_EQ(call("POST", "/api/auth/logout", "garbage").status, 204);
  EXPECT_EQ(err_code(call("POST", "/api/auth/refresh", json::serialize(json::object{{"refresh_token", lt}}))),
            "REFRESH_TOKEN_REUSED");
}

TEST_F(AccountsHttp, RefreshExpiredBannedAndRemoved) {
  auto o = signed_up("carol");
  std::string id(o["me"].at("id").as_string());
  // Gives a new refresh token per call, so the expiry, ban and removal steps do not disturb one
  // another.
  auto login = [&] {
    return std::string(obj(call("POST", "/api/auth/login", R"({"username":"carol","password":"abc123"})"))["refresh_token"].as_string());
  };
  auto refresh = [&](const std::string& t) {
    return call("POST", "/api/auth/refresh", json::serialize(json::object{{"refresh_token", t}}));
  };

  std::string t1 = login();
  // Moves the expiry five seconds into the past, so the test need not wait for a real one. The row
  // is found by the token's digest, as the token itself is not stored.
  ASSERT_TRUE(db_->exec("UPDATE refresh_tokens SET expires_at = ? WHERE token_hash = ?",
                        db::time_text(time::now() - std::chrono::seconds(5)), auth::HashToken(t1)));
  auto ex = refresh(t1);
  EXPECT_EQ(ex.status, 401);
  EXPECT_EQ(err_code(ex), "REFRESH_EXPIRED");
  // Expiry is not treated as reuse: the refused token stays unrevoked.
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM refresh_tokens WHERE token_hash = ? AND revoked_at IS NULL",
                             auth::HashToken(t1)), 1);

  std::string t2 = login();
  // The ban comes after the login, so t2 was properly issued and the refresh is refused because of
  // the ban alone.
  ASSERT_TRUE(db_->exec("UPDATE users SET banned_at = ?, ban_reason = 'spam' WHERE id = ?", db::time_text(time::now()), id));
  auto b = refresh(t2);
  EXPECT_EQ(b.status, 403);
  EXPECT_EQ(err_code(b), "BANNED");
  EXPECT_EQ(obj(b)["error"].at("details").at("reason"), "spam");
  auto bl = call("POST", "/api/auth/login", R"({"username":"carol","password":"abc123"})");
  EXPECT_EQ(bl.status, 403);
  EXPECT_EQ(err_code(bl), "BANNED");
  // A wrong password on a banned account still gives 401, so the ban and its reason are told only
  // to someone who knows the password.
  EXPECT_EQ(call("POST", "/api/auth/login", R"({"username":"carol","password":"nope12"})").status, 401);

  ASSERT_TRUE(db_->exec("DELETE FROM users WHERE id = ?", id));
  auto gone = refresh(t2);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(err_code(gone), "INVALID_REFRESH_TOKEN");
  // No token of the removed account is left by now, and the answer above is the one for an unknown
  // token, not for a reused one.
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM refresh_tokens WHERE user_id = ?", id), 0);
}

TEST_F(AccountsHttp, AuthorizationAndAccountChecks) {
  auto o = signed_up("dave");
  std::string tok(o["access_token"].as_string()), id(o["me"].at("id").as_string());

  struct Case { Headers h; int status; std::string msg; };
  // The header needs the exact word "Bearer" and one space. Lower case, or the word alone, fails
  // the format; with two spaces the format passes, but the token then starts with a space and
  // fails verification. A token for the right account signed with another secret gets the same
  // answer as a damaged one. The last case proves that the unchanged token works.
  std::vector<Case> cases = {
      {{}, 401, "Missing authorization header"},
      {{{"Authorization", "bearer " + tok}}, 401, "Invalid authorization header format"},
      {{{"Authorization", "Bearer"}}, 401, "Invalid authorization header format"},
      {{{"Authorization", "Bearer  " + tok}}, 401, "Invalid or expired token"},
      {{{"Authorization", "Bearer " + tok + "x"}}, 401, "Invalid or expired token"},
      {{{"Authorization", "Bearer " + *auth::GenerateAccessToken(id, "another-secret", 60)}}, 401,
       "Invalid or expired token"},
      {{{"Authorization", "Bearer " + tok}}, 200, ""},
  };
  for (auto& c : cases) {
    auto r = call("GET", "/api/users", std::nullopt, c.h);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(err_code(r), "UNAUTHORIZED");
      EXPECT_EQ(err_msg(r), c.msg);
    }
  }

  // A password change stamped after the token was issued ends it.
  ASSERT_TRUE(db_->exec("UPDATE users SET credentials_changed_at = ? WHERE id = ?",
                        db::time_text(time::now() + std::chrono::milliseconds(1)), id));
  // The stamp lies 1 ms ahead of the time it was written: later than this token's issue time, yet
  // close enough that the token from the next login is newer and accepted.
  auto stale = call("GET", "/api/users", std::nullopt, bearer(tok));
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(err_msg(stale), "Invalid or expired token");
  std::string fresh(obj(call("POST", "/api/auth/login", R"({"username":"dave","password":"abc123"})"))["access_token"].as_string());
  EXPECT_EQ(call("GET", "/api/users", std::nullopt, bearer(fresh)).status, 200);

  // A ban applies to the consent routes too (no reason: empty text).
  ASSERT_TRUE(db_->exec("UPDATE users SET banned_at = ? WHERE id = ?", db::time_text(time::now()), id));
  for (auto* path : {"/api/users", "/api/legal/me"}) {
    auto r = call("GET", path, std::nullopt, bearer(fresh));
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(err_code(r), "BANNED");
    EXPECT_EQ(err_msg(r), "Your account has been banned");
    EXPECT_EQ(obj(r)["error"].at("details").at("reason"), "");
  }

  // A removed account's token gets the code-only 401.
  ASSERT_TRUE(db_->exec("DELETE FROM users WHERE id = ?", id));
  auto gone = call("GET", "/api/me", std::nullopt, bearer(fresh));
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, R"({"error":{"code":"UNAUTHORIZED"}})");
}

TEST_F(AccountsHttp, InviteAndClosedModes) {
  // Takes the ownership, so the sign-ups below are ordinary ones. Its name is used again for the
  // conflict case.
  signed_up("first");
  set_setting("registration_mode", "closed");
  auto c = register_user("x1");
  EXPECT_EQ(c.status, 403);
  EXPECT_EQ(err_code(c), "FORBIDDEN");
  EXPECT_EQ(err_msg(c), "Registration is currently closed");

  set_setting("registration_mode", "invite");
  auto now = time::now();
  // Each code stands for one state: "full" has spent its single use, "old" expired an hour ago,
  // "free" has max_uses 0, which means no limit, and "one" has one use left.
  ASSERT_TRUE(db_->exec("INSERT INTO invite_codes (code, created_by, max_uses, uses, expires_at, created_at) VALUES "
                        "('full', 'x', 1, 1, NULL, ?), ('old', 'x', 0, 0, ?, ?), ('free', 'x', 0, 5, NULL, ?), "
                        "('one', 'x', 1, 0, NULL, ?)",
                        db::time_text(now), db::time_text(now - std::chrono::hours(1)), db::time_text(now),
                        db::time_text(now), db::time_text(now)));
  struct Case { std::string name; Headers h; int status; std::string code, msg; };
  // "FULL" differs from a stored code only in case and is still unknown, so codes compare exactly.
  // The last case joins a valid code with a taken username, to see whether the failure costs a
  // use.
  std::vector<Case> cases = {
      {"i1", {}, 403, "INVITE_REQUIRED", "An invite code is required to register"},
      {"i2", {{"X-Invite-Code", "nope"}}, 403, "INVALID_INVITE", "Invalid invite code"},
      {"i3", {{"X-Invite-Code", "FULL"}}, 403, "INVALID_INVITE", "Invalid invite code"},
      {"i4", {{"X-Invite-Code", "full"}}, 403, "INVITE_EXPIRED", "Invite code has reached max uses"},
      {"i5", {{"X-Invite-Code", "old"}}, 403, "INVITE_EXPIRED", "Invite code has expired"},
      {"i6", {{"X-Invite-Code", "free"}}, 201, "", ""},
      {"first", {{"X-Invite-Code", "one"}}, 409, "CONFLICT", "Username already exists"},
  };
  for (auto& k : cases) {
    auto r = register_user(k.name, "abc123", k.h);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    if (!k.code.empty()) {
      EXPECT_EQ(err_code(r), k.code) << k.name;
      EXPECT_EQ(err_msg(r), k.msg) << k.name;
    }
  }
  // A failed registration takes no use; an unlimited code keeps counting.
  EXPECT_EQ(*db_->scalar_int("SELECT uses FROM invite_codes WHERE code = 'one'"), 0);
  // "free" started at 5 and i6 registered with it, which makes 6.
  EXPECT_EQ(*db_->scalar_int("SELECT uses FROM invite_codes WHERE code = 'free'"), 6);

  set_setting("registration_mode", "something-else");  // unknown words behave as open
  EXPECT_EQ(register_user("open1").status, 201);
}

TEST_F(AccountsHttp, ExhaustedInviteUnderConcurrentRegistrations) {
  signed_up("first");
  set_setting("registration_mode", "invite");
  ASSERT_TRUE(db_->exec("INSERT INTO invite_codes (code, created_by, max_uses, uses, created_at) VALUES "
                        "('three', 'x', 3, 0, ?)", db::time_text(time::now())));
  // The mode was written from outside the server, which notices such writes within its 1 ms check.
  std::this_thread::sleep_for(20ms);
  // Far more sign-ups than the code's three uses, so checking the limit and counting the use have
  // to happen as one step; done apart, two threads could both take the last use.
  constexpr int kN = 20;
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i)
    ts.emplace_back([&, i] {
      auto r = register_user("racer" + std::to_string(i), "abc123", {{"X-Invite-Code", "three"}});
      // An answer of any other kind is counted in neither total, so the sums 3 and 17 below also
      // prove that no request failed in an unexpected way.
      if (r.status == 201) ++created;
      else if (r.status == 403 && err_code(r) == "INVITE_EXPIRED") ++refused;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(created.load(), 3);
  EXPECT_EQ(refused.load(), kN - 3);
  // Uses and accounts have to agree: more accounts would mean the code was oversold, and fewer
  // would mean a refused attempt had spent a use.
  EXPECT_EQ(*db_->scalar_int("SELECT uses FROM invite_codes WHERE code = 'three'"), 3);
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM users WHERE username LIKE 'racer%'"), 3);
}

TEST_F(AccountsHttp, EmailModeWithUnreachableMailServer) {
  set_setting("registration_mode", "email");
  // A provider whose server refuses connections: the mail fails later, the sign-up stands.
  set_setting("email_provider", "smtp");
  set_setting("email_smtp_host", "127.0.0.1");
  set_setting("email_smtp_port", "9");
  // In this mode the address is checked before an account is made, so the next request still finds
  // the table empty and becomes the owner.
  auto bad = call("POST", "/api/auth/register", R"({"username":"e0","password":"abc123","email":"no-at-sign"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(err_msg(bad), "A valid email address is required");
  // The very first account is the owner and signs in at once.
  auto first = call("POST", "/api/auth/register", R"({"username":"e1","password":"abc123","email":"a@x.org"})");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(obj(first)["me"].at("role"), "owner");
  auto pending = call("POST", "/api/auth/register", R"({"username":"e2","password":"abc123","email":"b@x.org"})");
  ASSERT_EQ(pending.status, 201) << pending.body;
  EXPECT_EQ(obj(pending)["pending"], true);
  EXPECT_EQ(obj(pending)["message"], "Verification email sent. Check your inbox.");
  // The one token belongs to e2. The refused e0 left nothing behind, and the owner e1 needs no
  // verification.
  EXPECT_EQ(*db_->scalar_int("SELECT COUNT(*) FROM email_verification_tokens WHERE kind = 'verify'"), 1);
  auto dup = call("POST", "/api/auth/register", R"({"username":"e3","password":"abc123","email":" B@X.org"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(err_code(dup), "EMAIL_TAKEN");
  // The password is correct, so the refusal comes from the unverified address alone.
  auto login = call("POST", "/api/auth/login", R"({"username":"e2","password":"abc123"})");
  EXPECT_EQ(login.status, 403);
  EXPECT_EQ(err_code(login), "EMAIL_NOT_VERIFIED");
}

TEST_F(AccountsHttp, AvailabilityCheck) {
  signed_up("erin");
  struct Case { std::string q; bool u, n; };
  // erin registered without a nickname, so hers is "erin" too. Usernames compare exactly, which
  // leaves ERIN free, and "eri" shows that part of a nickname is no match. A parameter that is not
  // sent counts as not taken.
  std::vector<Case> cases = {
      {"", false, false},
      {"?username=erin", true, false},
      {"?username=ERIN&nickname=erin", false, true},
      {"?nickname=eri", false, false},
  };
  for (auto& c : cases) {
    // No Authorization header goes with this call: the check has to work for visitors who have no
    // account yet.
    auto r = call("GET", "/api/auth/check" + c.q);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(obj(r)["username_taken"], c.u) << c.q;
    EXPECT_EQ(obj(r)["nickname_taken"], c.n) << c.q;
  }
}

TEST_F(AccountsHttp, ProfileRoutes) {
  auto owner = signed_up("fay");
  std::string tok(owner["access_token"].as_string());
  auto other = signed_up("gus");
  std::string gid(other["me"].at("id").as_string());
  // Gives gus a ban, a reason and an address, so the routes below have real values to show or to
  // blank out.
  ASSERT_TRUE(db_->exec("UPDATE users SET banned_at = ?, ban_reason = 'rude', email = 'g@x.org' WHERE id = ?",
                        db::time_text(time::now()), gid));

  auto list = call("GET", "/api/users", std::nullopt, bearer(tok));
  ASSERT_EQ(list.status, 200);
  auto users = obj(list)["users"].as_array();
  ASSERT_EQ(users.size(), 2u);
  // The list blanks email, verified and status for everyone, the caller included, but does show
  // the ban and its reason.
  for (auto& u : users) {
    EXPECT_EQ(u.at("email"), "");
    EXPECT_TRUE(u.at("verified").is_null());
    EXPECT_EQ(u.at("status"), "");
    if (u.at("id").as_string() == gid) {
      EXPECT_FALSE(u.at("banned_at").is_null());
      EXPECT_EQ(u.at("ban_reason"), "rude");
    }
  }
  // The lookup of a single account hides more than the list: for the same banned account the ban
  // and its reason are blank here as well.
  auto one = call("GET", "/api/users/" + gid, std::nullopt, bearer(tok));
  ASSERT_EQ(one.status, 200);
  auto u = obj(one)["user"].as_object();
  EXPECT_TRUE(u["banned_at"].is_null());
  EXPECT_EQ(u["ban_reason"], "");
  EXPECT_EQ(u["email"], "");
  std::vector<std::string> keys;
  for (auto& kv : u) keys.emplace_back(kv.key());
  // Compares the order as well as the names, since a Boost.JSON object iterates in the order its
  // keys were inserted. Adding, dropping or moving a field in the answer fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "nickname", "email", "verified", "avatar_url",
                                            "banner_url", "bio", "avatar_border_color", "role", "status", "banned_at",
                                            "ban_reason", "theme_mode", "theme_id", "created_at"}));

  auto missing = call("GET", "/api/users/does-not-exist", std::nullopt, bearer(tok));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(err_msg(missing), "User not found");

  // The caller's own record carries real values in fields that the routes above blank out, such as
  // verified and status.
  auto me = obj(call("GET", "/api/me", std::nullopt, bearer(tok)))["user"].as_object();
  EXPECT_EQ(me["verified"], true);
  EXPECT_EQ(me["status"], "offline");
  EXPECT_EQ(me["theme_mode"], "");
}

TEST_F(AccountsHttp, LegalDocumentRoutesAndEula) {
  struct Case { std::string path; int status; std::string code; };
  // Document and language match without regard to case, as "EULA/EN" shows. In the last case both
  // parts are wrong and the answer is INVALID_DOC, so the document is checked before the language.
  std::vector<Case> cases = {
      {"/api/legal/embed/EULA/EN", 200, ""},
      {"/api/legal/embed/privacy/zh-TW", 200, ""},
      {"/api/legal/embed/eula/fr", 400, "INVALID_LANG"},
      {"/api/legal/embed/terms/fr", 400, "INVALID_DOC"},
  };
  for (auto& c : cases) {
    auto r = call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
      // 86400 seconds is one day of caching. The advertised URLs carry the version in v, so a new
      // version gets a new address and is not answered from an old cached copy.
      EXPECT_EQ(r.header("Cache-Control").value_or(""), "public, max-age=86400, no-transform");
      EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
      EXPECT_NE(r.body.find("<html"), std::string::npos);
    } else {
      // Compared as whole text, which also shows that these errors carry a code and no message.
      EXPECT_EQ(r.body, R"({"error":{"code":")" + c.code + R"("}})");
    }
  }
  auto v = call("GET", "/api/legal/versions");
  ASSERT_EQ(v.status, 200);
  auto vo = obj(v);
  EXPECT_EQ(vo["eula"], "2026-10-16");
  EXPECT_EQ(vo["urls"].at("privacy_embed_url"), "/api/legal/embed/privacy/{lang}?v=2026-10-16");
  EXPECT_EQ(vo["urls"].as_object().size(), 6u);

  // The order matters: the first account becomes the owner, so olga has to sign up before mike for
  // the two answers below to differ.
  auto owner = signed_up("olga");
  auto member = signed_up("mike");
  auto m = call("POST", "/api/eula/accept", "", bearer(std::string(member["access_token"].as_string())));
  EXPECT_EQ(m.status, 403);
  EXPECT_EQ(err_msg(m), "Owner only");
  auto o = call("POST", "/api/eula/accept", "", bearer(std::string(owner["access_token"].as_string())));
  ASSERT_EQ(o.status, 200) << o.body;
  EXPECT_EQ(obj(o)["eula_accepted"], true);
  EXPECT_EQ(*db::get_server_setting(*db_, "eula_accepted"), "true");
  // The time in the answer must be the very text that was stored, not a second reading of the
  // clock.
  EXPECT_EQ(*db::get_server_setting(*db_, "eula_accepted_at"), std::string(obj(o)["eula_accepted_at"].as_string()));
}

}  // namespace
