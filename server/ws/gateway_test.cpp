// The gateway end to end in one process: a real hub, the real HTTP server and the
// WebSocket transport on loopback, a real SQLite file, and short timings.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/json.hpp>
#include <algorithm>
#include <future>
#include <thread>

#include "auth/jwt.h"
#include "common/timeutil.h"
#include "hooks/hooks.h"
#include "net/server.h"
#include "perm/test_fixture.h"
#include "common/log_capture.h"
#include "testutil/log_capture.h"
#include "testutil/wait.h"
#include "testutil/ws_client.h"
#include "ws/droplog.h"
#include "ws/session_log.h"
#include "ws/error.h"
#include "ws/hook_targets.h"
#include "ws/hub.h"
#include "ws/ready.h"
#include "ws/upgrade.h"
#include "ws/version.h"

namespace qirova::ws {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using testutil::WsMessage;
using testutil::eventually;

constexpr std::string_view kSecret = "gateway-test-secret-0123456789abcdef";

// Connected, past HELLO and READY (see Gateway::connected), with the server side of the session.
struct Connected {
  std::unique_ptr<testutil::WsClient> client;
  SessionPtr session;
};

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    bound_ = std::make_unique<perm::testing::Bound>("ws");
    ASSERT_TRUE(bound_->d);
    HubDeps deps;
    deps.db = bound_->d.get();
    deps.handler_threads = 4;
    if (short_heartbeat()) {
      deps.timings.ping_interval = 300ms;
      deps.timings.read_deadline = 2400ms;
      deps.timings.write_deadline = 3000ms;
    }
    deps.timings.sweep_interval = 100ms;
    deps.timings.silence = 90s;
    deps.timings.drop_window = drop_window();
    deps.timings.unreadable_window = unreadable_window();
    deps.timings.write_coalesce = coalesce_window();
    deps.timings.write_pace = write_pace();
    hub_ = std::make_unique<Hub>(std::move(deps));
    hub_->Start();
    InstallHooks(*hub_);
    pool_ = std::make_unique<WorkerPool>(4, 256);
    auto h = UpgradeHandler(std::string(kSecret), *hub_);
    server_ = std::make_unique<net::HttpServer>(net::ServerOptions{.address = "127.0.0.1:0"},
                                                [h](http::Ctx& c) {
                                                  if (c.req.path == "/ws") h(c);
                                                  else c.status_only(404);
                                                },
                                                *pool_);
    ASSERT_TRUE(server_->listen());
    server_->start();
    auto addr = server_->bound_address();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    SetVersionInfo("test", "B3", "Torvane");
  }
  void TearDown() override {
    server_->shutdown(std::chrono::steady_clock::now() + 2s);
    UninstallHooks();
    hub_.reset();
    server_.reset();
    pool_.reset();
    bound_.reset();
    SetVersionInfo("dev", "dev", "Torvane");
  }

  virtual bool short_heartbeat() const { return false; }
  // Longer than any run: a drop episode stays pending until the test ends it.
  virtual std::chrono::milliseconds drop_window() const { return 10min; }
  virtual std::chrono::milliseconds unreadable_window() const { return Timings{}.unreadable_window; }
  virtual std::chrono::microseconds coalesce_window() const { return {}; }
  virtual std::chrono::microseconds write_pace() const { return Timings{}.write_pace; }
  db::Db& db() { return **bound_; }

  // A user who has signed both documents unless told otherwise.
  void add_user(const std::string& id, std::string status = "offline", bool consent = true) {
    auto st = db().exec(
        "INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
        "signed_privacy_version, created_at) VALUES (?, ?, 'x', ?, 'member', ?, ?, ?, ?)",
        id, "name-" + id, "nick-" + id, status, std::string("2026-10-16"),
        consent ? std::optional<std::string>("2026-10-16") : std::nullopt, time::format_rfc3339(time::now()));
    ASSERT_TRUE(st) << st.error().message;
  }
  std::string token(const std::string& id) { return *auth::GenerateAccessToken(id, kSecret, 60); }

  Result<testutil::WsConnectResult> connect(const std::string& query, testutil::WsOptions o = {}) {
    return testutil::ws_connect(port_, "/ws" + query, o);
  }
  // Connected and past HELLO.
  std::unique_ptr<testutil::WsClient> session(const std::string& id, testutil::WsOptions o = {}) {
    auto r = connect("?token=" + token(id), o);
    if (!r || r->status != 101) return nullptr;
    auto frames = r->client->read_frames(30s);
    if (!frames || frames->empty() || frames->front().find("\"op\":\"HELLO\"") == std::string::npos) return nullptr;
    skip_ready(*r->client, *frames);
    return std::move(r->client);
  }
  // Connected, every frame up to READY read, and the server side of the session.
  Connected connected(const std::string& id) {
    Connected out;
    auto r = connect("?token=" + token(id));
    if (!r || r->status != 101) return out;
    auto until = std::chrono::steady_clock::now() + 30s;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < until) {
      auto frames = r->client->read_frames(1s);
      if (!frames) continue;
      for (auto& f : *frames) ready = ready || f.find("\"op\":\"READY\"") != std::string::npos;
    }
    if (!ready) return out;
    auto sessions = hub_->GetUserSessions(id);
    if (sessions.size() != 1) return out;
    out.session = sessions.front();
    out.client = std::move(r->client);
    return out;
  }
  // READY follows HELLO (in the same message or the next one) once it is built.
  static void skip_ready(testutil::WsClient& c, const std::vector<std::string>& first) {
    auto ready = [](const std::vector<std::string>& frames) {
      for (auto& f : frames)
        if (f.find("\"op\":\"READY\"") != std::string::npos) return true;
      return false;
    };
    if (ready(first)) return;
    for (int reads = 0; reads < 20; ++reads) {
      auto more = c.read_frames(testutil::kPatience);
      if (!more || ready(*more)) return;
    }
  }
  static json::value frame(const std::string& text) { return json::parse(text); }
  std::string status_of(const std::string& id) { return db().scalar_text("SELECT status FROM users WHERE id = ?", id)->value_or(""); }

  std::unique_ptr<perm::testing::Bound> bound_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<net::HttpServer> server_;
  int port_ = 0;
};

