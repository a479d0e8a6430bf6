// The voice media port of the binary: VOICE_UDP_PORT is bound at start-up and answers STUN;
// a port that cannot be had leaves voice unavailable and the rest of the server serving. A start
// over an existing database opens the port beside the database and announces the configured
// public address on it; an address saved while the server runs is announced at once, and the
// media port and the relay answer from the address a request was sent to.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <sstream>
#include <cstring>

#include "testutil/live_server_fixture.h"
#include "testutil/test_server.h"
#include "turn/client.h"
#include "ws/voice_test_util.h"

using namespace qirova;
using namespace qirova::testutil;

namespace {

// A UDP socket bound on `ip` with an OS-chosen port (kept open while the object lives).
struct Udp {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  explicit Udp(const char* ip = "127.0.0.1") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t sl = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    port = ntohs(sa.sin_port);
  }
  ~Udp() { ::close(fd); }
};

uint16_t free_udp_port() { return Udp("0.0.0.0").port; }

}  // namespace

TEST(VoicePort, BoundAtStartAndAnswersStun) {
  uint16_t port = free_udp_port();
  auto s = TestServer::start({.env = {{"VOICE_UDP_PORT", std::to_string(port)}, {"STUN_SERVER", "127.0.0.1"}}});
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE((*s)->wait_file_contains("qiro.log", "Voice media port listening"));
  EXPECT_TRUE((*s)->wait_file_contains("qiro.log", "No TURN server configured (STUN only)"));
  // A Binding request without USERNAME and MESSAGE-INTEGRITY: error 400 from the media port.
  Udp client;
  std::array<uint8_t, 20> req = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::sendto(client.fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 20);
  pollfd p{client.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  uint8_t buf[512];
  ssize_t n = ::recv(client.fd, buf, sizeof buf, 0);
  ASSERT_GE(n, 28);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0x11);  // Binding error response
  EXPECT_EQ(std::memcmp(buf + 8, req.data() + 8, 12), 0);
  // The first attribute is ERROR-CODE 400.
  EXPECT_EQ(buf[20], 0x00);
  EXPECT_EQ(buf[21], 0x09);
  EXPECT_EQ(buf[26] & 0x07, 4);
  EXPECT_EQ(buf[27], 0);
}

