// The built-in relay from outside: the administration routes, the ICE configuration, and TURN
// clients (ours and coturn's) against the running server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "auth/jwt.h"
#include "common/timeutil.h"
#include "db/sqlite.h"
#include "testutil/http_client.h"
#include "testutil/raw_socket.h"
#include "testutil/process.h"
#include "testutil/test_server.h"
#include "turn/client.h"
#include "turn/credentials.h"
#include "turn/loopback_udp.h"
#include "turn/relay.h"
#include "testutil/wait.h"

namespace qirova {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// Passed to the server as JWT_SECRET and used in Server::call to sign tokens, so any inserted user
// can make requests without a login.
const std::string kSecret = "turn-route-test-secret-7d1c2b9e44aa";

uint16_t free_port() { return static_cast<uint16_t>(testutil::free_port()); }

using turn::loopback;


// A request that got no answer leaves status at 0, so it fails the status checks like a wrong
// answer would. `raw` keeps the text as it came, for failure messages.
struct Reply {
  int status = 0;
  json::value body;
  std::string raw{};
};

// One server with its own data folder (so a second process can start on it).
class Server {
 public:
  // The three fixed keys are set after the caller's environment is taken over and win over it. The
  // database is opened as a second connection to the file the running server uses, which is why a
  // busy timeout is set below. Failures throw, as gtest's ASSERT macros cannot be used in a
  // constructor.
  Server(const std::string& data_dir, testutil::Env env) {
    testutil::TestServerOptions opt;
    opt.env = std::move(env);
    opt.env["JWT_SECRET"] = kSecret;
    opt.env["EMAIL_ENABLED"] = "false";
    opt.env["DATA_DIR"] = data_dir;
    auto s = testutil::TestServer::start(opt);
    if (!s) throw std::runtime_error(s.error().message);
    server = std::move(*s);
    auto d = db::Db::open(data_dir + "/qiro.db");
    if (!d) throw std::runtime_error(d.error().message);
    db = std::move(*d);
    (void)db->exec_script("PRAGMA busy_timeout=5000;");
  }
  // Inserts straight into the table. An id that already exists keeps its old row, role included,
  // because of OR IGNORE.
  void user(const std::string& id, const std::string& role) {
    (void)db->exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
        "signed_privacy_version, created_at) VALUES (?, ?, 'x', ?, ?, 'offline', '2026-10-16', '2026-10-16', ?)",
        id, "name-" + id, "nick-" + id, role, time::format_rfc3339(time::now()));
  }
  // Writes the row past the settings route, replacing an older value. The tests follow it with a
  // toggle or a restart to have it used; K saves through the route instead.
  void setting(const std::string& key, const std::string& value) {
    (void)db->exec("INSERT OR REPLACE INTO server_settings (\"key\", value, updated_at) VALUES (?, ?, ?)", key, value,
                   time::format_rfc3339(time::now()));
    testutil::settings_written();
  }
  Reply call(const std::string& method, const std::string& path, const std::string& uid,
             std::optional<std::string> body = std::nullopt) {
    testutil::HttpRequest req;
    req.method = method;
    req.url = server->url(path);
    req.headers = {{"Authorization", "Bearer " + *auth::GenerateAccessToken(uid, kSecret, 600)},
                   {"Content-Type", "application/json"}};
    req.body = std::move(body);
    auto r = testutil::http_do(req);
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.raw = r->body;
    // With an error_code the parser does not throw: an answer that is not JSON leaves `body` null,
    // and a later at() on it fails the test.
    json::error_code ec;
    out.body = json::parse(r->body, ec);
    return out;
  }
  // The first value_or turns a failed query into "no value", the second turns that into -1. A
  // broken query therefore never passes for the 0 or 1 rows the tests expect.
  int64_t audit_rows(const std::string& action) {
    return db->scalar_int("SELECT COUNT(*) FROM audit_logs WHERE action = ?", action).value_or(std::nullopt).value_or(-1);
  }

  // Members are destroyed in reverse order, so the test's database handle is closed before the
  // server object goes.
  std::unique_ptr<testutil::TestServer> server;
  std::unique_ptr<db::Db> db;
};

// Returns a copy, so it may be used on a temporary Reply. An answer without an "error" object
// throws, which gtest reports as a failure.
json::object error_of(const Reply& r) { return r.body.at("error").as_object(); }

class TurnRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    stun_ = [] {
      turn::RelayOptions o;
      // Port 0 lets the system choose; the number is read back with port() for STUN_SERVER.
      o.port = 0;
      o.relay_ip = loopback(0);
      o.secret = "unused";
      auto r = turn::Relay::open(o);  // answers Binding requests: the test's STUN responder
      return r ? std::move(*r) : nullptr;
    }().release();
    // Chosen here and not left to the server, because E must address the media port and J must
    // give the same one to the second process.
    media_port_ = free_port();
    turn_port_ = free_port();
    s_ = new Server((dir_->path() / "data").string(),
                    {{"VOICE_UDP_PORT", std::to_string(media_port_)},
                     {"STUN_SERVER", "127.0.0.1:" + std::to_string(stun_->port())}});
    s_->user("owner-1", "owner");
    s_->user("member-1", "member");
    s_->user("banned-1", "member");
  }
  static void TearDownTestSuite() {
    // The server goes first, as it still uses the data folder and the STUN responder.
    delete s_;
    delete stun_;
    delete dir_;
  }
  static Reply toggle(bool on) { return s_->call("POST", "/api/admin/turn/toggle", "owner-1", on ? R"({"enabled":true})" : R"({"enabled":false})"); }
  // The relay entry of a user's ICE configuration.
  static json::object relay_entry(const std::string& uid) {
    auto r = s_->call("GET", "/api/ice-config", uid);
    EXPECT_EQ(r.status, 200) << r.raw;
    auto& list = r.body.at("iceServers").as_array();
    EXPECT_EQ(list.size(), 2u) << r.raw;
    // With any other count the expectation above has already failed; the empty object makes at()
    // in client_for throw instead of reading past the list.
    return list.size() == 2 ? list[1].as_object() : json::object{};
  }
  // Takes the credentials now and allocates nothing, so a test can change the user between this
  // call and allocate(). Connects to turn_port_, so the relay must be running there.
  static std::unique_ptr<turn::Client> client_for(const std::string& uid, bool tcp) {
    auto e = relay_entry(uid);
    auto c = turn::Client::open(loopback(turn_port_), tcp);
    if (!c) return nullptr;
    (*c)->set_credentials(std::string(e.at("username").as_string()), std::string(e.at("credential").as_string()));
    return std::move(*c);
  }

  // Static because gtest makes a new fixture object for each test. The pointers are owned by hand:
  // made in SetUpTestSuite, deleted in TearDownTestSuite, with s_ replaced in J.
  static inline testutil::TempDir* dir_ = nullptr;
  static inline turn::Relay* stun_ = nullptr;
  static inline Server* s_ = nullptr;
  static inline uint16_t media_port_ = 0, turn_port_ = 0;
};

TEST_F(TurnRoutes, A_StatusAndRefusedSwitches) {
  auto st = s_->call("GET", "/api/admin/turn/status", "owner-1");
  ASSERT_EQ(st.status, 200) << st.raw;
  EXPECT_EQ(st.body, json::parse(R"({"running":false,"retrying":false,"retry_reason":"","last_error":"",)"
                                 R"("enabled":false,"env_override":false})"));
  // The shared secret was made at start and is kept sealed.
  auto secret = s_->db->scalar_text("SELECT value FROM server_settings WHERE \"key\" = 'turn_shared_secret'");
  // The first check is for the query, the second for a row with a value.
  ASSERT_TRUE(secret && *secret);
  EXPECT_TRUE(secret->value().starts_with("sealed:v1:"));
  auto member = s_->call("GET", "/api/admin/turn/status", "member-1");
  EXPECT_EQ(member.status, 403);
  EXPECT_EQ(error_of(member).at("message"), "Missing permission: manage_system");

  // No turn_public_ip has been stored yet, so the request is refused before a start is tried.
  auto missing = toggle(true);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, json::parse(R"({"error":{"code":"MISSING_CONFIG","message":)"
                                      R"("Public IP or DDNS hostname must be configured before enabling TURN"}})"));
  auto junk = s_->call("POST", "/api/admin/turn/toggle", "owner-1", "x");
  EXPECT_EQ(junk.status, 400);
  EXPECT_EQ(junk.body, json::parse(R"({"error":{"code":"INVALID_PAYLOAD","message":"Invalid request body"}})"));

  // This port stays stored for the tests that follow; the address is replaced in B.
  s_->setting("turn_port", std::to_string(turn_port_));
  s_->setting("turn_public_ip", "2001:db8::1");
  // An IPv6 address counts as configured, so the refusal now comes from the start itself: 500
  // instead of 400.
  auto six = toggle(true);
  EXPECT_EQ(six.status, 500);
  EXPECT_EQ(error_of(six).at("code"), "START_FAILED");
  EXPECT_TRUE(std::string(error_of(six).at("message").as_string()).starts_with("cannot determine relay IP: "));
  // A failed start must not leave the switch stored as on, since a server starting with it on
  // starts the relay, as J shows. It also writes no audit row.
  EXPECT_EQ(s_->call("GET", "/api/admin/turn/status", "owner-1").body.at("enabled"), false);
  EXPECT_EQ(s_->audit_rows("toggle_turn"), 0);
}

