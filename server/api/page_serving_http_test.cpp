// Hosted pages for members and visitors, from outside: view tickets from the channel
// route, files under /p/ with their headers, redirects and refusals, view counts
// written at shutdown, and serving while the site is replaced.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <thread>

#include "testutil/page_test_util.h"
#include "common/encoding.h"
#include "testutil/raw_socket.h"

using namespace qirova;
using namespace qirova::testfix;
namespace fs = std::filesystem;

namespace {

// The policy is spelled out here instead of taken from kPageCSP, so a change to the server's
// constant makes these tests fail until both agree.
const std::string kCSP =
    "default-src 'self' data: blob: https:; script-src 'self' 'unsafe-inline' 'unsafe-eval' https:; "
    "style-src 'self' 'unsafe-inline' https:; img-src 'self' data: blob: https:; font-src 'self' data: https:; "
    "connect-src 'self' https:; media-src 'self' data: blob: https:; frame-src 'self' https:; "
    "frame-ancestors 'self'; base-uri 'self'; form-action 'self' https:; object-src 'none'; "
    "sandbox allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox";

// PAGE.HTML tests an extension in capitals, and docs/ has an index.html of its own to show that a
// subfolder gets no default file. The "site/" prefix is dropped when the archive is unpacked.
constexpr std::string_view kSite =
    "add('site/index.html', '<h1>hello</h1>')\nadd('site/app.js', 'var a = 1;')\nadd('site/PAGE.HTML', 'upper')\n"
    "add('site/docs/index.html', 'docs')\nadd('site/docs/x.js', 'x')";

// The ids of a hosted page and of the channel that shows it; both are empty when creating the page
// failed.
struct Site {
  std::string id, channel;
};

// A page with its public page channel.
Site make_page(LiveServer& s, const std::string& slug) {
  auto z = make_zips({std::string(kSite)});
  auto r = send_form(s, "POST", "/api/admin/pages", "owner1", {{"zip", z[0], true}, {"title", "T " + slug}, {"slug", slug}});
  EXPECT_EQ(r.status, 201) << r.raw;
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded above
  // and an empty Site handed back.
  if (r.status != 201) return {};
  Site out{std::string(r.at("page").at("id").as_string()), ""};
  out.channel = s.channel("owner1", {{"name", slug}, {"type", "page"}, {"config", "{\"page_id\":\"" + out.id + "\"}"}});
  return out;
}

// Redirects are not followed, so tests can read the 302 or 301 and its Location. A failed transfer
// is recorded and gives a default response, which spares callers from testing the result before
// using it.
testutil::HttpResponse get(LiveServer& s, const std::string& path, std::vector<std::pair<std::string, std::string>> h = {}) {
  auto r = testutil::http_get(s.server->url(path), std::move(h));
  EXPECT_TRUE(r) << path;
  return r ? *r : testutil::HttpResponse{};
}

// Checks the headers that must be on every kind of answer, and that none sets a cookie; the label
// tells which request failed.
void expect_page_headers(const testutil::HttpResponse& r, const std::string& what) {
  EXPECT_EQ(r.header("Content-Security-Policy").value_or(""), kCSP) << what;
  EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff") << what;
  EXPECT_EQ(r.header("Referrer-Policy").value_or(""), "no-referrer") << what;
  EXPECT_EQ(r.header("X-Frame-Options").value_or(""), "SAMEORIGIN") << what;
  EXPECT_FALSE(r.header("Set-Cookie")) << what;
}

std::string ticket_of(LiveServer& s, const std::string& channel, const std::string& uid) {
  auto r = s.call("GET", "/api/channels/" + channel + "/page", uid);
  EXPECT_EQ(r.status, 200) << r.raw;
  return r.status == 200 ? std::string(r.at("ticket").as_string()) : "";
}

// One request with its bytes as written (no client-side path cleaning); the status.
int raw_status(LiveServer& s, const std::string& path) {
  // The status is cut out by position: "HTTP/1.1 " takes 9 characters and the code the next 3, so
  // an answer under 12 characters gives 0. "Connection: close" makes the server end the connection
  // after its answer.
  std::string res = testutil::exchange(s.server->port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  if (res.size() < 12) return 0;
  return std::atoi(res.substr(9, 3).c_str());
}

// The server and both pages are shared, and so is the external switch of a page. A test that
// depends on the switch sets it first instead of relying on the order of the tests.
class PageServing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s = new LiveServer();
    s->user("owner1", "owner");
    s->user("member1", "member");
    page = make_page(*s, "my-page");
    other = make_page(*s, "other-page");
  }
  static void TearDownTestSuite() {
    delete s;
    s = nullptr;
  }
  static void external(const Site& p, bool on) {
    ASSERT_EQ(s->call("PUT", "/api/admin/pages/" + p.id + "/external", "owner1", json::value{{"enabled", on}}).status, 200);
  }
  static inline LiveServer* s = nullptr;
  static inline Site page, other;
};