TEST(VoicePort, UnavailablePortLeavesTheServerServing) {
  Udp taken("0.0.0.0");
  for (std::string value : {std::to_string(taken.port), std::string("not-a-port")}) {
    SCOPED_TRACE(value);
    auto s = TestServer::start({.env = {{"VOICE_UDP_PORT", value}}});
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_TRUE((*s)->wait_file_contains("qiro.log", "Voice media port unavailable"));
    if (value != "not-a-port") {
      EXPECT_TRUE((*s)->wait_file_contains("qiro.log", "VOICE_UDP_PORT " + value + " is in use"));
    }
    auto r = (*s)->get("/api/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

namespace {

// The "candidates" of each "Voice media port listening" record of a log, in order.
std::vector<int64_t> announced_candidates(const std::string& log) {
  std::vector<int64_t> out;
  size_t at = 0;
  while ((at = log.find("Voice media port listening", at)) != std::string::npos) {
    size_t begin = log.rfind('\n', at), end = log.find('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    auto rec = boost::json::parse(log.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    out.push_back(rec.at("candidates").as_int64());
    at = end == std::string::npos ? log.size() : end;
  }
  return out;
}

}  // namespace

TEST(VoicePort, SecondStartAnnouncesTheConfiguredPublicAddress) {
  TempDir data;
  const std::string port = std::to_string(free_udp_port());
  const std::filesystem::path log = data.path() / "qiro.log";
  {
    testfix::LiveServer first({{"DATA_DIR", data.path().string()}, {"VOICE_UDP_PORT", port}});
    ASSERT_TRUE(eventually([&] { return announced_candidates(read_file(log)).size() == 1; }));
    first.setting("turn_public_ip", "203.0.113.9");
  }
  testfix::LiveServer again({{"DATA_DIR", data.path().string()}, {"VOICE_UDP_PORT", port}});
  ASSERT_TRUE(eventually([&] { return announced_candidates(read_file(log)).size() == 2; }));
  auto counts = announced_candidates(read_file(log));
  EXPECT_EQ(counts[1], counts[0] + 1);
}

TEST(VoicePort, UnavailablePortOnASecondStartLeavesTheServerServing) {
  TempDir data;
  { testfix::LiveServer first({{"DATA_DIR", data.path().string()}}); }
  Udp taken("0.0.0.0");
  for (std::string value : {std::to_string(taken.port), std::string("not-a-port")}) {
    SCOPED_TRACE(value);
    testfix::LiveServer again({{"DATA_DIR", data.path().string()}, {"VOICE_UDP_PORT", value}});
    const std::string want = value == "not-a-port" ? "VOICE_UDP_PORT must be a port number"
                                                   : "VOICE_UDP_PORT " + value + " is in use";
    EXPECT_TRUE(eventually([&] { return read_file(data.path() / "qiro.log").find(want) != std::string::npos; }));
    auto r = again.server->get("/api/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

namespace {

// A STUN message sent from a fresh socket to ip:port; the answer and the address it came from.
struct Answer {
  std::vector<uint8_t> data;
  std::string from;  // "ip:port"
};
std::optional<Answer> ask(const char* ip, uint16_t port, const std::vector<uint8_t>& msg) {
  Udp client;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, ip, &to.sin_addr);
  if (::sendto(client.fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return {};
  pollfd p{client.fd, POLLIN, 0};
  if (::poll(&p, 1, int(kPatience.count())) != 1) return {};
  Answer a;
  a.data.resize(2048);
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = ::recvfrom(client.fd, a.data.data(), a.data.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n <= 0) return {};
  a.data.resize(size_t(n));
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  a.from = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
  return a;
}

// A log line that holds every one of `parts`.
bool logged(const std::filesystem::path& log, std::initializer_list<std::string_view> parts) {
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (auto p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// The server's first offer to a member who joins `channel`, then leaves.
std::string offer_on_join(testfix::LiveServer& srv, const std::string& uid, const std::string& channel) {
  auto c = srv.connect(uid);
  if (!c) return {};
  testfix::LiveServer::send(*c, "VOICE_JOIN", {{"channel_id", channel}});
  auto offer = testfix::LiveServer::until(*c, "VOICE_OFFER");
  testfix::LiveServer::send(*c, "VOICE_LEAVE", {{"channel_id", channel}});
  testfix::LiveServer::until(*c, "VOICE_LEFT");
  return offer ? std::string(offer->at("d").at("sdp").at("sdp").as_string()) : std::string();
}

}  // namespace

// turn_public_ip names an extra address of the host (127.0.0.2, as an alias or a floating IP
// would): saved while the server runs, the media port announces it at once; a check sent to it
// is answered from it, and so is the relay's, so a browser can use that candidate and the
// relay the ICE configuration names. A turn_hostname saved later is resolved and announced in
// its place.
TEST(VoicePort, TheConfiguredAddressIsAnnouncedAtOnceAndAnswersComeFromIt) {
  const uint16_t media = free_udp_port(), relay = testfix::free_udp_port();
  testfix::LiveServer srv({{"VOICE_UDP_PORT", std::to_string(media)}, {"STUN_SERVER", "127.0.0.1"}});
  srv.user("own", "owner");
  srv.user("m");
  const auto log = srv.server->data_dir() / "qiro.log";
  const std::string voice = srv.channel("own", {{"name", "Lounge"}, {"type", "voice"}});
  auto save = [&](const char* key, const std::string& value) {
    auto r = srv.call("PUT", "/api/settings", "own", boost::json::value{{"key", key}, {"value", value}});
    ASSERT_EQ(r.status, 200) << r.raw;
  };
  save("turn_port", std::to_string(relay));
  save("turn_public_ip", "127.0.0.2");
  ASSERT_TRUE(eventually([&] {
    return logged(log, {"Voice media port announces a new public address", "\"address\":\"127.0.0.2\""});
  }));
  const std::string at_alias = "127.0.0.2 " + std::to_string(media) + " typ host";
  EXPECT_NE(offer_on_join(srv, "m", voice).find(at_alias), std::string::npos);

  // The media port: a Binding request without credentials is refused from the asked address.
  const std::vector<uint8_t> binding = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto refused = ask("127.0.0.2", media, binding);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->from, "127.0.0.2:" + std::to_string(media));
  EXPECT_EQ(refused->data[1], 0x11);  // Binding error response

  // The relay: an Allocate without credentials is challenged from the asked address...
  auto on = srv.call("POST", "/api/admin/turn/toggle", "own", boost::json::value{{"enabled", true}});
  ASSERT_EQ(on.status, 200) << on.raw;
  ASSERT_TRUE(on.body.at("running").as_bool()) << on.raw;
  const std::vector<uint8_t> allocate = {0x00, 0x03, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 9, 8, 7, 6, 5, 4,
                                         3,    2,    1,    0,    1,    2,    0x00, 0x19, 0x00, 0x04, 17, 0, 0, 0};
  auto challenge = ask("127.0.0.2", relay, allocate);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->from, "127.0.0.2:" + std::to_string(relay));
  EXPECT_EQ(challenge->data[1], 0x13);  // Allocate error response (401)
  // ...and the ICE configuration's relay, at that address, carries a check to the media port
  // there and its answer back (the client hears only the address it wrote to).
  auto ice = srv.call("GET", "/api/ice-config", "m");
  ASSERT_EQ(ice.status, 200) << ice.raw;
  const auto& entry = ice.body.at("iceServers").as_array().at(1).as_object();
  EXPECT_EQ(entry.at("urls").as_array().at(0).as_string(),
            "turn:127.0.0.2:" + std::to_string(relay) + "?transport=udp");
  rtc::Address relay_at, media_at;
  rtc::Address::parse_ip("127.0.0.2", relay_at);
  relay_at.port = relay;
  rtc::Address::parse_ip("127.0.0.2", media_at);
  media_at.port = media;
  auto c = turn::Client::open(relay_at, false);
  ASSERT_TRUE(c);
  (*c)->set_credentials(std::string(entry.at("username").as_string()), std::string(entry.at("credential").as_string()));
  ASSERT_TRUE((*c)->allocate());
  ASSERT_EQ((*c)->create_permission(media_at)->error, 0);
  (*c)->send_indication(media_at, binding);
  auto back = (*c)->receive(kPatience);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->peer, media_at);
  EXPECT_EQ(back->data.at(1), 0x11);

  // A host name, resolved on a thread of its own, takes the public address's place.
  save("turn_hostname", "localhost");
  save("turn_public_ip", "");
  ASSERT_TRUE(eventually([&] {
    return logged(log, {"Voice media port announces a new public address", "\"address\":\"127.0.0.1\""});
  }));
  EXPECT_EQ(offer_on_join(srv, "m", voice).find(at_alias), std::string::npos);
}
