// Link previews seen from outside: gateway frames, stored rows and the page server's
// request log, with the server allowed to reach one local page server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "testutil/fake_https.h"
#include "testutil/raw_socket.h"
#include "testutil/sanitizer.h"
#include "testutil/wait.h"

namespace qirova::testfix {
namespace {

using Clock = std::chrono::steady_clock;

// A listener nobody may reach: any connection to it shows up as a pending accept.
struct Canary {
  int fd = -1;
  // Filled in by listen_loopback; tests build from it the links that must not be followed.
  int port = 0;
  Canary() { fd = testutil::listen_loopback(&port); }
  ~Canary() { ::close(fd); }
  // A listening socket polls as readable while a connection waits to be accepted. Nothing here
  // accepts, so one connection made at any time keeps this true. The timeout of 0 makes it a look
  // and not a wait.
  bool touched() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

// One scripted answer of the page server: status 200, the body, its content type and a delay
// before it is sent.
json::object html(std::string body, std::string type = "text/html", int delay_ms = 0) {
  return {{"status", 200}, {"body", std::move(body)}, {"headers", {{"Content-Type", type}}}, {"delay_ms", delay_ms}};
}
// The target may be a path or a full URL; the script uses both.
json::object redirect(std::string to) { return {{"status", 302}, {"headers", {{"Location", std::move(to)}}}}; }

// Has both a title element and an og:title, to show which one is taken: the tests expect " T ",
// the element's text with its spaces kept.
const char* kPageA =
    "<title> T </title><meta property=\"og:title\" content=\"X\"><meta name=\"description\" content=\"D\">";

// The page server answers from a fixed script and records what it was asked, the canary stands for
// an address out of bounds, and the real server sits between them. Tests send a message through
// send, compare the preview in its acknowledgement and then use hits to see which pages were
// fetched. Requests add up over the whole suite, so an exact count relies on no other test having
// fetched that path.
class LinkPreviewHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = testutil::FakeHttps::start_plain();
    // The order matters: script needs the ports of both listeners, and the server gets the page
    // server's port in its environment, so it must start last.
    ASSERT_TRUE(p) << p.error().message;
    page = p->release();
    canary = new Canary();
    script();
    // Names the page server's port as the one loopback port that may be reached; the canary's is
    // left out on purpose.
    srv = new LiveServer({{"QIRO_TEST_PREVIEW_LOOPBACK_PORTS", std::to_string(page->port())}});
    srv->user("own", "owner");
    chan = srv->channel("own", {{"name", "links"}, {"type", "text"}});
  }
  static void TearDownTestSuite() {
    // The server goes first, so it never runs without the pages it may still be fetching.
    delete srv;
    delete canary;
    delete page;
  }