TEST_F(PageServing, TicketRoute) {
  auto r = s->call("GET", "/api/channels/" + page.channel + "/page", "member1");
  ASSERT_EQ(r.status, 200) << r.raw;
  std::string t(r.at("ticket").as_string());
  // The ticket is a payload, a "~" and 43 more characters. It stands in a URL path as one segment,
  // so the check below allows neither "/" nor the "=" padding.
  size_t sep = t.find('~');
  ASSERT_NE(sep, std::string::npos);
  EXPECT_EQ(t.size() - sep - 1, 43u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_~"), std::string::npos);
  // The payload is plain JSON in base64url and can be read without any key.
  auto payload = enc::unbase64url(t.substr(0, sep));
  ASSERT_TRUE(payload);
  auto claims = json::parse(*payload).as_object();
  std::vector<std::string> keys;
  // Boost.JSON objects keep the order of insertion, so this compares the order of the keys in the
  // payload as well as their names.
  for (auto& kv : claims) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"p", "u", "i", "e"}));
  EXPECT_EQ(claims.at("p"), page.id.c_str());
  EXPECT_EQ(claims.at("u"), "member1");
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t exp = claims.at("e").as_int64();
  // 1,800,000 milliseconds are 30 minutes; the minute of tolerance covers the time between issuing
  // and checking.
  EXPECT_NEAR(double(exp - now_ms), 1800000.0, 60000.0);
  std::string at(r.at("ticket_expires_at").as_string());
  EXPECT_EQ(at.size(), 20u) << at;  // "YYYY-MM-DDThh:mm:ssZ"
  EXPECT_TRUE(at.ends_with("Z"));
  EXPECT_EQ(r.at("page"), (json::value{{"id", page.id}, {"slug", "my-page"}, {"title", "T my-page"}, {"description", ""},
                                       {"thumbnail_url", ""}}));

  std::string text = s->channel("owner1", {{"name", "plain"}, {"type", "text"}});
  auto bad = s->call("GET", "/api/channels/" + text + "/page", "member1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(err_message(bad), "Channel is not a page channel");
  // The page is the same as before, and member1 sees it through the public channel. The refusal
  // therefore depends on the channel asked for, not on the page.
  std::string hidden = s->channel("owner1", {{"name", "hidden"}, {"type", "page"}, {"is_private", true},
                                             {"config", "{\"page_id\":\"" + page.id + "\"}"}});
  auto forbidden = s->call("GET", "/api/channels/" + hidden + "/page", "member1");
  EXPECT_EQ(forbidden.status, 403) << forbidden.raw;
  EXPECT_EQ(err_message(forbidden), "No access to this channel");
  auto missing = s->call("GET", "/api/channels/nope/page", "member1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(err_message(missing), "Channel not found");
}

TEST_F(PageServing, MemberWithTicketOnAPrivatePage) {
  external(page, false);
  std::string t = ticket_of(*s, page.channel, "member1");
  // The redirect must keep the ticket in the path, or the member would land on the refused address
  // without one.
  auto r = get(*s, "/p/my-page/_t/" + t);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location").value_or(""), "/p/my-page/_t/" + t + "/");
  expect_page_headers(r, "302");
  r = get(*s, "/p/my-page/_t/" + t + "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<h1>hello</h1>");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-cache, no-store, must-revalidate");
  // Guards the copy of the policy above against an accidental edit.
  EXPECT_EQ(kCSP.size(), 454u);
  expect_page_headers(r, "index");
  r = get(*s, "/p/my-page/_t/" + t + "/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Cache-Control").value_or(""), "private, max-age=300");
  // Waiting comes first: the search for the ticket on the next line proves something only once
  // this request's line is in the log.
  EXPECT_TRUE(s->server->wait_file_contains("qiro.log", "/p/my-page/_t/[REDACTED]/app.js"));
  EXPECT_EQ(testutil::read_file(s->server->data_dir() / "qiro.log").find(t), std::string::npos);

  // Refused the same way, with no body: no ticket, a changed character, "=" appended,
  // a ticket of another page.
  std::string changed = t;
  // Picks a letter that is sure to differ: "A" becomes "B", anything else becomes "A". Position 5
  // lies in the payload, before the "~".
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  // A valid ticket in itself, but issued for the other page.
  std::string foreign = ticket_of(*s, other.channel, "member1");
  for (auto path : {std::string("/p/my-page/"), "/p/my-page/_t/" + changed + "/", "/p/my-page/_t/" + t + "=/",
                    "/p/my-page/_t/" + foreign + "/", std::string("/p/my-page/app.js")}) {
    r = get(*s, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
    expect_page_headers(r, path);
  }
  // A path without a slug opens no page, yet its 404 must still carry the page headers.
  r = get(*s, "/p/");
  EXPECT_EQ(r.status, 404);
  expect_page_headers(r, "/p/");
}

TEST_F(PageServing, ExternalPageFileSteps) {
  external(page, true);
  auto r = get(*s, "/p/my-page");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location").value_or(""), "/p/my-page/");
  r = get(*s, "/p/my-page/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Cache-Control").value_or(""), "public, max-age=300");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/javascript; charset=utf-8");
  // Kept to send back as If-Modified-Since below, where the same time must give a 304.
  std::string modified = r.header("Last-Modified").value_or("");
  EXPECT_FALSE(modified.empty());
  r = get(*s, "/p/my-page/app.js", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(r.status, 206);
  // Both ends of a byte range are included, so 0-3 means four bytes.
  EXPECT_EQ(r.body, "var ");
  r = get(*s, "/p/my-page/app.js", {{"If-Modified-Since", modified}});
  EXPECT_EQ(r.status, 304);
  expect_page_headers(r, "304");
  r = get(*s, "/p/my-page/index.html");
  EXPECT_EQ(r.status, 301);
  // Relative to "/p/my-page/index.html" this leads to "/p/my-page/"; with a ticket in the path it
  // would stay there too.
  EXPECT_EQ(r.header("Location").value_or(""), "./");
  expect_page_headers(r, "301");
  // docs/ has an index.html, but only the top of a page gets a default file. On the next line the
  // slug is matched as written, unlike on creation, where capitals are lowered.
  EXPECT_EQ(get(*s, "/p/my-page/docs/").status, 404);
  EXPECT_EQ(get(*s, "/p/MY-PAGE/").status, 404);
  r = get(*s, "/p/my-page/PAGE.HTML");
  EXPECT_EQ(r.status, 200);
  // The check for HTML files compares lower-case endings only, so this one is cached like any
  // other file.
  EXPECT_EQ(r.header("Cache-Control").value_or(""), "public, max-age=300");
  // The first path leads to no file in the page's folder and ends as a 404. The second resolves to
  // the existing app.js, passes the file checks and is stopped only by the later rule against
  // "..", hence the 400.
  EXPECT_EQ(raw_status(*s, "/p/my-page/../../qiro.db"), 404);
  EXPECT_EQ(raw_status(*s, "/p/my-page/docs/../app.js"), 400);
  auto head = testutil::http_do({.method = "HEAD", .url = s->server->url("/p/my-page/app.js")});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  expect_page_headers(*head, "HEAD");
  // Makes the shared page private again for the tests that follow.
  external(page, false);
}

// Requests run while the site is swapped underneath them. A 404 is allowed because a file may be
// absent for a moment during the swap; a 500 or a broken connection is not.
TEST_F(PageServing, ServingWhileReplacedAnswersOnly200Or404) {
  Site p = make_page(*s, "busy-page");
  external(p, true);
  auto z = make_zips({"add('index.html','a')\nfor i in range(20): add('f%d.js' % i, 'a' * 4096)",
                      "add('index.html','b')\nfor i in range(20): add('f%d.js' % i, 'b' * 4096)"});
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, served{0};
  std::vector<std::thread> clients;
  // Each client makes 25 requests. (c + i) % 20 stays within f0 to f19, which exist in both sites,
  // and starts every client at another file. The client number is copied into the thread because
  // the loop goes on changing it.
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < 25; ++i) {
        auto r = testutil::http_get(s->server->url("/p/busy-page/f" + std::to_string((c + i) % 20) + ".js"));
        if (!r || (r->status != 200 && r->status != 404)) {
          ++bad;
          ADD_FAILURE() << (r ? std::to_string(r->status) + " " + r->body : r.error().message);
        }
        else ++served;
      }
    });
  // The two archives alternate, so each replacement after the first really changes the content.
  for (int i = 0; i < 5; ++i) {
    auto r = send_form(*s, "PUT", "/api/admin/pages/" + p.id + "/zip", "owner1", {{"zip", z[i % 2], true}});
    EXPECT_EQ(r.status, 200) << r.raw;
  }
  for (auto& t : clients) t.join();
  done = true;
  EXPECT_EQ(bad.load(), 0);
  // Eight clients with 25 requests each; the number includes the 404 answers.
  EXPECT_EQ(served.load(), 200);
}