TEST_F(TurnRoutes, B_SwitchOnWritesOneAuditRow) {
  s_->setting("turn_public_ip", "127.0.0.1");
  auto on = toggle(true);
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_EQ(on.body.at("enabled"), true);
  EXPECT_EQ(on.body.at("running"), true);
  EXPECT_EQ(s_->audit_rows("toggle_turn"), 1);
  EXPECT_EQ(s_->db->scalar_text("SELECT details FROM audit_logs WHERE action = 'toggle_turn'").value_or(std::nullopt),
            std::optional<std::string>("enabled: true"));
  // Switching on what is already on succeeds but changes nothing, so the count stays at 1.
  ASSERT_EQ(toggle(true).status, 200);
  EXPECT_EQ(s_->audit_rows("toggle_turn"), 1);
}

TEST_F(TurnRoutes, C_IceConfigNamesTheUser) {
  auto r = s_->call("GET", "/api/ice-config", "member-1");
  ASSERT_EQ(r.status, 200) << r.raw;
  auto& list = r.body.at("iceServers").as_array();
  ASSERT_EQ(list.size(), 2u) << r.raw;
  EXPECT_EQ(list[0], json::parse(R"({"urls":["stun:127.0.0.1:)" + std::to_string(stun_->port()) + R"("]})"));
  auto& e = list[1].as_object();
  const std::string hp = "127.0.0.1:" + std::to_string(turn_port_);
  EXPECT_EQ(e.at("urls"), json::parse(R"(["turn:)" + hp + R"(?transport=udp","turn:)" + hp + R"(?transport=tcp"])"));
  auto parsed = turn::ParseUsername(e.at("username").as_string());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user_part, "member-1");
  // The expiry lies 86400 seconds, one day, ahead; the 5 seconds allow for the time between the
  // answer and this check.
  EXPECT_NEAR(double(parsed->expiry), double(turn::unix_now() + 86400), 5);
  EXPECT_EQ(e.at("credential").as_string().size(), 28u);
}

TEST_F(TurnRoutes, D_AllocationWithTheHandedOutCredentials) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    auto c = client_for("member-1", tcp);
    ASSERT_TRUE(c);
    auto relayed = c->allocate();
    ASSERT_TRUE(relayed) << relayed.error().message;
    EXPECT_EQ(relayed->ip_string(), "127.0.0.1");
    EXPECT_EQ(c->realm(), "qirova");
  }
  // A banned user's credentials (made before the ban) are refused.
  auto banned = client_for("banned-1", false);
  // Written into the table and not through the ban route. The credential is still within its day,
  // so the 401 must come from the user's own state.
  ASSERT_TRUE(s_->db->exec("UPDATE users SET banned_at = ? WHERE id = 'banned-1'", time::format_rfc3339(time::now())));
  auto r = banned->allocate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "401");
}