  static void script() {
    std::string q = "http://127.0.0.1:" + std::to_string(canary->port);
    std::string base = page->origin();
    // A deep page and a gzip bomb as files.
    std::string deep;
    while (deep.size() < (1 << 20)) deep += "<div>";
    // The loop ends after 209716 tags of 5 bytes, just over 1 MiB. None is closed, so each element
    // nests inside the one before.
    page->put("deep.html", "<title>deep</title>" + deep);
    // A title followed by 50 million spaces, which gzip packs into a small file. The title comes
    // first, so it can be found without unpacking the rest.
    auto bomb = testutil::run_program(
        "/usr/bin/python3",
        {"-c", "import gzip,sys; open(sys.argv[1],'wb').write(gzip.compress(b'<title>B</title>'+b' '*50000000,6))",
         (page->root() / "bomb.gz").string()},
        std::chrono::seconds(60));
    ASSERT_TRUE(bomb) << bomb.error().message;
    auto gz = testutil::run_program(
        "/usr/bin/python3",
        {"-c", "import gzip,sys; open(sys.argv[1],'wb').write(gzip.compress(b'<title>G</title>'))",
         (page->root() / "small.gz").string()});
    ASSERT_TRUE(gz) << gz.error().message;
    json::object gzip_headers{{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}};
    // Keys are method and path as sent on the wire, so the bracket path stands here
    // percent-encoded. A query is not part of the key: "/filtered" also answers the request that
    // carries one.
    json::object a{
        {"GET /a", json::array{html(kPageA)}},
        {"GET /a2", json::array{html("<title>second</title>")}},
        {"GET /p_(b)", json::array{html("<title>parens</title>")}},
        {"GET /q", json::array{html("<title>bars</title>")}},
        {"GET /filtered", json::array{html("<title>brackets</title>")}},
        {"GET /w/A%5B1%5D", json::array{html("<title>bracket path</title>")}},
        {"GET /404", json::array{{{"status", 404}, {"body", "<title>nf</title>"}, {"headers", {{"Content-Type", "text/html"}}}}}},
        {"GET /r1", json::array{redirect("/r2")}},
        {"GET /r2", json::array{redirect(base + "/r3")}},
        {"GET /r3", json::array{redirect("/r4")}},
        {"GET /r4", json::array{html("<title>after three</title>")}},
        {"GET /s1", json::array{redirect("/s2")}},
        {"GET /s2", json::array{redirect("/s3")}},
        {"GET /s3", json::array{redirect("/s4")}},
        {"GET /s4", json::array{redirect("/s5")}},
        {"GET /s5", json::array{html("<title>too far</title>")}},
        {"GET /xhtml", json::array{html("<title>x</title>", "application/xhtml+xml")}},
        {"GET /charset", json::array{html("<title>cs</title>", "text/html; charset=utf-8")}},
        {"GET /gz", json::array{{{"status", 200}, {"body_file", "small.gz"}, {"headers", gzip_headers}}}},
        {"GET /bomb", json::array{{{"status", 200}, {"body_file", "bomb.gz"}, {"headers", gzip_headers}}}},
        {"GET /deep", json::array{{{"status", 200}, {"body_file", "deep.html"}, {"headers", {{"Content-Type", "text/html"}}}}}},
        {"GET /to-canary", json::array{redirect(q + "/x")}},
        {"GET /to-file", json::array{redirect("file:///etc/passwd")}},
        {"GET /long", json::array{html("<title>" + std::string(5000, 'L') +
                                       "</title><meta property=og:image content=\"javascript:alert(1)\">")}},
        {"GET /img", json::array{html("<title>i</title><meta property=og:image content=\"https://cdn.example/i.png\">")}},
        {"GET /never", json::array{html("<title>late</title>", "text/html", 9000)}},
    };
    // Held until the test has seen all ten asked for.
    json::object held = html("<title>s</title>");
    // Answers marked with this name wait until the test calls release("slow").
    held["hold"] = "slow";
    for (int i = 0; i < 10; ++i) a["GET /slow" + std::to_string(i)] = json::array{held};
    page->control({{"answers", a}});
  }

  // Sends one message; its MSG_ACK's url_preview (null when none).
  static json::value send(testutil::WsClient& c, const std::string& text, std::chrono::milliseconds limit = 30s) {
    // Gives each message its own client_msg_id across the suite: lp-1, lp-2 and so on.
    static std::atomic<int> seq{0};
    LiveServer::send(c, "MSG_SEND", {{"client_msg_id", "lp-" + std::to_string(++seq)}, {"channel_id", chan}, {"content", text}});
    auto ack = LiveServer::until(c, "MSG_ACK", limit);
    EXPECT_TRUE(ack) << text;
    // A missing acknowledgement returns null like a message without preview, but the check above
    // has already failed the test.
    if (!ack) return nullptr;
    return ack->at("d").at("url_preview");
  }
  // The preview travels as a string of JSON text and is unpacked here; a null stays null.
  static json::value parsed(const json::value& v) {
    return v.is_string() ? json::parse(v.as_string()) : json::value(nullptr);
  }
  // Compares the whole recorded path, query included, and counts from the start of the suite.
  static int hits(std::string_view path) {
    int n = 0;
    for (const auto& r : page->requests())
      if (r.at("path").as_string() == path) ++n;
    return n;
  }
  static std::string local(std::string_view path) { return page->origin() + std::string(path); }

