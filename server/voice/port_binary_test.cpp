// The voice media port of the binary: VOICE_UDP_PORT is bound at start-up and answers STUN;
// a port that cannot be had leaves voice unavailable and the rest of the server serving. A start
// over an existing database opens the port beside the database and announces the configured
// public address on it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "testutil/live_server_fixture.h"
#include "testutil/test_server.h"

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
