// Uploads and crowded addresses against the real binary: one member's uploads beyond its
// share are refused at once while everyone else is answered, and the per-address cap of
// connections inside a request comes from MAX_UNFINISHED_PER_IP, refuses with 503 and
// Retry-After, and names the address in its log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "net/loopback_test.h"
#include "testutil/accounts.h"
#include "testutil/h2_client.h"
#include "testutil/test_server.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace std::chrono_literals;
using net::loopback::Conn;
using testutil::Account;
using testutil::TestServer;

namespace {

constexpr std::string_view kBoundary = "qirovaBudgetBoundary";

std::string form(const std::string& data) {
  std::string b(kBoundary);
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
}

std::string upload_head(const Account& who, size_t length) {
  return "POST /api/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + who.token +
         "\r\nX-Forwarded-For: " + who.ip + "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// One answer on a kept-alive connection: its head and its Content-Length body.
std::string read_answer(Conn& c) {
  std::string head = c.read_head();
  auto at = head.find("Content-Length: ");
  if (at == std::string::npos) return head;
  size_t n = std::stoul(head.substr(at + 16));
  return head + c.read_exact(n);
}

// Ten uploads of one member, of which a member's share is read on.
constexpr int kUploads = 10, kShare = 6;

// A server with two members at addresses of their own: one uploads, the other is served meanwhile.
struct TwoMembers {
  std::unique_ptr<TestServer> srv;
  Account member, other;
  explicit TwoMembers(bool tls);
  bool ok() const { return srv && !member.token.empty() && !other.token.empty(); }
};

std::unique_ptr<TestServer> start(testutil::Env env = {}, bool tls = false) {
  testutil::TestServerOptions o;
  o.env = std::move(env);
  o.tls = tls;
  auto s = TestServer::start(o);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

TwoMembers::TwoMembers(bool tls) : srv(start({}, tls)) {
  if (!srv) return;
  member = testutil::sign_up(*srv, "member1", "10.9.0.2");
  other = testutil::sign_up(*srv, "member2", "10.9.0.3");
}

}  // namespace

// Ten uploads of one member that send a little and then wait: six (a member's share) are
// read on, four get 503 with Retry-After before any of their body is read, and meanwhile
// another member from another address gets /health, the channel list and a gateway session.
// The six that waited complete once their bodies come.
TEST(UploadBudget, AMembersUploadsBeyondItsShareAreRefusedAtOnce) {
  TwoMembers t(false);
  ASSERT_TRUE(t.ok());
  auto& srv = t.srv;
  const Account &member = t.member, &other = t.other;
  const std::string body = form(std::string(3000, 'q'));
  std::vector<std::unique_ptr<Conn>> ups;
  for (int i = 0; i < kUploads; ++i) {
    ups.push_back(std::make_unique<Conn>(srv->port(), false));
    ASSERT_TRUE(ups.back()->send(upload_head(member, body.size()) + body.substr(0, 100))) << i;
  }
  std::vector<std::string> answers(kUploads);
  std::vector<bool> refused(kUploads, false);
  int n_refused = 0;
  ASSERT_TRUE(testutil::eventually([&] {
    for (int i = 0; i < kUploads; ++i) {
      if (refused[size_t(i)]) continue;
      char buf[4096];
      auto n = ups[size_t(i)]->recv_some(buf, sizeof buf, 1ms);
      if (!n || *n == 0) continue;
      answers[size_t(i)].append(buf, *n);
      if (answers[size_t(i)].find("\r\n\r\n") != std::string::npos && !refused[size_t(i)]) {
        refused[size_t(i)] = true;
        ++n_refused;
      }
    }
    return n_refused >= kUploads - kShare;
  })) << n_refused << " refused";
  for (int i = 0; i < kUploads; ++i) {
    if (!refused[size_t(i)]) continue;
    EXPECT_TRUE(answers[size_t(i)].starts_with("HTTP/1.1 503")) << answers[size_t(i)];
    EXPECT_NE(answers[size_t(i)].find("\r\nRetry-After: 5\r\n"), std::string::npos) << answers[size_t(i)];
  }
  // Everyone else is served while the six wait.
  Conn health(srv->port(), false, "127.0.0.3");
  ASSERT_TRUE(health.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(read_answer(health).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(testutil::call_as(*srv, "GET", "/api/channels", other).status, 200);
  EXPECT_TRUE(testutil::open_session(*srv, other.token)) << "a new gateway session reaches READY";
  for (int i = 0; i < kUploads; ++i) {
    if (refused[size_t(i)]) continue;
    char c;
    EXPECT_FALSE(ups[size_t(i)]->recv_some(&c, 1, 1ms)) << "upload " << i << " is still being read";
  }
  int stored = 0;
  for (int i = 0; i < kUploads; ++i) {
    if (refused[size_t(i)]) continue;
    ASSERT_TRUE(ups[size_t(i)]->send(body.substr(100)));
    std::string a = read_answer(*ups[size_t(i)]);
    EXPECT_TRUE(a.starts_with("HTTP/1.1 200")) << a;
    stored += a.find("\"url\":\"/uploads/msg_") != std::string::npos;
  }
  EXPECT_EQ(stored, kShare);
}

// Every stream of `h2` that was not refused ended with 200 and a stored file: `share` of them.
void expect_taken_stored(const testutil::H2Connection& h2, int share) {
  int stored = 0;
  for (const auto& s : h2.streams())
    if (s.status != 503) {
      EXPECT_EQ(s.status, 200) << s.answer;
      stored += s.answer.find("\"url\":\"/uploads/msg_") != std::string::npos;
    }
  EXPECT_EQ(stored, share);
}

// The same over HTTP/2: ten upload streams of one member on one connection, each sending a
// little. Six are read on; four are answered 503 with Retry-After while the rest of their
// connection goes on, another member is served meanwhile, and the six complete.
TEST(UploadBudget, AMembersHttp2StreamsBeyondItsShareAreRefusedAtOnce) {
  TwoMembers t(true);
  ASSERT_TRUE(t.ok());
  auto& srv = t.srv;
  const Account &member = t.member, &other = t.other;
  const std::string body = form(std::string(3000, 'q'));
  testutil::H2Connection h2;
  ASSERT_TRUE(h2.open(srv->port()));
  for (int i = 0; i < kUploads; ++i)
    h2.submit({{":method", "POST"},
               {":scheme", "https"},
               {":authority", "localhost"},
               {":path", "/api/upload"},
               {"authorization", "Bearer " + member.token},
               {"content-type", "multipart/form-data; boundary=" + std::string(kBoundary)},
               {"content-length", std::to_string(body.size())},
               {"x-forwarded-for", member.ip}},
              body, 100);
  auto answered = [&] {
    return size_t(std::count_if(h2.streams().begin(), h2.streams().end(), [](const auto& s) { return s.status; }));
  };
  ASSERT_TRUE(testutil::pump_until({&h2}, [&] { return answered() >= size_t(kUploads - kShare); },
                                   std::chrono::steady_clock::now() + testutil::kPatience))
      << answered() << " answered";
  for (const auto& s : h2.streams()) {
    if (!s.status) continue;
    EXPECT_EQ(s.status, 503) << s.answer;
    EXPECT_NE(std::find(s.headers.begin(), s.headers.end(), std::pair<std::string, std::string>{"retry-after", "5"}),
              s.headers.end());
  }
  auto health = srv->request("/health");
  health.headers = {{"X-Forwarded-For", other.ip}};
  auto h = testutil::http_do(health);
  EXPECT_TRUE(h && h->status == 200);
  EXPECT_EQ(testutil::call_as(*srv, "GET", "/api/channels", other).status, 200);
  testutil::pump_until({&h2}, [] { return false; }, std::chrono::steady_clock::now() + 200ms);
  EXPECT_EQ(answered(), size_t(kUploads - kShare)) << "the six are still being read";
  for (size_t i = 0; i < size_t(kUploads); ++i) h2.allow(i, body.size());
  ASSERT_TRUE(testutil::pump_until({&h2}, [&] { return h2.all_done(); },
                                   std::chrono::steady_clock::now() + testutil::kPatience));
  expect_taken_stored(h2, kShare);
}

namespace {

// An upload stream of `who` with `body`, of which `allowed` bytes may go at once; no
// forwarded address, so the streams count against the connection's own (127.0.0.1).
size_t submit_upload(testutil::H2Connection& h2, const Account& who, const std::string& body, size_t allowed) {
  return h2.submit({{":method", "POST"},
                    {":scheme", "https"},
                    {":authority", "localhost"},
                    {":path", "/api/upload"},
                    {"authorization", "Bearer " + who.token},
                    {"content-type", "multipart/form-data; boundary=" + std::string(kBoundary)},
                    {"content-length", std::to_string(body.size())}},
                   body, allowed);
}

size_t count(const testutil::H2Connection& h2, const std::function<bool(const testutil::H2Stream&)>& f) {
  return size_t(std::count_if(h2.streams().begin(), h2.streams().end(), f));
}

}  // namespace

// One HTTP/2 connection carrying 70 uploads of one member (a browser given 70 photos), each
// sending a little: six (the member's share) are read on; the other 64 are answered 503
// and reset at once, so they leave their address's count of unfinished requests (64 by
// default) and a new connection from that address is served. Then every body may go
// whole (each beyond the stream window): the reset streams send nothing more, and the six
// finish with 200 instead of starving behind the connection window.
TEST(UploadBudget, RefusedHttp2UploadStreamsAreResetAndLeaveTheCount) {
  auto srv = start({}, true);
  ASSERT_TRUE(srv);
  const Account member = testutil::sign_up(*srv, "member1", "10.9.0.2");
  ASSERT_FALSE(member.token.empty());
  constexpr size_t kStreams = 70;
  const std::string body = form(std::string(1200 * 1024, 'q'));
  testutil::H2Connection h2;
  ASSERT_TRUE(h2.open(srv->port()));
  for (size_t i = 0; i < kStreams; ++i) submit_upload(h2, member, body, 100);
  auto refused_and_reset = [](const testutil::H2Stream& s) { return s.status == 503 && s.done; };
  ASSERT_TRUE(testutil::pump_until({&h2}, [&] { return count(h2, refused_and_reset) >= kStreams - kShare; },
                                   std::chrono::steady_clock::now() + testutil::kPatience))
      << count(h2, refused_and_reset) << " answered 503 and closed";
  for (const auto& s : h2.streams()) {
    if (s.status == 0) continue;
    EXPECT_EQ(s.status, 503) << s.answer;
    EXPECT_TRUE(s.done) << "stream " << s.id << " answered but not reset";
    EXPECT_TRUE(s.reset_code == 0 || s.reset_code == 7) << s.reset_code;  // NO_ERROR or REFUSED_STREAM
    EXPECT_LT(s.sent, body.size()) << "the body was cut short";
  }
  EXPECT_EQ(count(h2, [](const auto& s) { return s.status == 0; }), size_t(kShare));
  // A new connection from the same address, right away.
  auto h = testutil::http_do(srv->request("/health"));
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->status, 200);
  for (size_t i = 0; i < kStreams; ++i) h2.allow(i, body.size());
  ASSERT_TRUE(testutil::pump_until({&h2}, [&] { return h2.all_done(); },
                                   std::chrono::steady_clock::now() + testutil::kPatience))
      << count(h2, [](const auto& s) { return s.done; }) << " of " << kStreams << " closed";
  expect_taken_stored(h2, kShare);
}

// A crowd from one member: 4 connections x 80 upload streams, each sending a little. Six
// are taken and every other stream is answered 503 meanwhile; then every body may go whole,
// and the six taken end with their 200.
TEST(UploadBudget, EveryTakenHttp2UploadOfACrowdEndsWithItsAnswer) {
  auto srv = start({}, true);
  ASSERT_TRUE(srv);
  const Account member = testutil::sign_up(*srv, "member1", "10.9.0.2");
  ASSERT_FALSE(member.token.empty());
  constexpr size_t kConns = 4, kPerConn = 80;
  const std::string body = form(std::string(96 * 1024, 'q'));
  std::vector<std::unique_ptr<testutil::H2Connection>> conns;
  std::vector<testutil::H2Connection*> all;
  for (size_t c = 0; c < kConns; ++c) {
    conns.push_back(std::make_unique<testutil::H2Connection>());
    ASSERT_TRUE(conns.back()->open(srv->port()));
    all.push_back(conns.back().get());
    for (size_t i = 0; i < kPerConn; ++i) submit_upload(*conns.back(), member, body, 100);
  }
  auto total = [&](const std::function<bool(const testutil::H2Stream&)>& f) {
    size_t n = 0;
    for (auto* c : all) n += count(*c, f);
    return n;
  };
  auto refused = [](const testutil::H2Stream& s) { return s.status == 503; };
  ASSERT_TRUE(testutil::pump_until(all, [&] { return total(refused) >= kConns * kPerConn - kShare; },
                                   std::chrono::steady_clock::now() + testutil::kPatience))
      << total(refused) << " answered 503";
  EXPECT_EQ(total([](const auto& s) { return s.status == 0; }), size_t(kShare));
  for (auto* c : all)
    for (size_t i = 0; i < kPerConn; ++i) c->allow(i, body.size());
  ASSERT_TRUE(testutil::pump_until(
      all, [&] { return std::all_of(all.begin(), all.end(), [](auto* c) { return c->all_done(); }); },
      std::chrono::steady_clock::now() + testutil::kPatience))
      << total([](const auto& s) { return s.done; }) << " streams closed";
  EXPECT_EQ(total([](const auto& s) { return s.status == 200; }), size_t(kShare));
  EXPECT_EQ(total(refused), kConns * kPerConn - kShare);
}

// MAX_UNFINISHED_PER_IP=8: eight kept-alive connections of one address, each after a quick
// request, send a body slowly; the ninth connection's request is answered 503 with
// Retry-After, a tenth that sends nothing is closed, another network is served, and the log
// names the address.
TEST(UnfinishedPerAddress, TheCapComesFromTheEnvironmentAndRefusesWith503) {
  auto srv = start({{"MAX_UNFINISHED_PER_IP", "8"}});
  ASSERT_TRUE(srv);
  // A kept-alive connection: a quick request, then a login body that comes slowly.
  auto open_slow = [&]() -> std::unique_ptr<Conn> {
    auto c = std::make_unique<Conn>(srv->port(), false, "127.0.0.2");
    if (!c->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n") || !read_answer(*c).starts_with("HTTP/1.1 200"))
      return nullptr;
    if (!c->send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 "Content-Length: 4000\r\n\r\n{"))
      return nullptr;
    return c;
  };
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(open_slow());
    ASSERT_TRUE(slow.back()) << i;
  }
  // The eight heads may still be on their way to the server: ask until they are counted.
  // A ninth that comes first takes the last place, and the slow one whose head came after
  // it is refused: a new one takes that one's place once the ninth is gone. On a busy
  // machine a refused ninth may be closed instead (its head came too late) and asked again.
  // Meanwhile the bodies keep the server's pace (48 bytes a second, over its 1,024 bytes
  // per 30 s) by the clock, not by the question: asked quickly, they would end in the wait.
  std::string busy, seen;
  auto next_drip = std::chrono::steady_clock::now();
  EXPECT_TRUE(testutil::eventually([&] {
    const bool drip = std::chrono::steady_clock::now() >= next_drip;
    if (drip) next_drip += 1s;
    for (auto& c : slow) {
      char b[256];
      if (c && c->recv_some(b, sizeof b, 0ms)) c.reset();  // answered or closed: it no longer counts
      if (!c) c = open_slow();
      else if (drip) c->send(std::string(48, ' '));
    }
    Conn ninth(srv->port(), false, "127.0.0.2");
    if (!ninth.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
    busy = read_answer(ninth);
    if (seen.size() < 600) seen += (busy.empty() ? std::string("closed") : busy.substr(0, busy.find('\r'))) + "; ";
    return busy.starts_with("HTTP/1.1 503");
  })) << busy << "\nthe ninth's answers: " << seen;
  EXPECT_NE(busy.find("\r\nRetry-After: 5\r\n"), std::string::npos) << busy;
  Conn silent(srv->port(), false, "127.0.0.2");
  EXPECT_TRUE(silent.closed_within(testutil::kPatience));
  Conn other(srv->port(), false, "127.0.3.3");  // another network (the cap counts a /24 as one)
  ASSERT_TRUE(other.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(read_answer(other).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(srv->wait_file_contains("qiro.log", "too many unfinished connections from one address", testutil::kPatience));
  EXPECT_TRUE(srv->wait_file_contains("qiro.log", "127.0.0.2", testutil::kPatience));
}
