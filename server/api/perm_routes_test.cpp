// The permission gate, the registry and server-status routes, the per-address
// rate limits and the IP-ban check, from outside: the real binary over HTTP.
// Each scenario speaks for its own client address through X-Forwarded-For (the
// loopback peer is a trusted proxy by default), so limits and bans of one
// scenario never touch another.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/timeutil.h"
#include "db/record.h"
#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/test_server.h"

using namespace qirova;
using testutil::HttpResponse;
using testutil::TestServer;
namespace json = boost::json;

namespace {

using testutil::client_headers;

// The members are static because gtest builds a new Fixture object for each test, while the server
// process and its three accounts are made once for the suite. Whatever one test stores, such as a
// ban, is therefore still there for the next.
struct Fixture : ::testing::Test {
  static inline std::unique_ptr<TestServer> server;
  static inline std::string owner, admin, member;  // access tokens

  static void SetUpTestSuite() {
    auto s = TestServer::start();
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
    // No role is written here for owner1, yet the status test expects its token to pass the
    // manage_security gate, so keep it as the first account to sign up.
    owner = sign_up("owner1", "10.1.0.1");
    member = sign_up("member1", "10.1.0.2");
    std::string admin_id;
    admin = sign_up("admin1", "10.1.0.3", &admin_id);
    ASSERT_FALSE(owner.empty());
    ASSERT_FALSE(member.empty());
    ASSERT_FALSE(admin.empty());
    // Make the third account an administrator the way the role route would store it.
    auto d = open_db();
    ASSERT_TRUE(d);
    // The admin token was issued before this update. The status test expects 200 with that same
    // token, so it also checks that a role changed later takes effect without a new login.
    ASSERT_TRUE(d->exec("UPDATE users SET role = 'admin' WHERE id = ?", admin_id));
  }
  static void TearDownTestSuite() { server.reset(); }

  // Opens a second connection to the database file the running server is using. Returns null on
  // failure, so callers assert on the pointer before they use it.
  static std::unique_ptr<db::Db> open_db() {
    auto d = db::Db::open((server->data_dir() / "qiro.db").string());
    if (!d) return nullptr;
    (void)(*d)->exec_script("PRAGMA busy_timeout=5000");
    // With the timeout set above, SQLite waits up to 5000 ms for a lock held by the server instead
    // of failing at once with a busy error.
    return std::move(*d);
  }

  // Registers, signs the current legal documents and returns the access token.
  static std::string sign_up(const std::string& name, const std::string& ip, std::string* id = nullptr) {
    auto a = testutil::sign_up(*server, name, ip);
    if (id) *id = a.id;
    return a.token;
  }

  // An empty token makes the request anonymous, which the 401 checks rely on.
  static Result<HttpResponse> get(const std::string& path, const std::string& ip, const std::string& token = "") {
    return server->get(path, client_headers(ip, token));
  }
};

void expect_request_id(const HttpResponse& r) {
  auto id = r.header("X-Request-ID");
  // A fatal assertion in a helper leaves only the helper. It protects the dereference below, but
  // the calling test carries on.
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 8u);
}

}  // namespace

TEST_F(Fixture, RegistryInOrderForAnySignedInUser) {
  auto r = get("/api/permissions/registry", "10.1.0.2", member);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto want = json::parse(R"({"permissions":[
    {"key":"administrator","category":"general"},{"key":"manage_server","category":"server"},
    {"key":"manage_system","category":"server"},{"key":"manage_security","category":"server"},
    {"key":"manage_channels","category":"channels"},{"key":"manage_roles","category":"roles"},
    {"key":"manage_expressions","category":"content"},{"key":"manage_content","category":"content"},
    {"key":"moderate_members","category":"moderation"},{"key":"moderate_messages","category":"moderation"},
    {"key":"view_audit_log","category":"moderation"},{"key":"manage_ai","category":"ai"}]})");
  // Comparing parsed values makes the order of the array count, while the order of keys inside
  // each object does not.
  EXPECT_EQ(testutil::json_body(*r), want);

  auto anon = get("/api/permissions/registry", "10.1.0.2");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
}

TEST_F(Fixture, ServerStatusIsGatedByManageSecurity) {
  // No token: the authentication answers before any permission check.
  auto anon = get("/api/server-status", "10.1.0.9");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);

  auto m = get("/api/server-status", "10.1.0.2", member);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 403);
  // The body is compared as a whole, so the refusal must name the missing key both in the message
  // and in the details.
  EXPECT_EQ(testutil::json_body(*m), json::parse(R"({"error":{"code":"FORBIDDEN","message":"Missing permission: manage_security",
                                        "details":{"permission":"manage_security"}}})"));

  for (const auto& [who, token] : {std::pair{"owner", owner}, std::pair{"admin", admin}}) {
    SCOPED_TRACE(who);
    auto r = get("/api/server-status", "10.1.0.1", token);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(testutil::json_body(*r), json::parse(R"({"edition":"Torvane","jwt_secret_origin":"auto_generated",
                                          "protocol":"B3","version":"B2.6.62"})"));
  }
}