  static testutil::FakeHttps* page;
  static Canary* canary;
  static LiveServer* srv;
  static std::string chan;
};
// These statics are not inline, so they need a definition outside the class.
testutil::FakeHttps* LinkPreviewHttp::page = nullptr;
Canary* LinkPreviewHttp::canary = nullptr;
LiveServer* LinkPreviewHttp::srv = nullptr;
std::string LinkPreviewHttp::chan;

TEST_F(LinkPreviewHttp, PreviewReachesAckEventAndRow) {
  auto c = srv->connect("own");
  // A second session of the same user, subscribed to the channel, sees the message as others
  // would.
  auto watcher = srv->connect("own");
  ASSERT_TRUE(c && watcher);
  LiveServer::subscribe(*watcher, chan);
  json::value want = {{"url", local("/a")}, {"title", " T "}, {"description", "D"}};
  // The full stop ends the sentence and must not become part of the link.
  auto ack = send(*c, "see " + local("/a") + ".");
  EXPECT_EQ(parsed(ack), want);
  auto ev = LiveServer::until(*watcher, "MSG_NEW");
  ASSERT_TRUE(ev);
  EXPECT_EQ(parsed(ev->at("d").at("message").at("url_preview")), want);
  auto row = srv->db->scalar_text("SELECT url_preview FROM messages WHERE content = ?", "see " + local("/a") + ".");
  // The outer optional stands for the row, the inner one for a column that may be NULL; both must
  // be set before the text is read.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(json::parse(**row), want);
  auto reqs = page->requests();
  // One fetch has served the acknowledgement, the event and the row.
  ASSERT_EQ(hits("/a"), 1);
  for (const auto& r : reqs) {
    if (r.at("path").as_string() == "/a") {
      EXPECT_EQ(r.at("headers").at("User-Agent").as_string(),
                "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                "Chrome/120.0.0.0 Safari/537.36");
    }
  }
}

TEST_F(LinkPreviewHttp, LinksRedirectsAndContent) {
  auto c = srv->connect("own");
  ASSERT_TRUE(c);
  struct Case {
    std::string text;
    std::string title;  // empty: no preview
  };
  std::string up = page->origin();
  // Turns the leading "http" into "HTTP"; a link with its scheme in capitals gets no preview.
  up.replace(0, 4, "HTTP");
  // In the first case the link keeps the bracket pair of its own path and gives up the closing one
  // of the sentence. A 404 gives no preview even with a title in its body, and a second link does
  // not stand in for the failed first. XHTML is refused, while a charset after text/html is
  // accepted.
  const Case cases[] = {
      {"(see " + local("/p_(b)") + ").", "parens"},
      {local("/q") + "||x", "bars"},
      {up + "/a", ""},
      {local("/404"), ""},
      {local("/404") + " " + local("/a2"), ""},
      {local("/r1"), "after three"},
      {local("/s1"), ""},
      {local("/xhtml"), ""},
      {local("/charset"), "cs"},
      {local("/gz"), "G"},
      {local("/filtered?filter[type]=1&sort[]=a"), "brackets"},
      {local("/w/A[1]"), "bracket path"},
  };
  for (const auto& k : cases) {
    auto p = parsed(send(*c, k.text));
    if (k.title.empty()) EXPECT_TRUE(p.is_null()) << k.text << " " << p;
    else EXPECT_EQ(p.is_object() ? p.at("title") : json::value(), json::value(k.title)) << k.text;
  }
  EXPECT_EQ(hits("/a2"), 0);  // only the first link is fetched
  // From /s1 the redirects to /s2, /s3 and /s4 are followed, so /s4 is still asked for. The chain
  // from /r1 needs just these three and ends in a page.
  EXPECT_EQ(hits("/s4"), 1);
  EXPECT_EQ(hits("/s5"), 0);  // the fourth redirect is never followed
  // The link stops at the bars; had they been kept, the recorded path would be a different one.
  EXPECT_EQ(hits("/q"), 1);
  // Brackets outside the host go out percent-encoded.
  EXPECT_EQ(hits("/filtered?filter%5Btype%5D=1&sort%5B%5D=a"), 1);
  EXPECT_EQ(hits("/w/A%5B1%5D"), 1);
}

TEST_F(LinkPreviewHttp, RefusedAddressesAreNeverDialled) {
  auto c = srv->connect("own");
  ASSERT_TRUE(c);
  std::string q = std::to_string(canary->port), p = std::to_string(page->port());
  // The total is compared, not one path, because one of the links uses the page server's allowed
  // port on the IPv6 loopback address.
  size_t before = page->requests().size();
  for (std::string link : std::vector<std::string>{"http://127.0.0.1:" + q + "/x", "http://localhost:" + q + "/x",
                           "http://[::ffff:127.0.0.1]:" + q + "/x", "http://[::1]:" + q + "/x", "http://[::1]:" + p + "/a",
                           std::string("http://10.0.0.1/x"), std::string("http://169.254.169.254/latest/meta-data/"), "https://127.0.0.1:" + q + "/"})
    EXPECT_TRUE(send(*c, link).is_null()) << link;
  EXPECT_EQ(page->requests().size(), before);
  // Here the first address is allowed and the redirect leads out of bounds, so the target of a
  // redirect has to be checked as well.
  for (std::string path : {"/to-canary", "/to-file"}) EXPECT_TRUE(send(*c, local(path)).is_null()) << path;
  // The page itself was fetched, so the missing preview comes from refusing its redirect.
  EXPECT_EQ(hits("/to-canary"), 1);
  EXPECT_FALSE(canary->touched());
}

TEST_F(LinkPreviewHttp, BoundsOnFieldsSizeAndTime) {
  auto c = srv->connect("own");
  ASSERT_TRUE(c);
  auto l = parsed(send(*c, local("/long")));
  ASSERT_TRUE(l.is_object());
  // The title of 5000 letters is cut to 300 and the preview is kept.
  EXPECT_EQ(l.at("title").as_string().size(), 300u);
  // An image address with the javascript scheme is left out, without losing the rest of the
  // preview.
  EXPECT_FALSE(l.as_object().contains("image"));
  EXPECT_EQ(parsed(send(*c, local("/img"))).at("image"), "https://cdn.example/i.png");

  auto t0 = Clock::now();
  // Too deep a page gives no preview at all, even though its title comes before the nesting.
  EXPECT_TRUE(send(*c, local("/deep")).is_null());
  EXPECT_LT(Clock::now() - t0, 15s);  // nesting is capped, not walked to the end

  // Resident memory of the server process in kB, as Linux reports it. substr(6) drops "VmRSS:",
  // and stol skips the blanks and stops at the unit.
  auto rss = [&] {
    std::ifstream f("/proc/" + std::to_string(srv->server->process().pid()) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));  // kB
    return 0L;
  };
  // Read right before the message, so that the difference covers the handling of this one page.
  long rss0 = rss();
  auto b = parsed(send(*c, local("/bomb")));
  ASSERT_TRUE(b.is_object());
  EXPECT_EQ(b.at("title"), "B");
  // 64 * 1024 kB is 64 MiB, in the same unit that rss returns.
  EXPECT_LT(rss() - rss0, testutil::memory_bound_kib(64 * 1024));

  // Null: the server gave up on the page before it answered (at 9 s).
  EXPECT_TRUE(send(*c, local("/never")).is_null());
}

TEST_F(LinkPreviewHttp, SlowPagesDoNotQueueSenders) {
  std::vector<std::unique_ptr<testutil::WsClient>> cs;
  // One connection per message, so that each acknowledgement can be read on its own.
  for (int i = 0; i < 10; ++i) {
    cs.push_back(srv->connect("own"));
    ASSERT_TRUE(cs.back());
  }
  // Sends without waiting: an acknowledgement carries the preview, and no page answers before the
  // release further down.
  for (int i = 0; i < 10; ++i)
    LiveServer::send(*cs[size_t(i)], "MSG_SEND",
                     {{"client_msg_id", "slow-" + std::to_string(i)}, {"channel_id", chan},
                      {"content", local("/slow" + std::to_string(i))}});
  // Every page is held until all ten are asked for: the fetches run side by side (one
  // after the other, the second would never be asked while the first is held).
  auto asked = [] {
    size_t n = 0;
    // The comparison adds 1 for each request whose path starts with /slow and 0 for the rest.
    for (const auto& r : page->requests()) n += std::string_view(r.at("path").as_string()).starts_with("/slow");
    return n;
  };
  EXPECT_TRUE(testutil::eventually([&] { return asked() == 10; })) << asked() << " of 10 asked for at once";
  // Must come after the count: released earlier, the pages could be fetched in turn and still add
  // up to ten.
  page->release("slow");
  for (auto& c : cs) {
    auto ack = LiveServer::until(*c, "MSG_ACK", testutil::kPatience);
    ASSERT_TRUE(ack);
    // A string means that a preview was made, so the wait has cost none of the senders theirs.
    EXPECT_TRUE(ack->at("d").at("url_preview").is_string());
  }
}

// The start-up pass: before the listeners open, once per message, deleted ones never.
TEST(LinkPreviewStartup, BackfillRunsOnceBeforeListening) {
  // This test starts its server three times with different settings, so it has its own page server
  // and data folder instead of the fixture's.
  auto page = testutil::FakeHttps::start_plain();
  ASSERT_TRUE(page) << page.error().message;
  (*page)->control({{"answers", {{"GET /bf", json::array{html(kPageA)}}, {"GET /gone", json::array{html(kPageA)}}}}});
  testutil::TempDir data;
  std::string link = (*page)->origin() + "/bf";
  {
    // Without the allowance the page is out of reach: stored without preview.
    LiveServer s({{"DATA_DIR", data.path().string()}});
    s.user("own", "owner");
    auto ch = s.channel("own", {{"name", "bf"}, {"type", "text"}});
    auto c = s.connect("own");
    ASSERT_TRUE(c);
    LiveServer::send(*c, "MSG_SEND", {{"client_msg_id", "bf-1"}, {"channel_id", ch}, {"content", "see " + link}});
    auto ack = LiveServer::until(*c, "MSG_ACK");
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->at("d").at("url_preview").is_null());
    // Puts in a second message that is already deleted, with its own link, so that any interest in
    // it would show up as a request for /gone.
    must(s.db->exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at, "
                    "deleted_at) VALUES ('channel', ?, 'own', 'bf-2', ?, ?, ?)",
                    ch, "gone " + (*page)->origin() + "/gone", time::format_rfc3339(time::now()),
                    time::format_rfc3339(time::now())));
    // Neither the message sent nor the inserted row has led to a request so far, so the counts at
    // the end belong to the later starts.
    EXPECT_TRUE((*page)->requests().empty());
  }
  const std::map<std::string, std::string> env = {{"DATA_DIR", data.path().string()},
                                                  {"QIRO_TEST_PREVIEW_LOOPBACK_PORTS", std::to_string((*page)->port())}};
  {
    // Same folder, but now the page's port is allowed, so the preview missing from bf-1 can be
    // made up for.
    LiveServer s(env);
    std::string out = s.server->process().out();
    auto at = [&](std::string_view t) { return out.find(t); };
    // The number is 1 because the deleted message is not counted.
    ASSERT_NE(at("Backfilling URL previews for 1 messages"), std::string::npos) << out;
    ASSERT_NE(at("URL preview backfill complete"), std::string::npos);
    // Compares positions in the output: the pass is finished before the server reports that it is
    // listening.
    EXPECT_LT(at("URL preview backfill complete"), at("server listening"));
    auto row = s.db->scalar_text("SELECT url_preview FROM messages WHERE client_msg_id = 'bf-1'");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(json::parse(**row).at("title"), " T ");
  }
  {
    // On the third start bf-1 has its preview and nothing is left to do, so not even the opening
    // line of the pass is printed.
    LiveServer s(env);
    EXPECT_EQ(s.server->process().out().find("Backfilling"), std::string::npos);
  }
  int bf = 0, gone = 0;
  // Whatever is not /bf counts as gone, so a request for an unexpected path fails the test too.
  for (const auto& r : (*page)->requests()) (r.at("path").as_string() == "/bf" ? bf : gone)++;
  EXPECT_EQ(bf, 1);
  EXPECT_EQ(gone, 0);
}

TEST(LinkPreviewStartup, MalformedAllowanceStopsStartUp) {
  testutil::TestServerOptions o;
  // The first entry is a proper port and the second is not: one bad entry is enough to refuse the
  // whole setting.
  o.env = {{"QIRO_TEST_PREVIEW_LOOPBACK_PORTS", "80,x"}, {"JWT_SECRET", kLiveSecret}};
  o.start_timeout = 10s;
  // Calls TestServer directly because the start is meant to fail and its error is what the test
  // looks at.
  auto s = testutil::TestServer::start(o);
  ASSERT_FALSE(s);
  // The message has to name the variable, so that whoever set it can find the mistake.
  EXPECT_NE(s.error().message.find("QIRO_TEST_PREVIEW_LOOPBACK_PORTS"), std::string::npos) << s.error().message;
}

}  // namespace
}  // namespace qirova::testfix