TEST_F(Gateway, RefusalsBeforeTheUpgrade) {
  add_user("u1");
  auto r = connect("");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":{"code":"UNAUTHORIZED","message":"Missing token"}})");

  auto other = *auth::GenerateAccessToken("u1", "some-other-secret-0123456789abcdef", 60);
  r = connect("?token=" + other);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":{"code":"UNAUTHORIZED","message":"Invalid token"}})");

  testutil::WsOptions foreign;
  foreign.origin = "http://evil.example";
  r = connect("?token=" + token("u1"), foreign);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_FALSE(r->client);

  testutil::WsOptions local;
  local.origin = "http://localhost:5173";
  r = connect("?token=" + token("u1"), local);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101);
}

TEST_F(Gateway, HelloPingAndIgnoredInput) {
  add_user("u1");
  auto r = connect("?token=" + token("u1"));  // no Origin header at all
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 101);
  auto& c = *r->client;
  auto frames = c.read_frames(30s);
  ASSERT_TRUE(frames) << frames.error().message;
  auto hello = frame(frames->front()).as_object();
  EXPECT_EQ(hello.at("v").as_int64(), 1);
  EXPECT_EQ(hello.at("op").as_string(), "HELLO");
  EXPECT_EQ(hello.at("d").at("heartbeat_interval_ms").as_int64(), 30000);
  EXPECT_TRUE(time::parse_rfc3339(std::string(hello.at("d").at("server_time").as_string())));
  skip_ready(c, *frames);

  // Nothing answers these, and the socket stays open.
  for (std::string bad : {"{not json", R"({"v":1,"op":"NO_SUCH_OP","d":{}})", R"({"v":1,"op":"ping"})",
                          "{\"v\":1,\"op\":\"PING\"}\n{\"v\":1,\"op\":\"PING\"}"})
    ASSERT_TRUE(c.send_text(bad));
  auto quiet = c.read(300ms);
  EXPECT_FALSE(quiet) << "unexpected reply: " << quiet->data;

  // v is not checked.
  ASSERT_TRUE(c.send_text(R"({"v":7,"op":"PING","d":null})"));
  auto pong = c.read_frames(30s);
  ASSERT_TRUE(pong) << pong.error().message;
  ASSERT_EQ(pong->size(), 1u);
  auto p = frame(pong->front()).as_object();
  EXPECT_EQ(p.at("op").as_string(), "PONG");
  EXPECT_TRUE(p.at("d").as_object().contains("server_time"));
}

TEST_F(Gateway, GatesCloseWithTheirCodes) {
  add_user("ok");
  add_user("banned");
  ASSERT_TRUE(db().exec("UPDATE users SET banned_at = ? WHERE id = 'banned'", time::format_rfc3339(time::now())));
  add_user("stale");
  add_user("noconsent", "offline", false);
  // The credential change is after this token's issue time.
  auto stale_token = *auth::GenerateAccessTokenAt("stale", kSecret, 60, time::now() - 10min);
  ASSERT_TRUE(db().exec("UPDATE users SET credentials_changed_at = ? WHERE id = 'stale'",
                        time::format_rfc3339_nano(time::now() - 1min)));

  struct Case {
    std::string query;
    int code;
    std::string reason;
  } cases[] = {
      {"?p=B2&token=" + token("ok"), 4426, "PROTOCOL_MISMATCH"},
      {"?token=" + token("banned"), 4403, "BANNED"},
      {"?token=" + token("gone"), 4410, "ACCOUNT_REMOVED"},
      {"?token=" + stale_token, 4401, "UNAUTHORIZED"},
  };
  for (auto& tc : cases) {
    auto r = connect(tc.query);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 101) << tc.reason;
    auto m = r->client->read(30s);
    ASSERT_TRUE(m) << tc.reason << ": " << m.error().message;
    EXPECT_EQ(m->kind, WsMessage::Close) << tc.reason;
    EXPECT_EQ(m->close_code, tc.code);
    EXPECT_EQ(m->close_reason, tc.reason);
  }

  // Missing consent: one LEGAL_CONSENT_REQUIRED frame, then the close.
  auto r = connect("?token=" + token("noconsent"));
  ASSERT_TRUE(r);
  auto m = r->client->read(30s);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->kind, WsMessage::Text);
  auto f = frame(m->data).as_object();
  EXPECT_EQ(f.at("op").as_string(), "LEGAL_CONSENT_REQUIRED");
  EXPECT_EQ(json::serialize(f.at("d").at("missing")), R"(["privacy"])");
  EXPECT_EQ(f.at("d").at("current_versions").at("eula").as_string(), "2026-10-16");
  EXPECT_TRUE(f.at("d").at("urls").as_object().contains("privacy_embed_url"));
  m = r->client->read(30s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, WsMessage::Close);
  EXPECT_EQ(m->close_code, 4003);
  EXPECT_EQ(m->close_reason, "LEGAL_CONSENT_REQUIRED");
  EXPECT_EQ(status_of("noconsent"), "offline");

  // The matching protocol, and no protocol, are admitted.
  EXPECT_TRUE(session("ok", {}));
  auto r2 = connect("?p=B3&token=" + token("ok"));
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->client->read_frames(30s));
}