// Views counted per request and written at shutdown: 2 with a member's ticket, 3 without.
TEST(PageViews, CountedAndWrittenAtShutdown) {
  // Declared outside the block so that the data directory outlives the server and the database can
  // be read after it has stopped.
  testutil::TempDir data;
  std::string id;
  {
    LiveServer s({{"DATA_DIR", data.path().string()}});
    s.user("owner1", "owner");
    s.user("member1", "member");
    Site p = make_page(s, "counted");
    id = p.id;
    ASSERT_EQ(s.call("PUT", "/api/admin/pages/" + p.id + "/external", "owner1", json::value{{"enabled", true}}).status, 200);
    std::string t = ticket_of(s, p.channel, "member1");
    EXPECT_EQ(get(s, "/p/counted/_t/" + t + "/").status, 200);
    EXPECT_EQ(get(s, "/p/counted/_t/" + t + "/app.js").status, 200);
    // The three requests without a ticket follow: a full answer, a partial one and a not-modified
    // one, each counted as external. The two above count as internal although the page is open to
    // visitors, because they carry a ticket.
    auto full = get(s, "/p/counted/app.js");
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(get(s, "/p/counted/app.js", {{"Range", "bytes=0-1"}}).status, 206);
    EXPECT_EQ(get(s, "/p/counted/app.js", {{"If-Modified-Since", full.header("Last-Modified").value_or("")}}).status, 304);
    EXPECT_EQ(get(s, "/p/counted").status, 302);  // not a file: not counted
    // The signal asks for an orderly shutdown, during which the buffered counts reach the
    // database. Waiting for the exit ensures that they are written before the file is opened
    // below.
    s.server->process().signal(SIGTERM);
    auto st = s.server->process().wait_exit(30s);
    ASSERT_TRUE(st);
  }
  auto db = db::Db::open((data.path() / "qiro.db").string());
  ASSERT_TRUE(db);
  // The view rows are keyed by UTC date, so the day is built with gmtime_r and not from local
  // time.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  auto in = (*db)->scalar_int("SELECT pv_internal FROM page_view_dailies WHERE page_id = ? AND date = ?", id, std::string(day));
  auto ex = (*db)->scalar_int("SELECT pv_external FROM page_view_dailies WHERE page_id = ? AND date = ?", id, std::string(day));
  // The query must have worked and found a value before the double dereference below; a missing
  // row stops the test here.
  ASSERT_TRUE(in && *in && ex && *ex);
  EXPECT_EQ(**in, 2);
  EXPECT_EQ(**ex, 3);
}

}  // namespace