TEST_F(Fixture, SixthLoginIsRateLimitedThenTheAddressIsBanned) {
  const std::string ip = "10.2.0.1";
  // The account exists and only the password is wrong, so the attempts get as far as a real login
  // failure.
  json::object login{{"username", "member1"}, {"password", "wrong-password1"}};
  const std::string body = json::serialize(login);
  // Runs attempts 1 to 5 (i = 0 to 4). Only 429 and 403 are ruled out; the exact status of a
  // failed login is not this test's concern.
  for (int i = 0; i < 5; ++i) {
    auto r = server->post("/api/auth/login", body, client_headers(ip));
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 429) << i;
    EXPECT_NE(r->status, 403) << i;
  }
  auto sixth = server->post("/api/auth/login", body, client_headers(ip));
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->status, 429);
  EXPECT_EQ(testutil::json_body(*sixth), json::parse(R"({"error":{"code":"RATE_LIMITED",
                                            "message":"Too many requests, please slow down","details":{}}})"));
  expect_request_id(*sixth);

  // The request that crosses the limit still gets 429. The ban shows from the next one, which gets
  // 403.
  auto seventh = server->post("/api/auth/login", body, client_headers(ip));
  ASSERT_TRUE(seventh);
  EXPECT_EQ(seventh->status, 403);
  EXPECT_EQ(testutil::json_body(*seventh),
            json::parse(R"({"error":{"code":"IP_BANNED","message":"Your IP has been banned","details":{}}})"));
  expect_request_id(*seventh);

  auto d = open_db();
  ASSERT_TRUE(d);
  // The expectations in the callback run only if a row arrives. Without this flag a missing ban
  // would pass unnoticed.
  bool found = false;
  ASSERT_TRUE(d->query("SELECT reason, banned_by, source, expires_at FROM ip_bans WHERE ip = ?",
                       [&](const db::Row& row) {
                         found = true;
                         EXPECT_EQ(row.text(0), "Rate limit exceeded on login (auto)");
                         EXPECT_EQ(row.text(1), "system");
                         EXPECT_EQ(row.text(2), "auto_rate_limit");
                         // A null expiry must not reach parse_time. The assertion leaves only the
                         // callback, not the test.
                         ASSERT_FALSE(row.is_null(3));
                         auto left = db::parse_time(row.text_view(3)) - time::now();
                         // The ban lasts five minutes and was stored a moment ago, so at most 5
                         // are left. The lower bound of 4 gives a slow run up to a minute.
                         EXPECT_GT(left, std::chrono::minutes(4));
                         EXPECT_LE(left, std::chrono::minutes(5));
                       },
                       ip));
  EXPECT_TRUE(found);

  // The banned address reaches the directory routes and nothing else.
  const std::string icon = "/uploads/hub/0123456789abcdef0123456789abcdef";
  struct Case {
    std::string method, path;
    bool exempt;
  };
  // The near misses matter most: the same icon path is refused with .gif or with POST, though
  // .png, .webp and .jpg are open to reads.
  const Case cases[] = {
      {"GET", "/api/hub", true},          {"POST", "/api/hub", true},          {"GET", icon + ".png", true},
      {"HEAD", icon + ".webp", true},     {"GET", icon + ".jpg", true},        {"GET", icon + ".gif", false},
      {"POST", icon + ".png", false},     {"GET", "/api/version", false},      {"GET", "/", false},
      {"GET", "/api/permissions/registry", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    testutil::HttpRequest req;
    req.method = c.method;
    req.url = server->url(c.path);
    req.headers = client_headers(ip);
    auto r = testutil::http_do(req);
    ASSERT_TRUE(r);
    // A route may answer 403 for reasons of its own, so the ban is recognised by its code in the
    // body.
    bool refused = r->status == 403 && r->body.find("IP_BANNED") != std::string::npos;
    // A HEAD response carries no body to search, so the status alone has to decide.
    if (c.method == "HEAD") refused = r->status == 403;
    EXPECT_EQ(refused, !c.exempt) << r->status << " " << r->body;
  }
  // Other addresses are untouched.
  auto other = get("/api/version", "10.2.0.2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
}

TEST_F(Fixture, RefreshBucketLimitsButNeverBans) {
  const std::string ip = "10.3.0.1";
  const std::string body = R"({"refresh_token":"not-a-token"})";
  int limited = 0;
  // Sends 602 requests: i = 0 to 599 use up the allowance of 600, and i = 600 and 601 get 429,
  // which gives the count of 2 below.
  for (int i = 0; i < 602; ++i) {
    auto r = server->post("/api/auth/refresh", body, client_headers(ip));
    ASSERT_TRUE(r);
    if (r->status == 429) {
      ++limited;
      EXPECT_GE(i, 600);
      EXPECT_NE(r->body.find("RATE_LIMITED"), std::string::npos);
    }
    // Stops at the first 403, since a ban would make the remaining requests pointless.
    ASSERT_NE(r->status, 403) << i;
  }
  EXPECT_EQ(limited, 2);
  auto after = get("/api/version", ip);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  auto d = open_db();
  ASSERT_TRUE(d);
  auto n = d->scalar_int("SELECT COUNT(*) FROM ip_bans WHERE ip = ?", ip);
  ASSERT_TRUE(n);
  // A null count becomes -1, so it fails the check instead of passing for zero.
  EXPECT_EQ(n->value_or(-1), 0);
}