TEST_F(TurnRoutes, E_PeersAreOnlyTheMediaPort) {
  auto c = client_for("member-1", false);
  ASSERT_TRUE(c->allocate());
  // A foreign host is refused here, and below a different port on the same host: matching the
  // address alone is not enough.
  rtc::Address outside;
  ASSERT_TRUE(rtc::Address::parse_ip("198.51.100.7", outside));
  outside.port = 3478;
  EXPECT_EQ(c->create_permission(outside)->error, 403);
  turn::LoopbackUdp other;
  // 0x4000 is the lowest channel number TURN allows, so the 403 is about the peer and not the
  // number.
  EXPECT_EQ(c->channel_bind(0x4000, loopback(other.addr.port))->error, 403);
  // A TURN permission covers an IP address without its port. This one would by itself let data
  // through to `other` too, as both are on loopback, so the send below shows that the port is
  // checked for data as well.
  ASSERT_EQ(c->create_permission(loopback(media_port_))->error, 0);
  const uint8_t hello[] = {0x80, 1, 2, 3};
  c->send_indication(loopback(other.addr.port), hello);
  EXPECT_FALSE(other.readable(300ms));

  // A STUN request to the media port comes back (refused there) as a Data indication.
  uint8_t req[64];
  rtc::stun::Builder b(req, rtc::stun::kBindingRequest, rtc::stun::random_txid());
  // FINGERPRINT has to be the last attribute of a STUN message, so nothing may be added between it
  // and finish().
  b.fingerprint();
  size_t n = b.finish();
  c->send_indication(loopback(media_port_), rtc::Bytes(req, n));
  auto back = c->receive(testutil::kPatience);
  ASSERT_TRUE(back);
  // The peer address and the error answer together show both directions: the request reached the
  // media port and its reply came back through the allocation.
  EXPECT_EQ(back->peer, loopback(media_port_));
  auto m = rtc::stun::Message::parse(back->data);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type(), rtc::stun::kBindingError);
}

TEST_F(TurnRoutes, F_CoturnStunClientGetsABindingAnswer) {
  if (::access("/usr/bin/turnutils_stunclient", X_OK) != 0) GTEST_SKIP() << "coturn's test clients are not installed";
  testutil::TempDir work;
  auto p = testutil::Process::start(
      {.exe = "/usr/bin/turnutils_stunclient", .args = {"-p", std::to_string(turn_port_), "127.0.0.1"},
       .cwd = work.path().string(), .env = testutil::base_env()});
  ASSERT_TRUE(p);
  auto st = (*p)->wait_exit(testutil::kPatience);
  ASSERT_TRUE(st);
  // The exit status is not compared; the printed address shows that a client of another
  // implementation understood the answer.
  EXPECT_NE((*p)->out().find("UDP reflexive addr: 127.0.0.1"), std::string::npos) << (*p)->out() << (*p)->err();
}

TEST_F(TurnRoutes, G_SelfTestAndDetection) {
  auto d = s_->call("POST", "/api/admin/turn/diagnose", "owner-1");
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.body.at("ok"), true);
  const std::string p = std::to_string(turn_port_);
  EXPECT_EQ(std::string(d.body.at("detail").as_string()),
            "TURN allocation successful (port " + p +
                "). Note: this is an internal self-test (localhost). It does NOT verify that UDP port " + p +
                " is reachable from the internet.");
  // The server asks STUN_SERVER, here the suite's own responder on loopback, and so sees itself as
  // a loopback address.
  auto ip = s_->call("POST", "/api/admin/turn/detect-ip", "owner-1");
  ASSERT_EQ(ip.status, 200) << ip.raw;
  EXPECT_EQ(ip.body, json::parse(R"({"ip":"127.0.0.1"})"));
}

TEST_F(TurnRoutes, H_QuotaOfOneUser) {
  // Holds the clients so that their ten allocations stay alive while the eleventh is tried.
  std::vector<std::unique_ptr<turn::Client>> live;
  for (int i = 0; i < 10; ++i) {
    live.push_back(client_for("owner-1", false));
    ASSERT_TRUE(live.back()->allocate()) << i;
  }
  auto eleventh = client_for("owner-1", false);
  auto r = eleventh->allocate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "486");
  // A refresh with lifetime 0 deletes the allocation. That leaves nine, and the client refused
  // with 486 a moment ago now gets the tenth place.
  ASSERT_EQ(live[0]->refresh(0)->error, 0);
  EXPECT_TRUE(eleventh->allocate());
}

