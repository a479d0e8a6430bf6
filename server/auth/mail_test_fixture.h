/*
 * Starts an SMTP peer, a server that mails through it and a separate database connection, and
 * shares them among the tests of a suite through static pointers. `SetUpTestSuite` builds them in
 * order of dependency, and `SetUp` checks the result before a test uses them. The request helpers
 * record a transport failure as a test failure and hand back an empty response, so the caller
 * still runs on. Settings and received mails carry over between tests, as nothing here resets
 * them.
 */
#pragma once
// A server binary whose mail goes to a real SMTP peer (aiosmtpd on 127.0.0.1, STARTTLS
// under a test CA, AUTH PLAIN), set up once per suite from the MAIL_* variables, with
// an owner and a member already signed up. Helpers for the mail and password tests.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <optional>
#include <thread>

#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/fake_smtp.h"
#include "testutil/test_server.h"

namespace qirova::testutil::mailtest {

namespace json = boost::json;

inline constexpr std::string_view kSmtpPass = "imported-Pa55-for-relay";

inline std::string next_ip() {
  static std::atomic<int> n{1};
  int i = ++n;
  return "10.22." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Empty when the body is no object or holds no error object with a code, so a test can compare the
// result without checking the shape first.
inline std::string err_code(const HttpResponse& r) {
  auto v = json_body(r);
  auto* e = v.is_object() ? v.as_object().if_contains("error") : nullptr;
  return e && e->is_object() && e->as_object().contains("code") ? std::string(e->at("code").as_string()) : "";
}
inline std::string err_msg(const HttpResponse& r) {
  auto v = json_body(r);
  auto* e = v.is_object() ? v.as_object().if_contains("error") : nullptr;
  return e && e->is_object() && e->as_object().contains("message") ? std::string(e->at("message").as_string()) : "";
}

inline HttpResponse post_json(const TestServer& s, std::string_view path, const json::object& body, const std::string& token = "") {
  auto r = s.post(path, json::serialize(body), client_headers(next_ip(), token));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : HttpResponse{};
}

inline HttpResponse do_req(const TestServer& s, std::string method, std::string_view path, std::optional<std::string> body,
                    const std::string& token) {
  HttpRequest q;
  q.method = std::move(method);
  q.url = s.url(path);
  q.headers = client_headers(next_ip(), token);
  q.body = std::move(body);
  auto r = http_do(q);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : HttpResponse{};
}

// Opens the same file the server writes to. The busy timeout makes a statement wait up to 5000 ms
// for the server's lock instead of failing at once. Null when the file can't be opened.
inline std::unique_ptr<db::Db> open_db(const TestServer& s) {
  auto d = db::Db::open((s.data_dir() / "qiro.db").string());
  EXPECT_TRUE(d) << d.error().message;
  if (!d) return nullptr;
  (void)(*d)->exec_script("PRAGMA busy_timeout=5000;");
  return std::move(*d);
}

class MailServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = FakeSmtp::start();
    ASSERT_TRUE(f) << f.error().message;
    // The peer has to run before the server starts, because its port and CA file go into the
    // server's environment below.
    smtp_ = std::move(*f).release();
    TestServerOptions opt;
    opt.env = {{"JWT_SECRET", "mail-test-secret-0b1c2d3e4f5a6b7c8d9e"},
               {"TRUSTED_PROXIES", "127.0.0.1,::1"},
               {"MAIL_PROVIDER", "smtp"},
               {"SMTP_HOST", "127.0.0.1"},
               {"SMTP_PORT", std::to_string(smtp_->port())},
               {"MAIL_USER", "relay-user"},
               {"MAIL_PASS", std::string(kSmtpPass)},
               {"MAIL_FROM", "noreply@example.test"},
               {"BASE_URL", "https://chat.example.test"},
               {"SMTP_CA_FILE", smtp_->ca_file()}};
    auto s = TestServer::start(opt);
    ASSERT_TRUE(s) << s.error().message;
    srv_ = std::move(*s).release();
    db_ = open_db(*srv_).release();
    owner_ = new Account(sign_up(*srv_, "owner", next_ip()));
    member_ = new Account(sign_up(*srv_, "member1", next_ip()));
  }
  // The static pointers own their objects. Deleting null does nothing, so this also works when the
  // setup stopped halfway. The database connection goes before the server, and the peer last.
  static void TearDownTestSuite() {
    delete db_;
    delete owner_;
    delete member_;
    delete srv_;
    delete smtp_;
  }
  // A fatal assertion in `SetUpTestSuite` returns early and leaves the later pointers null;
  // `open_db` can also yield null without stopping it.
  void SetUp() override { ASSERT_TRUE(srv_ && db_ && owner_ && !owner_->token.empty()); }

  // Writes straight to the table, past the server's own routes. A key that already exists gets the
  // new value but keeps its old `updated_at`.
  static void set_setting(const std::string& k, const std::string& v) {
    ASSERT_TRUE(db_->exec("INSERT INTO server_settings (key, value, updated_at) VALUES (?, ?, '2026-01-01') "
                          "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                          k, v));
  }
  // A `port` of 0 stands for the running peer's port; another value points the server elsewhere.
  // The port is sent as a string.
  static json::object settings_body(const std::string& pass, const std::string& provider = "SMTP",
                                    int port = 0) {
    return json::object{{"provider", provider},
                        {"smtp_host", "127.0.0.1"},
                        {"smtp_port", std::to_string(port ? port : smtp_->port())},
                        {"user", "relay-user"},
                        {"pass", pass},
                        {"from", "noreply@example.test"},
                        {"from_name", ""},
                        {"base_url", "https://chat.example.test"}};
  }
  // Sends a test mail and returns what the peer received.
  static std::optional<ReceivedMail> test_mail(const std::string& to = "ops@example.test") {
    // The count taken before the request is the index of the next mail: with 2 mails held, this
    // waits for 3 and returns `mails()[2]`. Another mail arriving in between would be returned
    // instead.
    size_t before = smtp_->mails().size();
    auto r = post_json(*srv_, "/api/admin/email-test", {{"to", to}}, owner_->token);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_body(r), json::parse(R"({"success":true,"message":"Test email sent"})")) << r.body;
    if (!smtp_->wait_mails(before + 1)) return std::nullopt;
    return smtp_->mails()[before];
  }
  // Covers all mails the peer holds, including those from earlier tests; mails without a link
  // token are skipped.
  static std::vector<std::string> tokens_seen() {
    std::vector<std::string> out;
    for (auto& m : smtp_->mails())
      if (auto t = link_token(m.body()); !t.empty()) out.push_back(t);
    return out;
  }

  static inline FakeSmtp* smtp_ = nullptr;
  static inline TestServer* srv_ = nullptr;
  static inline db::Db* db_ = nullptr;
  static inline Account* owner_ = nullptr;
  static inline Account* member_ = nullptr;
};

}  // namespace qirova::testutil::mailtest