TEST_F(Gateway, PresenceEdgesAndStoredStatus) {
  add_user("a");
  add_user("b");
  add_user("d", "dnd");
  auto a = session("a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(eventually([&] { return status_of("a") == "online"; }));

  auto b1 = session("b");
  ASSERT_TRUE(b1);
  auto join = a->read_frames(30s);
  ASSERT_TRUE(join) << join.error().message;
  auto j = frame(join->front()).as_object();
  EXPECT_EQ(j.at("op").as_string(), "PRESENCE_UPDATE");
  EXPECT_EQ(j.at("d").at("action").as_string(), "join");
  EXPECT_EQ(j.at("d").at("user_id").as_string(), "b");
  EXPECT_EQ(j.at("d").at("user").at("username").as_string(), "name-b");
  EXPECT_TRUE(j.at("d").at("user").at("is_online").as_bool());
  EXPECT_FALSE(j.at("d").at("user").as_object().contains("email"));

  auto b2 = session("b");  // a second tab: nothing
  ASSERT_TRUE(b2);
  EXPECT_FALSE(a->read(300ms));
  b1->send_close(1001);
  b1.reset();
  auto got = a->read(300ms);
  EXPECT_FALSE(got) << got->data;  // one of two tabs: nothing
  EXPECT_TRUE(eventually([&] { return hub_->GetUserSessions("b").size() == 1u; }));
  b2->close_socket();  // lost without a close frame
  auto leave = a->read_frames(30s);
  ASSERT_TRUE(leave) << leave.error().message;
  auto l = frame(leave->front()).as_object();
  EXPECT_EQ(l.at("d").at("action").as_string(), "leave");
  EXPECT_FALSE(l.at("d").as_object().contains("user"));
  EXPECT_TRUE(eventually([&] { return status_of("b") == "offline"; }));
  EXPECT_FALSE(hub_->IsUserOnline("b"));

  auto d = session("d");
  ASSERT_TRUE(d);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status_of("d"), "dnd");
  d.reset();
  EXPECT_TRUE(eventually([&] { return !hub_->IsUserOnline("d"); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status_of("d"), "dnd");
}

TEST_F(Gateway, OversizedMessageClosesWith1009) {
  add_user("u");
  auto c = session("u");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send_text(std::string(524288, 'x')));  // at the limit: unreadable, ignored
  ASSERT_TRUE(c->send_text(R"({"op":"PING"})"));
  auto pong = c->read_frames(30s);
  ASSERT_TRUE(pong) << pong.error().message;
  ASSERT_TRUE(c->send_text(std::string(524289, 'x')));
  auto m = c->wait_close(30s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->close_code, 1009);
  c->close_socket();  // as a browser does once the server has closed its side
  EXPECT_TRUE(eventually([&] { return hub_->GetUserSessions("u").empty(); }));
}

// The server fails the connection as soon as it reads the header of a message over the
// limit, while the client is still sending the rest: what still comes is read and dropped,
// so the client's write completes and the close frame reaches it (no reset). The pause
// after the first part only gives the server the time to act first.
TEST_F(Gateway, OversizedMessageStillBeingSentGetsTheCloseFrameNotAReset) {
  add_user("u");
  auto c = session("u");
  ASSERT_TRUE(c);
  const size_t n = 524289;
  std::string f{char(0x81), char(0x80 | 127)};
  for (int i = 7; i >= 0; --i) f.push_back(char((uint64_t(n) >> (8 * i)) & 0xff));
  f += std::string(4, '\0');  // a zero mask leaves the payload as it is
  f += std::string(n, 'x');
  size_t off = 0;
  int err = 0;
  for (int chunk = 0; off < f.size() && chunk < 100; ++chunk) {
    ssize_t w = ::send(c->fd(), f.data() + off, std::min<size_t>(65536, f.size() - off), MSG_NOSIGNAL);
    if (w < 0) {
      err = errno;
      break;
    }
    off += size_t(w);
    if (chunk == 0) std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(off, f.size()) << std::strerror(err);
  auto m = c->wait_close(30s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->close_code, 1009);
  c->close_socket();
  EXPECT_TRUE(eventually([&] { return hub_->GetUserSessions("u").empty(); }));
}

// Ping every 300 ms, read deadline 2.4 s.
class GatewayShortHeartbeat : public Gateway {
  bool short_heartbeat() const override { return true; }
};

using LockedCapture = testutil::LogCapture;

// The process's log records go to a capture while it lives, then back where they went.
struct CapturedLog {
  std::shared_ptr<LockedCapture> cap = std::make_shared<LockedCapture>();
  std::shared_ptr<log::Writer> prev = log::writer();
  CapturedLog() { log::set_writer(cap); }
  ~CapturedLog() { log::set_writer(prev); }
};

TEST_F(GatewayShortHeartbeat, PongsKeepASilentClientAliveAndSilenceEndsIt) {
  CapturedLog capture;
  auto& cap = capture.cap;
  add_user("quiet");
  add_user("deaf");
  auto quiet = session("quiet");  // answers pings (automatic pong), sends nothing
  testutil::WsOptions no_pong;
  no_pong.auto_pong = false;
  auto deaf = session("deaf", no_pong);
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(deaf);
  // Until the deaf one is closed (a read deadline after its last pong, however late the
  // server gets to it), and at least three read deadlines long.
  const auto start = std::chrono::steady_clock::now();
  const auto lived = start + 7200ms, limit = start + testutil::kPatience;
  bool deaf_closed = false;
  for (auto now = start; (!deaf_closed || now < lived) && now < limit; now = std::chrono::steady_clock::now()) {
    auto m = quiet->read(50ms);
    ASSERT_TRUE(m || m.error().message == "timeout") << m.error().message;
    if (!deaf_closed) {
      auto d = deaf->read(20ms);
      if (!d && d.error().message != "timeout") deaf_closed = true;
      if (d && d->kind == WsMessage::Close) deaf_closed = true;
    }
  }
  EXPECT_TRUE(deaf_closed);
  EXPECT_TRUE(hub_->GetUserSessions("deaf").empty());
  ASSERT_EQ(hub_->GetUserSessions("quiet").size(), 1u);
  ASSERT_TRUE(quiet->send_text(R"({"v":1,"op":"PING"})"));
  EXPECT_TRUE(quiet->read_frames(30s));
  std::string logged = cap->get();
  EXPECT_NE(logged.find("gateway session closed by the server"), std::string::npos) << logged;
  EXPECT_NE(logged.find("read deadline"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("closed by the server", logged.find("closed by the server") + 1), std::string::npos)
      << "only the silent client was closed: " << logged;
  EXPECT_EQ(hub_->closeLog().held(), 0u) << "no other close was counted for a later record";
}

// A burst of closes makes the first record at once, naming its session, and one count for the
// rest at the window's end, naming the accounts and causes; after a quiet window the next close
// is written at once again.
TEST(GatewayCloseLog, BurstsAreCountedOncePerWindow) {
  auto logs = log::LogCapture::install();
  std::vector<std::function<void()>> timers;
  auto t = std::chrono::steady_clock::now();
  {
    CloseLog cl(
        10s, [&](std::chrono::milliseconds, std::function<void()> fn) { timers.push_back(std::move(fn)); },
        [&] { return t; });
    cl.record("write deadline", "s0", "u0", 7);
    for (int i = 1; i <= 300; ++i)
      cl.record(i % 3 ? "write deadline" : "send queue full", "s" + std::to_string(i), i <= 100 ? "heavy" : "u" + std::to_string(i % 20), 0);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(cl.held(), 300u);
    t += 10s;
    timers.back()();
    t += 11s;
    cl.record("read deadline", "s9", "u9", 0);
  }
  const auto lines = logs->lines();
  log::set_writer(log::stderr_writer());
  ASSERT_EQ(lines.size(), 3u);
  auto first = json::parse(lines[0]).as_object();
  EXPECT_EQ(first.at("msg").as_string(), CloseLog::kFirst);
  EXPECT_EQ(first.at("cause").as_string(), "write deadline");
  EXPECT_EQ(first.at("user").as_string(), "u0");
  EXPECT_EQ(first.at("session").as_string(), "s0");
  EXPECT_EQ(first.at("queue_depth").to_number<int64_t>(), 7);
  auto later = json::parse(lines[1]).as_object();
  EXPECT_EQ(later.at("msg").as_string(), CloseLog::kLater);
  EXPECT_EQ(later.at("count").to_number<int64_t>(), 300);
  EXPECT_EQ(later.at("sessions").to_number<int64_t>(), 300);
  EXPECT_EQ(later.at("user").as_string(), "heavy");
  EXPECT_EQ(later.at("accounts").at("heavy").to_number<int64_t>(), 100);
  EXPECT_EQ(json::serialize(later.at("causes")), R"({"send queue full":100,"write deadline":200})");
  auto again = json::parse(lines[2]).as_object();
  EXPECT_EQ(again.at("msg").as_string(), CloseLog::kFirst);
  EXPECT_EQ(again.at("cause").as_string(), "read deadline");
}

// A short window for the record of unreadable messages, which the test waits past.
class GatewayShortUnreadableWindow : public Gateway {
  std::chrono::milliseconds unreadable_window() const override { return 2s; }
};

// One member sending message after message that is no frame: the first is logged naming the
// session and address, the others only counted, in a record per window naming the account and
// the address, each with its count.
TEST_F(GatewayShortUnreadableWindow, UnreadableMessagesAreCountedNotLoggedEach) {
  CapturedLog capture;
  auto& cap = capture.cap;
  add_user("noisy");
  auto c = session("noisy");
  ASSERT_TRUE(c);
  constexpr int kSent = 2000;
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(c->send_text("not a frame " + std::to_string(i)));
  // Messages are handled in order: the answer to a PING comes after all of them.
  ASSERT_TRUE(c->send_text(R"({"op":"PING"})"));
  EXPECT_TRUE(c->read_frames(30s));
  c->close_socket();
  // Every message is in a record: one each for the first of a spell, the rest in the counts.
  int64_t counted = 0;
  size_t firsts = 0, laters = 0;
  std::string first_rec, later_rec;
  EXPECT_TRUE(eventually([&] {
    counted = 0;
    firsts = laters = 0;
    const std::string t = cap->get();
    for (size_t at = 0, end; at < t.size(); at = end + 1) {
      end = t.find('\n', at);
      if (end == std::string::npos) end = t.size();
      const std::string line = t.substr(at, end - at);
      if (line.find("Failed to parse envelope") != std::string::npos) {
        ++firsts, ++counted;
        if (first_rec.empty()) first_rec = line;
      } else if (line.find(UnreadableLog::kLater) != std::string::npos) {
        ++laters;
        counted += json::parse(line).at("count").to_number<int64_t>();
        later_rec = line;
      }
    }
    return counted == kSent;
  })) << counted;
  // A spell's first and one count per window, not a record per message.
  EXPECT_GE(firsts, 1u);
  EXPECT_GE(laters, 1u);
  const std::string t = cap->get();
  EXPECT_LT(std::count(t.begin(), t.end(), '\n'), 40) << t.substr(0, 4000);
  EXPECT_NE(first_rec.find("noisy"), std::string::npos) << first_rec;
  EXPECT_NE(first_rec.find("127.0.0.1"), std::string::npos) << first_rec;
  ASSERT_FALSE(later_rec.empty());
  auto later = json::parse(later_rec).as_object();
  const int64_t in_it = later.at("count").to_number<int64_t>();
  EXPECT_EQ(later.at("user").as_string(), "noisy");
  EXPECT_EQ(later.at("accounts").at("noisy").to_number<int64_t>(), in_it) << later_rec;
  EXPECT_EQ(later.at("ip").as_string(), "127.0.0.1") << later_rec;
  EXPECT_EQ(later.at("addresses").at("127.0.0.1").to_number<int64_t>(), in_it) << later_rec;
}

TEST_F(Gateway, RevocationClosesEverySessionOfTheUser) {
  add_user("u");
  struct Case {
    int kind, code;
    std::string reason;
  } cases[] = {{1, 4419, "SESSION_REVOKED"}, {2, 4403, "BANNED"}, {3, 4410, "ACCOUNT_REMOVED"}, {7, 4401, "UNAUTHORIZED"}};
  for (auto& tc : cases) {
    auto c1 = session("u");
    auto c2 = session("u");
    ASSERT_TRUE(c1 && c2);
    hooks::RevokeUserSessions("u", tc.kind);
    for (auto* c : {c1.get(), c2.get()}) {
      auto m = c->wait_close(30s);
      ASSERT_TRUE(m) << m.error().message;
      EXPECT_EQ(m->close_code, tc.code);
      EXPECT_EQ(m->close_reason, tc.reason);
    }
    EXPECT_TRUE(eventually([&] { return hub_->GetUserSessions("u").empty(); }));
  }
}

TEST_F(Gateway, HooksReachSessions) {
  add_user("a");
  add_user("b");
  auto a = session("a");
  auto b = session("b");
  ASSERT_TRUE(a && b);
  // b's join first.
  for (bool joined = false; !joined;) {
    auto f = a->read_frames(30s);
    ASSERT_TRUE(f) << "no join";
    for (auto& one : *f) joined = joined || one.find("\"op\":\"PRESENCE_UPDATE\"") != std::string::npos;
  }
  hooks::Broadcast("SERVER_SETTING_UPDATE", json::object{{"key", "x"}});
  for (auto* c : {a.get(), b.get()}) {
    auto f = c->read_frames(30s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->front(), R"({"v":1,"op":"SERVER_SETTING_UPDATE","d":{"key":"x"}})");
  }
  hooks::SendToUser("b", "NOTIFY", json::object{{"n", 1}});
  auto f = b->read_frames(30s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->front(), R"({"v":1,"op":"NOTIFY","d":{"n":1}})");
  EXPECT_FALSE(a->read(200ms));
  int builds = 0;
  hooks::BroadcastEach([&](const std::string& uid) {
    ++builds;
    return hooks::EachFrame{"MINE", json::object{{"me", uid}}, uid == "a"};
  });
  EXPECT_EQ(builds, 2);
  f = a->read_frames(30s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->front(), R"({"v":1,"op":"MINE","d":{"me":"a"}})");
  EXPECT_FALSE(b->read(200ms));
}

// Sessions without a connection: the queue bound, eviction rules and the sweep.
TEST_F(Gateway, QueueBoundRevocationAndStaleSweep) {
  auto s = Session::Create({{}, "u", "127.0.0.1", nullptr, hub_.get()});
  auto f = *NewEnvelope("E", json::object{});
  for (size_t i = 0; i < Session::kSendQueueFrames; ++i) ASSERT_TRUE(s->TrySend(f));
  EXPECT_FALSE(s->TrySend(f));
  // Answers have places of their own beyond the broadcasts'.
  for (size_t i = 0; i < Session::kAnswerReserveFrames; ++i) ASSERT_TRUE(s->sendRequired(f));
  EXPECT_FALSE(s->TrySend(f));
  EXPECT_FALSE(s->sendRequired(f));  // no connection: nothing to evict
  std::vector<Frame> out;
  EXPECT_TRUE(s->TakeQueued(out));
  EXPECT_EQ(out.size(), Session::kSendQueueFrames + Session::kAnswerReserveFrames);
  s->revoke();
  EXPECT_TRUE(s->IsClosed());
  EXPECT_FALSE(s->TrySend(f));

  auto old = Session::Create({{}, "old", "", nullptr, hub_.get()});
  auto fresh = Session::Create({{}, "fresh", "", nullptr, hub_.get()});
  hub_->Register(old);
  hub_->Register(fresh);
  // fresh's presence "join" reaches old from a background task; take it before the
  // sweep so that what is left in old's queue afterwards is only what the sweep did.
  ASSERT_TRUE(eventually([&] { return old->QueuedCount() == 1; }));
  out.clear();
  ASSERT_TRUE(old->TakeQueued(out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out.front(), R"({"v":1,"op":"PRESENCE_UPDATE","d":{"action":"join","user_id":"fresh"}})");
  // Silence is 90 s: "fresh" stays well inside it however long this test takes, since
  // the hub's own sweep runs every 100 ms too.
  old->SetLastPingForTest(time::now() - 95s);
  fresh->SetLastPingForTest(time::now() - 30s);
  hub_->cleanupStaleSessions();
  EXPECT_TRUE(eventually([&] { return hub_->GetUserSessions("old").empty(); }));
  EXPECT_EQ(hub_->GetUserSessions("fresh").size(), 1u);
  // A closed queue tells the writer to stop once it is empty.
  out.clear();
  EXPECT_FALSE(old->TakeQueued(out));
  EXPECT_TRUE(out.empty());
  fresh->cleanup();
}

// Keeps the session's writer busy: one 8 MiB frame the client does not read yet is
// more than the loopback socket buffers hold, so its write stays in flight. Returns
// once the writer has taken it from the queue.
void occupyWriter(Session& s, size_t& big_size) {
  // Built by hand: encoding 8 MiB as JSON is slow on a loaded machine.
  Frame big = std::make_shared<const std::string>(R"({"v":1,"op":"BIG","d":")" + std::string(8 << 20, 'x') + R"("})");
  big_size = big->size();
  ASSERT_TRUE(s.TrySend(big));
  ASSERT_TRUE(testutil::eventually([&] { return s.QueuedCount() == 0; }));
}

// Reads until the frames already on their way have stopped coming (bounded).
void drainQuietly(testutil::WsClient& c) {
  for (int i = 0; i < 20 && c.read(300ms); ++i) {
  }
}

// The `op` frames the client reads until it has `want` of them or a read fails.
std::vector<std::string> readOps(testutil::WsClient& c, std::string_view op, int want) {
  const std::string tag = "\"op\":\"" + std::string(op) + "\"";
  std::vector<std::string> got;
  for (int reads = 0; reads < 10 * want + 100 && int(got.size()) < want; ++reads) {
    auto frames = c.read_frames(30s);
    if (!frames) break;
    for (auto& f : *frames)
      if (f.find(tag) != std::string::npos) got.push_back(std::move(f));
  }
  return got;
}

TEST_F(Gateway, FramesQueuedWhileTheWriterIsBusyLeaveAsOneMessage) {
  add_user("u");
  auto c = connected("u");
  ASSERT_TRUE(c.client && c.session);
  size_t big_size = 0;
  occupyWriter(*c.session, big_size);
  std::vector<std::string> sent;
  for (int i = 1; i <= 5; ++i) {
    auto f = *NewEnvelope("N", json::object{{"i", i}});
    sent.push_back(*f);
    ASSERT_TRUE(c.session->TrySend(f));
  }
  auto first = c.client->read(30s);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->data.size(), big_size);
  auto joined = c.client->read(30s);
  ASSERT_TRUE(joined) << joined.error().message;
  ASSERT_EQ(joined->kind, WsMessage::Text);
  EXPECT_EQ(std::count(joined->data.begin(), joined->data.end(), '\n'), 4);
  EXPECT_EQ(joined->data, sent[0] + "\n" + sent[1] + "\n" + sent[2] + "\n" + sent[3] + "\n" + sent[4]);
  EXPECT_FALSE(c.client->read(200ms));
}

// Broadcasts inside one wake batch (a burst) reach every session in order, and each
// session's writer starts only once the batch ends: the whole burst is one message.
TEST_F(Gateway, ABurstOfBroadcastsLeavesAsOneMessagePerSession) {
  // Sessions of one user: no presence events between them to interleave.
  constexpr int kSessions = 8, kBurst = 5;
  add_user("u");
  std::vector<std::unique_ptr<testutil::WsClient>> clients;
  for (int i = 0; i < kSessions; ++i) {
    auto r = connect("?token=" + token("u"));
    ASSERT_TRUE(r && r->status == 101) << i;
    bool ready = false;
    for (int reads = 0; reads < 20 && !ready; ++reads) {
      auto frames = r->client->read_frames(30s);
      ASSERT_TRUE(frames) << i << ": " << frames.error().message;
      for (auto& f : *frames) ready = ready || f.find("\"op\":\"READY\"") != std::string::npos;
    }
    ASSERT_TRUE(ready) << i;
    clients.push_back(std::move(r->client));
  }
  ASSERT_TRUE(eventually([&] { return hub_->GetUserSessions("u").size() == size_t(kSessions); }));
  std::vector<std::string> sent;
  {
    WakeBatch burst;
    for (int i = 1; i <= kBurst; ++i) {
      sent.push_back(**NewEnvelope("BURST", json::object{{"i", i}}));
      hooks::Broadcast("BURST", json::object{{"i", i}});
    }
    // Queued everywhere, written nowhere yet.
    for (auto& s : hub_->GetUserSessions("u")) EXPECT_EQ(s->QueuedCount(), size_t(kBurst));
  }
  std::string joined = sent[0];
  for (int i = 1; i < kBurst; ++i) joined += "\n" + sent[i];
  for (int i = 0; i < kSessions; ++i) {
    auto m = clients[i]->read(30s);
    ASSERT_TRUE(m) << i << ": " << m.error().message;
    EXPECT_EQ(m->data, joined) << i;
    EXPECT_FALSE(clients[i]->read(100ms)) << i;
  }
}

// A client that stops reading loses broadcast frames once its queue is full; the loss
// is counted and logged, and the sessions that keep up lose nothing.
TEST_F(Gateway, AStalledClientsDropsAreCountedAndOthersGetEverything) {
  add_user("slow");
  add_user("fast");
  auto slow = connected("slow");
  auto fast = connected("fast");
  ASSERT_TRUE(slow.client && slow.session && fast.client && fast.session);
  // fast's arrival reaches slow on its own schedule: let it land first, so the big frame is
  // the only one on its way to slow (a later one would keep slow's queue from emptying).
  bool arrived = false;
  for (int i = 0; i < 5 && !arrived; ++i)
    for (auto& f : readOps(*slow.client, "PRESENCE_UPDATE", 1)) arrived |= f.find("\"user_id\":\"fast\"") != std::string::npos;
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(eventually([&] { return slow.session->WriterIdle(); }));
  size_t big_size = 0;
  occupyWriter(*slow.session, big_size);
  auto filler = *NewEnvelope("E", json::object{});
  while (slow.session->TrySend(filler)) {
  }
  const int64_t before = hub_->DroppedFrames();
  constexpr int kSends = 20;
  for (int i = 0; i < kSends; ++i) hooks::Broadcast("AFTER", json::object{{"i", i}});
  EXPECT_EQ(hub_->DroppedFrames() - before, kSends);
  auto after = readOps(*fast.client, "AFTER", kSends);
  ASSERT_EQ(after.size(), size_t(kSends));
  for (int i = 0; i < kSends; ++i) EXPECT_NE(after[i].find("\"i\":" + std::to_string(i) + "}"), std::string::npos) << after[i];
}

// Once a client's connection has ended, the session is refused frames quietly until its
// clean-up unregisters it: when many clients leave at once, the "leave" presence events
// of the others must not count or log as drops for sessions nobody reads any more.
TEST_F(Gateway, FramesForASessionWhoseConnectionEndedAreNotDrops) {
  add_user("gone");
  add_user("stays");
  auto gone = connected("gone");
  auto stays = connected("stays");
  ASSERT_TRUE(gone.client && gone.session && stays.client && stays.session);
  // Every handler thread held: the clean-up of the ended session cannot run yet, so
  // it stays registered and reachable by broadcasts.
  constexpr int kHandlerThreads = 4;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release_at_end{release};
  for (int i = 0; i < kHandlerThreads; ++i)
    ASSERT_TRUE(hub_->post([&holding, released] {
      ++holding;
      released.wait();
    }));
  ASSERT_TRUE(eventually([&] { return holding.load() == kHandlerThreads; }));

  gone.client.reset();  // the socket closes without a close frame
  ASSERT_TRUE(eventually([&] { return gone.session->IsClosed(); }));
  ASSERT_EQ(hub_->GetUserSessions("gone").size(), 1u);
  const int64_t before = hub_->DroppedFrames();
  auto f = *NewEnvelope("X", json::object{});
  int accepted = 0;
  for (size_t i = 0; i < Session::kSendQueueFrames + 50; ++i) accepted += gone.session->TrySend(f);
  EXPECT_EQ(accepted, 0);
  constexpr int kSends = 20;
  for (int i = 0; i < kSends; ++i) hooks::Broadcast("AFTER", json::object{{"i", i}});
  EXPECT_EQ(hub_->DroppedFrames(), before);
  EXPECT_EQ(hub_->dropLog().held(), 0u);
  EXPECT_EQ(readOps(*stays.client, "AFTER", kSends).size(), size_t(kSends));
}

// Long enough that the two broadcasts below fall into one window on any machine.
class GatewayCoalescing : public Gateway {
  std::chrono::microseconds coalesce_window() const override { return 5s; }
};

// A window far longer than the test waits for anything: what leaves in time did not
// wait for it.
class GatewayLongWindow : public Gateway {
  std::chrono::microseconds coalesce_window() const override { return 10min; }
};

// Sends a frame to the session alone, which takes whatever fan-outs wait in its window
// along, and reads up to it: nothing is pending afterwards.
void flushWindow(Session& s, testutil::WsClient& c) {
  ASSERT_TRUE(s.TrySend(*NewEnvelope("FLUSHED", json::object{})));
  for (bool flushed = false; !flushed;) {
    auto f = c.read_frames(30s);
    ASSERT_TRUE(f) << f.error().message;
    for (auto& one : *f) flushed = flushed || one.find("\"op\":\"FLUSHED\"") != std::string::npos;
  }
  // The client can read the frame before its write's completion ran on the server; a
  // frame queued before then would leave with that completion instead of its window.
  ASSERT_TRUE(testutil::eventually([&] { return s.WriterIdle(); }));
}

// With a coalescing window, the writes of separate fan-outs within it leave together,
// once the window has passed.
TEST_F(GatewayCoalescing, FanOutsWithinTheWindowShareOneWrite) {
  add_user("a");
  add_user("b");
  auto a = connected("a");
  auto b = connected("b");
  ASSERT_TRUE(a.client && a.session && b.client && b.session);
  // b's presence "join" reaches a from a task of its own, maybe after b is connected:
  // read it first, so it cannot share (or start) the window the broadcasts below use.
  for (bool seen = false; !seen;) {
    auto f = a.client->read_frames(30s);
    ASSERT_TRUE(f) << f.error().message;
    for (auto& one : *f)
      seen = seen || (one.find("\"op\":\"PRESENCE_UPDATE\"") != std::string::npos &&
                      one.find("\"user_id\":\"b\"") != std::string::npos);
  }
  // Then nothing is waiting when the broadcasts below start a new window.
  flushWindow(*a.session, *a.client);
  flushWindow(*b.session, *b.client);

  auto t0 = std::chrono::steady_clock::now();
  hooks::Broadcast("ONE", json::object{});
  hooks::Broadcast("TWO", json::object{});
  const std::string both = **NewEnvelope("ONE", json::object{}) + "\n" + **NewEnvelope("TWO", json::object{});
  for (auto* c : {a.client.get(), b.client.get()}) {
    auto m = c->read(30s);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->data, both);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
}

// A frame sent to one session alone is written at once, with no window of its own.
TEST_F(GatewayLongWindow, AFrameToOneSessionIsWrittenAtOnce) {
  add_user("a");
  auto a = connected("a");
  ASSERT_TRUE(a.client && a.session);
  flushWindow(*a.session, *a.client);
  auto direct = *NewEnvelope("DIRECT", json::object{});
  ASSERT_TRUE(a.session->TrySend(direct));
  auto m = a.client->read(30s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, *direct);
}

// A frame for one session alone (an answer to its client) does not wait for the
// window a fan-out started on that session: both leave at once, in one write.
TEST_F(GatewayLongWindow, AnAnswerDoesNotWaitForAFanOutsWindow) {
  add_user("a");
  auto a = connected("a");
  ASSERT_TRUE(a.client && a.session);
  flushWindow(*a.session, *a.client);

  hooks::Broadcast("NEWS", json::object{});  // its write would wait for the window
  auto direct = *NewEnvelope("DIRECT", json::object{});
  ASSERT_TRUE(a.session->TrySend(direct));
  auto m = a.client->read(30s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, **NewEnvelope("NEWS", json::object{}) + "\n" + *direct);
}

// A pace far longer than the test waits for anything.
class GatewayPaced : public Gateway {
  std::chrono::microseconds write_pace() const override { return 10min; }
};

// A stream to one session that would fill its queue within one pace is written before it
// does: a queue half full wakes its writer whatever the pace. The sender holds back at
// half a queue until the writer has taken it, so the test does not race the I/O thread
// for CPU; with a pace of minutes only that early write can take it. A client that keeps
// reading loses nothing.
TEST_F(GatewayPaced, ABurstLargerThanTheQueueWithinOnePaceIsNotDropped) {
  add_user("a");
  auto a = connected("a");
  ASSERT_TRUE(a.client && a.session);
  std::this_thread::sleep_for(500ms);
  drainQuietly(*a.client);
  const int64_t before = hub_->DroppedFrames();
  constexpr int kBurst = 3 * Session::kSendQueueFrames;
  constexpr size_t kHalf = Session::kSendQueueFrames / 2;
  size_t seen = 0;
  std::thread reader([&] { seen = readOps(*a.client, "BURST", kBurst).size(); });
  bool taken = true;
  for (int i = 0; i < kBurst && taken; ++i) {
    hooks::Broadcast("BURST", json::object{{"i", i}});
    if (a.session->QueuedCount() >= kHalf) taken = eventually([&] { return a.session->QueuedCount() < kHalf; });
  }
  // What is left (less than half a queue) goes along with a frame to this client alone.
  EXPECT_TRUE(a.session->TrySend(*NewEnvelope("FLUSHED", json::object{})));
  reader.join();
  EXPECT_TRUE(taken) << "a half-full queue waited for the pace";
  EXPECT_EQ(seen, size_t(kBurst));
  EXPECT_EQ(hub_->DroppedFrames() - before, 0);
}

// A required frame that finds the queue full, its answer reserve included, ends the
// session instead of being lost; broadcasts never take the reserve.
TEST_F(Gateway, RequiredFrameOnAFullQueueEvictsTheSession) {
  add_user("u");
  struct Case {
    std::string what;
    std::function<bool(Session&)> send;
  } cases[] = {
      {"READY", [](Session& s) { return bool(SendReady(s)); }},
      {"ERROR", [](Session& s) { return SendError(s, "INTERNAL_ERROR", "x"); }},
  };
  for (auto& tc : cases) {
    auto c = connected("u");
    ASSERT_TRUE(c.client && c.session) << tc.what;
    size_t big_size = 0;
    occupyWriter(*c.session, big_size);
    auto f = *NewEnvelope("E", json::object{});
    size_t queued = 0;
    while (c.session->TrySend(f)) ++queued;
    EXPECT_EQ(queued, Session::kSendQueueFrames) << tc.what;
    for (size_t i = 0; i < Session::kAnswerReserveFrames; ++i) ASSERT_TRUE(c.session->sendRequired(f)) << tc.what;
    EXPECT_FALSE(c.session->TrySend(f)) << tc.what;
    EXPECT_FALSE(c.session->evicted()) << tc.what;

    EXPECT_FALSE(tc.send(*c.session)) << tc.what;
    EXPECT_TRUE(c.session->evicted()) << tc.what;
    EXPECT_TRUE(eventually([&] { return hub_->GetUserSessions("u").empty(); })) << tc.what;
    EXPECT_TRUE(c.session->IsClosed()) << tc.what;
    // The client's connection ends (after whatever part of the queue got out).
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
      auto m = c.client->read(30s);
      ended = !m || m->kind == WsMessage::Close;
    }
    EXPECT_TRUE(ended) << tc.what;
  }
}

// A short drop window (300 ms) that the test waits past.
class GatewayShortDropWindow : public Gateway {
  std::chrono::milliseconds drop_window() const override { return 300ms; }
};

TEST_F(GatewayShortDropWindow, FullQueuesFeedTheDropLogOncePerWindow) {
  CapturedLog capture;
  auto& cap = capture.cap;
  auto full = Session::Create({{}, "slow", "", nullptr, hub_.get()});
  hub_->Register(full);
  // Register returns once the loop has taken the session; broadcasts see it from here.
  ASSERT_TRUE(full->waitRegistered(testutil::kPatience));
  auto f = *NewEnvelope("E", json::object{});
  while (full->TrySend(f)) {
  }
  // The first drop is written by the broadcast itself, naming its session.
  hooks::Broadcast("SERVER_SETTING_UPDATE", json::object{});
  const std::string warned = cap->get();
  EXPECT_NE(warned.find(DropLog::kFirst), std::string::npos) << warned;
  EXPECT_NE(warned.find(full->ID()), std::string::npos) << warned;
  for (int i = 0; i < 299; ++i) hooks::Broadcast("SERVER_SETTING_UPDATE", json::object{});
  full->cleanup();
  // The window's end writes the rest as one count.
  EXPECT_TRUE(eventually([&] { return cap->get().find(DropLog::kLater) != std::string::npos; }));
  EXPECT_EQ(hub_->dropLog().held(), 0u);
}

// Many sessions dropping at once make one record per window between them, naming the count of
// drops, of sessions and the accounts with the most.
TEST(DropLog, OneRecordPerWindowForAllSessions) {
  auto logs = log::LogCapture::install();
  std::vector<std::function<void()>> timers;
  auto t = std::chrono::steady_clock::now();
  {
    DropLog dl(
        10s, [&](std::chrono::milliseconds, std::function<void()> fn) { timers.push_back(std::move(fn)); },
        [&] { return t; });
    dl.record("s0", "u0", "MSG_NEW");  // the first, at once
    for (int s = 0; s < 745; ++s)
      for (int n = 0; n < 3; ++n) dl.record("s" + std::to_string(s), s < 50 ? "heavy" : "u" + std::to_string(s % 40), "MSG_NEW");
    dl.record("s1", "heavy", "TYPING_START");
    ASSERT_EQ(timers.size(), 1u) << "one timer for the window, whatever the sessions";
    t += 10s;
    timers.back()();
  }
  const auto lines = logs->lines();
  log::set_writer(log::stderr_writer());
  ASSERT_EQ(lines.size(), 2u);
  auto first = json::parse(lines[0]).as_object();
  EXPECT_EQ(first.at("msg").as_string(), DropLog::kFirst);
  EXPECT_EQ(first.at("op").as_string(), "MSG_NEW");
  EXPECT_EQ(first.at("user").as_string(), "u0");
  EXPECT_EQ(first.at("session").as_string(), "s0");
  auto later = json::parse(lines[1]).as_object();
  EXPECT_EQ(later.at("msg").as_string(), DropLog::kLater);
  EXPECT_EQ(later.at("dropped").to_number<int64_t>(), 745 * 3 + 1);
  EXPECT_EQ(later.at("sessions").to_number<int64_t>(), 745);
  EXPECT_EQ(later.at("user").as_string(), "heavy");
  EXPECT_EQ(later.at("accounts").at("heavy").to_number<int64_t>(), 151);
  EXPECT_LE(later.at("accounts").as_object().size(), 8u);
  EXPECT_EQ(json::serialize(later.at("ops")), R"({"MSG_NEW":2235,"TYPING_START":1})");
  EXPECT_EQ(later.at("window").as_string(), "10s");
}

TEST(Origin, Policy) {
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    bool ok;
  } cases[] = {
      {std::nullopt, "example.com", true},
      {"", "example.com", true},
      {"null", "example.com", true},
      {"file:///index.html", "example.com", true},
      {"http://localhost:3000", "example.com", true},
      {"http://127.0.0.1:9", "example.com", true},
      {"http://[::1]:8080", "example.com", true},
      {"http://LOCALHOST:3000", "example.com", false},
      {"http://LOCALHOST:3000", "localhost:3000", true},
      {"https://Chat.Example.com", "chat.example.com", true},
      {"https://chat.example.com:8443", "chat.example.com", false},
      {"https://other.example.com", "chat.example.com", false},
      {"::not a url", "chat.example.com", false},
  };
  for (auto& tc : cases) {
    http::Request r;
    r.host = tc.host;
    if (tc.origin) r.headers.add("Origin", *tc.origin);
    EXPECT_EQ(checkOrigin(r), tc.ok) << tc.origin.value_or("<none>") << " / " << tc.host;
  }
}

TEST(Envelope, LayoutAndParsing) {
  auto f = NewEnvelope("MSG_NEW", json::object{{"text", "a\nb"}});
  ASSERT_TRUE(f);
  EXPECT_EQ(**f, R"({"v":1,"op":"MSG_NEW","d":{"text":"a\nb"}})");
  EXPECT_EQ(**NewEnvelope("X", nullptr), R"({"v":1,"op":"X","d":null})");
  json::object o{{"b", 1}, {"a", 2}, {"B", 3}};
  SortKeys(o);
  EXPECT_EQ(json::serialize(o), R"({"B":3,"a":2,"b":1})");
  auto e = ParseEnvelope(R"( {"v":7,"op":"PING","d":{"x":[1,2]}} )");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->op, "PING");
  EXPECT_EQ(e->d, R"({"x":[1,2]})");
  EXPECT_EQ(ParseEnvelope(R"({"op":"PING"})")->d, "null");
  for (std::string bad : {"", "[]", "{\"op\":1}", "{\"op\":\"A\"} x", "{\"op\":\"A\"}\n{\"op\":\"B\"}"})
    EXPECT_FALSE(ParseEnvelope(bad)) << bad;
}

}  // namespace
}  // namespace qirova::ws