// A ban or a removal ends the user's live allocations at once: the TCP connection that
// carried one is closed by the relay, and both allocations are logged as ended.
TEST_F(TurnRoutes, H2_BanAndRemovalEndLiveAllocations) {
  struct Case {
    std::string user, method, path, body;
  };
  const std::vector<Case> cases = {{"ban-me", "POST", "/api/users/ban-me/ban", R"({"reason":"spam"})"},
                                   {"remove-me", "DELETE", "/api/users/remove-me", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    s_->user(c.user, "member");
    auto udp = client_for(c.user, false);
    auto tcp = client_for(c.user, true);
    ASSERT_TRUE(udp && tcp);
    ASSERT_TRUE(udp->allocate());
    ASSERT_TRUE(tcp->allocate());
    auto r = s_->call(c.method, c.path, "owner-1", c.body.empty() ? std::nullopt : std::optional(c.body));
    ASSERT_EQ(r.status, 200) << r.raw;
    // A closed connection makes the socket readable too. Poll returning 1 says that something
    // happened, and recv returning 0 tells the close from data.
    pollfd p{tcp->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the TCP allocation outlived the " << c.method;
    char b[64];
    EXPECT_EQ(::recv(tcp->fd(), b, sizeof b, 0), 0);
    // Counts the log lines that hold both the reason and the user's id; the quotes keep an id from
    // matching inside a longer one. A last line without a newline counts as well: for "a\nb" the
    // first line ends at 1, the second starts at 2 and is ended at the size, 3, and the next
    // start, 4, stops the loop.
    auto ended = [&] {
      auto log = testutil::read_file(dir_->path() / "data" / "qiro.log");
      int n = 0;
      for (size_t at = 0, nl; at < log.size(); at = nl + 1) {
        nl = log.find('\n', at);
        if (nl == std::string::npos) nl = log.size();
        std::string_view line(log.data() + at, nl - at);
        if (line.find("user banned or removed") != std::string_view::npos &&
            line.find("\"" + c.user + "\"") != std::string_view::npos)
          ++n;
      }
      return n;
    };
    // The lines may be written a little after the close, so wait for two, one for each allocation.
    // The exact check after it catches a third.
    EXPECT_TRUE(testutil::eventually([&] { return ended() >= 2; }));
    EXPECT_EQ(ended(), 2);
  }
}

TEST_F(TurnRoutes, I_TakenTcpPortOffersUdpOnly) {
  ASSERT_EQ(toggle(false).status, 200);
  auto off = s_->call("POST", "/api/admin/turn/diagnose", "owner-1");
  EXPECT_EQ(off.body, json::parse(R"({"ok":false,"detail":"TURN server is not running"})"));
  // Something else holds the TCP side of the next port.
  uint16_t port = free_port();
  // TCP and UDP ports are separate, so a listener on all local addresses blocks the relay's TCP
  // side and leaves UDP free. The start must still succeed, and the ICE configuration must then
  // leave out the TCP address.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  s_->setting("turn_port", std::to_string(port));
  ASSERT_EQ(toggle(true).status, 200);
  auto e = relay_entry("member-1");
  EXPECT_EQ(e.at("urls"), json::parse(R"(["turn:127.0.0.1:)" + std::to_string(port) + R"(?transport=udp"])"));
  ::close(holder);
  // Puts back the port that the server started in J is to read.
  s_->setting("turn_port", std::to_string(turn_port_));
}

TEST_F(TurnRoutes, J_RestartWithTheSwitchOnStartsTheRelay) {
  // Leave the relay on, stop this process and start another on the same data folder.
  auto on = s_->call("GET", "/api/admin/turn/status", "owner-1");
  ASSERT_EQ(on.body.at("enabled"), true);
  s_->server->process().signal(SIGTERM);
  // The old process must be gone before the next one uses the same data folder and ports.
  ASSERT_TRUE(s_->server->process().wait_exit(testutil::kPatience));
  const std::string data = (dir_->path() / "data").string();
  delete s_;
  // Users, settings and the switch come from the data folder, so nothing is inserted again. No
  // toggle follows: a running relay can only come from the stored switch.
  s_ = new Server(data, {{"VOICE_UDP_PORT", std::to_string(media_port_)},
                         {"STUN_SERVER", "127.0.0.1:" + std::to_string(stun_->port())}});
  auto st = s_->call("GET", "/api/admin/turn/status", "owner-1");
  EXPECT_EQ(st.body.at("running"), true) << st.raw;
  EXPECT_EQ(s_->call("POST", "/api/admin/turn/diagnose", "owner-1").body.at("ok"), true);
}

// Saving turn_* settings applies them to the running relay without a restart.
TEST_F(TurnRoutes, K_SettingsUpdateReloadsTheRelay) {
  // Goes through the settings route, which is what sets off the reload, unlike Server::setting.
  auto put = [](const std::string& key, const std::string& value) {
    json::object b{{"key", key}, {"value", value}};
    return s_->call("PUT", "/api/settings", "owner-1", json::serialize(b));
  };
  auto running = [] { return s_->call("GET", "/api/admin/turn/status", "owner-1").body.at("running") == true; };
  // The reload runs on a task of its own.
  using testutil::eventually;
  ASSERT_TRUE(running());
  const uint16_t moved = free_port();
  auto r = put("turn_port", std::to_string(moved));
  ASSERT_EQ(r.status, 200) << r.raw;
  const std::string url = "turn:127.0.0.1:" + std::to_string(moved) + "?transport=udp";
  EXPECT_TRUE(eventually([&] {
    auto e = relay_entry("member-1");
    // The UDP address comes first in the list. The contains() check covers the empty object that
    // relay_entry returns when the relay is not offered.
    return e.contains("urls") && e.at("urls").as_array().size() > 0 && e.at("urls").as_array()[0] == url.c_str();
  })) << "the relay moved to the new port";
  {
    // client_for is no use here, as it connects to turn_port_ and the relay has moved.
    auto e = relay_entry("member-1");
    auto c = turn::Client::open(loopback(moved), false);
    ASSERT_TRUE(c);
    (*c)->set_credentials(std::string(e.at("username").as_string()), std::string(e.at("credential").as_string()));
    EXPECT_TRUE((*c)->allocate()) << "allocation on the new port";
  }
  // Without an address the relay stops; with one again it runs.
  ASSERT_EQ(put("turn_public_ip", "").status, 200);
  // The stop has to be seen before the address is put back; otherwise the wait for `running` could
  // be met by a relay that had not stopped yet.
  EXPECT_TRUE(eventually([&] { return !running(); }));
  ASSERT_EQ(put("turn_public_ip", "127.0.0.1").status, 200);
  EXPECT_TRUE(eventually(running));
  EXPECT_EQ(s_->call("POST", "/api/admin/turn/diagnose", "owner-1").body.at("ok"), true);
  ASSERT_EQ(put("turn_port", std::to_string(turn_port_)).status, 200);
}

// TURN_URL set: the built-in relay stays off; nothing answers the STUN server's address.
TEST(TurnEnvOverride, OutsideServerOnly) {
  testutil::TempDir dir;
  // Bound so that requests vanish in silence. An unused port could be reported as unreachable at
  // once, and the time limit would go untested.
  turn::LoopbackUdp silent;  // bound, never answers
  Server s((dir.path() / "data").string(),
           {{"VOICE_UDP_PORT", std::to_string(free_port())},
            {"STUN_SERVER", "127.0.0.1:" + std::to_string(silent.addr.port)},
            {"TURN_URL", "turn:turn.example.org:3478"},
            {"TURN_USERNAME", "u"},
            {"TURN_CREDENTIAL", "c"}});
  s.user("owner-1", "owner");
  // With an address configured, the refusal below cannot be the missing-configuration one; it must
  // come from TURN_URL.
  s.setting("turn_public_ip", "127.0.0.1");
  auto t = s.call("POST", "/api/admin/turn/toggle", "owner-1", R"({"enabled":true})");
  EXPECT_EQ(t.status, 409);
  EXPECT_EQ(error_of(t).at("code"), "TURN_ENV_OVERRIDE");
  EXPECT_EQ(s.call("GET", "/api/admin/turn/status", "owner-1").body.at("env_override"), true);
  auto ice = s.call("GET", "/api/ice-config", "owner-1");
  // Compares the whole list: the outside server's credentials are passed on as set, and no entry
  // of the built-in relay is added.
  EXPECT_EQ(ice.body.at("iceServers"),
            json::parse(R"([{"urls":["stun:127.0.0.1:)" + std::to_string(silent.addr.port) +
                        R"("]},{"urls":["turn:turn.example.org:3478"],"username":"u","credential":"c"}])"));
  auto began = std::chrono::steady_clock::now();
  auto d = s.call("POST", "/api/admin/turn/detect-ip", "owner-1");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // the silent server is given up on
  EXPECT_EQ(d.status, 500);
  EXPECT_EQ(error_of(d).at("code"), "DETECT_FAILED");
  // The shared error body, `details` included.
  EXPECT_EQ(error_of(d).size(), 3u) << d.raw;
  // Present even with nothing to tell: an empty object, not null.
  EXPECT_EQ(error_of(d).at("details"), json::object{}) << d.raw;
}

}  // namespace
}  // namespace qirova
