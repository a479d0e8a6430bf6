// TLS handshakes that never finish, from outside: they are capped in total, the busiest address
// giving way at the cap, the drops are counted in summary records, and the connections already
// served (and newcomers from elsewhere) are answered meanwhile.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "net/loopback_test.h"
#include "net/server.h"
#include "testutil/fake_https.h"
#include "testutil/h2_client.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace std::chrono_literals;
using net::loopback::Conn;
using net::loopback::Running;

namespace {

constexpr const char* kDropped =
    "[security] too many TLS handshakes in progress, the busiest addresses' connections dropped";

// The drops the records about them count, and how many records there are.
std::pair<uint64_t, size_t> drop_records(log::LogCapture& logs) {
  uint64_t dropped = 0;
  size_t records = 0;
  for (const auto& line : logs.lines()) {
    auto v = boost::json::parse(line).as_object();
    if (v.at("msg").as_string() != kDropped) continue;
    ++records;
    dropped += v.at("dropped").to_number<uint64_t>();
    EXPECT_EQ(v.at("limit").to_number<uint64_t>(), 8u) << line;
  }
  return {dropped, records};
}

// A connection from `from` that sends a ClientHello and then nothing.
class Silent {
 public:
  Silent(int port, const char* from, const std::string& hello) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &b.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    sent_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 &&
            ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) == ssize_t(hello.size());
  }
  ~Silent() { ::close(fd_); }
  bool sent() const { return sent_; }
  // The server closed (or reset) it: what it answered before is read past.
  bool ended() {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    ended_ = ended_ || n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return ended_;
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
  bool ended_ = false;
};

size_t ended(std::vector<std::unique_ptr<Silent>>& crowd) {
  size_t n = 0;
  for (auto& c : crowd) n += c->ended();
  return n;
}

}  // namespace

TEST(NetHandshakes, ACrowdOfUnfinishedHandshakesIsCappedAndOthersAreServed) {
  auto logs = log::LogCapture::install();
  net::ServerOptions o;
  o.max_handshakes = 8;
  // A handshake deadline far past what the test waits for: only the cap closes the crowd.
  static testutil::SelfSignedCert cert;
  net::TlsOptions to;
  to.handshake_timeout = 600s;
  o.tls = *net::TlsContext::create(cert.chain, cert.key, to);
  Running r([](http::Ctx& c) { c.text(200, "text/plain", "ok"); }, o);
  // A connection served before the crowd comes, kept alive.
  Conn kept(r.port, true, "127.0.0.5");
  ASSERT_TRUE(kept.ok());
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(kept.send(get));
  ASSERT_TRUE(kept.read_head().starts_with("HTTP/1.1 200"));
  kept.read_exact(2);

  // 24 ClientHellos and then silence, from three addresses.
  const std::string hello = testutil::client_hello();
  ASSERT_FALSE(hello.empty());
  std::vector<std::unique_ptr<Silent>> crowd;
  for (int i = 0; i < 24; ++i) {
    crowd.push_back(std::make_unique<Silent>(r.port, i < 12 ? "127.0.0.2" : i < 18 ? "127.0.0.3" : "127.0.0.4", hello));
    ASSERT_TRUE(crowd.back()->sent());
  }
  ASSERT_TRUE(testutil::eventually([&] { return ended(crowd) >= 16; })) << ended(crowd);

  // While eight wait: the kept connection is answered, and a newcomer from another address
  // gets its handshake and its answer, taking the place of one of the crowd.
  ASSERT_TRUE(kept.send(get));
  EXPECT_TRUE(kept.read_head().starts_with("HTTP/1.1 200"));
  Conn fresh(r.port, true, "127.0.0.6");
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh.send("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(fresh.read_until_closed().starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(testutil::eventually([&] { return ended(crowd) == 17; })) << ended(crowd);
  // Of 12, 6 and 6 (in that order), then the newcomer: at the cap, a newcomer of the busiest
  // address is closed at once, one of another address takes the place of the busiest's oldest.
  std::string left;
  for (auto& c : crowd) left += c->ended() ? '-' : 'o';
  EXPECT_EQ(left, "------oo----" "--oo--" "ooo---") << left;

  // The drops are counted, not written one by one: the first at once, the rest in one summary
  // once the interval (10 s) passed.
  EXPECT_TRUE(testutil::eventually([&] { return drop_records(*logs).first == 17; })) << drop_records(*logs).first;
  EXPECT_LE(drop_records(*logs).second, 2u);
  log::set_writer(log::stderr_writer());
}
