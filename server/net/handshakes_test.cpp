// TLS handshakes that never finish, from outside: they are capped in total, the busiest address
// group giving way at the cap, the drops are counted in summary records, and the connections
// already served (and newcomers from elsewhere) are answered meanwhile. Connections that send
// nothing hold no handshake place: a crowd of them never pushes a handshake begun out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "net/loopback_test.h"
#include "net/server.h"
#include "net/server_internal.h"
#include "testutil/fake_https.h"
#include "testutil/h2_client.h"
#include "testutil/tls_crowd.h"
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

// A connection from `from` that sends a ClientHello (or, empty, nothing) and then nothing.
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
  // The server answered its ClientHello or closed it: its hello was taken in (or refused).
  bool heard() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, int(std::chrono::milliseconds(testutil::kPatience).count())) == 1;
  }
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
  Conn kept(r.port, true, "127.0.5.1");
  ASSERT_TRUE(kept.ok());
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(kept.send(get));
  ASSERT_TRUE(kept.read_head().starts_with("HTTP/1.1 200"));
  kept.read_exact(2);

  // 24 ClientHellos and then silence, from three address groups (the first two addresses of
  // one /24 count as one).
  const std::string hello = testutil::client_hello();
  ASSERT_FALSE(hello.empty());
  std::vector<std::unique_ptr<Silent>> crowd;
  for (int i = 0; i < 24; ++i) {
    const char* from = i < 12 ? (i % 2 ? "127.0.2.1" : "127.0.2.2") : i < 18 ? "127.0.3.1" : "127.0.4.1";
    crowd.push_back(std::make_unique<Silent>(r.port, from, hello));
    ASSERT_TRUE(crowd.back()->sent());
    // The next comes once this one's hello was taken in: the order of arrival is the test's.
    ASSERT_TRUE(crowd.back()->heard());
  }
  ASSERT_TRUE(testutil::eventually([&] { return ended(crowd) >= 16; })) << ended(crowd);

  // While eight wait: the kept connection is answered, and a newcomer from another address
  // gets its handshake and its answer, taking the place of one of the crowd.
  ASSERT_TRUE(kept.send(get));
  EXPECT_TRUE(kept.read_head().starts_with("HTTP/1.1 200"));
  Conn fresh(r.port, true, "127.0.6.1");
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh.send("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(fresh.read_until_closed().starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(testutil::eventually([&] { return ended(crowd) == 17; })) << ended(crowd);
  // Of 12, 6 and 6 (in that order), then the newcomer: at the cap, a newcomer of the busiest
  // group is closed at once, one of another group (as busy included) takes the place of the
  // busiest's oldest (of two as busy, the one whose oldest came first).
  std::string left;
  for (auto& c : crowd) left += c->ended() ? '-' : 'o';
  EXPECT_EQ(left, "------oo----" "---oo-" "-ooo--") << left;

  // The drops are counted, not written one by one: the first at once, the rest in one summary
  // once the interval (10 s) passed.
  EXPECT_TRUE(testutil::eventually([&] { return drop_records(*logs).first == 17; })) << drop_records(*logs).first;
  EXPECT_LE(drop_records(*logs).second, 2u);
  log::set_writer(log::stderr_writer());
}

TEST(NetHandshakes, AddressGroups) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.77", "192.0.2.0/24"},
      {"10.1.2.3", "10.1.2.0/24"},
      {"127.0.0.1", "127.0.0.0/24"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"fe80::1:2", "fe80::/64"},
      {"::ffff:192.0.2.9", "192.0.2.0/24"},  // IPv4-mapped: its IPv4 group
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& [ip, group] : cases) EXPECT_EQ(net::address_group(ip), group) << ip;
}

// The registry's choice at the cap, against a walk of every group (the busiest; of two as busy,
// the one whose oldest came first) over a long run of arrivals and departures, some of the
// departures of places dropped already.
TEST(NetHandshakes, TheBusiestGroupGivesWayLikeAWalkOfEveryGroupWouldChoose) {
  net::Handshakes reg;
  constexpr size_t kCap = 7;
  std::map<std::string, std::map<uint64_t, std::string>> model;  // group: number -> address
  std::vector<std::pair<std::string, uint64_t>> ever;             // every place taken, dropped or not
  size_t count = 0;
  std::mt19937 rnd(7);
  for (int step = 0; step < 5000; ++step) {
    if (ever.empty() || rnd() % 3 != 0) {
      const std::string group = "g" + std::to_string(rnd() % 6);
      const std::string addr = group + "#" + std::to_string(step);
      std::optional<std::string> expect_dropped;
      bool expect_refused = false;
      if (count >= kCap) {
        auto victim = model.end();
        for (auto it = model.begin(); it != model.end(); ++it) {
          if (it->second.empty()) continue;
          if (victim == model.end() || it->second.size() > victim->second.size() ||
              (it->second.size() == victim->second.size() && it->second.begin()->first < victim->second.begin()->first))
            victim = it;
        }
        if (victim->first == group) {
          expect_refused = true;
          expect_dropped = addr;
        } else {
          expect_dropped = victim->second.begin()->second;
          victim->second.erase(victim->second.begin());
          --count;
        }
      }
      std::optional<net::Handshakes::Dropped> dropped;
      const uint64_t id = reg.enter(group, addr, kCap, dropped);
      ASSERT_EQ(id == 0, expect_refused) << "step " << step;
      ASSERT_EQ(dropped.has_value(), expect_dropped.has_value()) << "step " << step;
      if (dropped) {
        ASSERT_EQ(dropped->addr, *expect_dropped) << "step " << step;
      }
      if (id) {
        model[group].emplace(id, addr);
        ever.emplace_back(group, id);
        ++count;
      }
    } else {
      auto [group, id] = ever[rnd() % ever.size()];
      EXPECT_EQ(reg.holds(group, id), model[group].contains(id)) << "step " << step;
      reg.leave(group, id);
      count -= model[group].erase(id);
    }
  }
}

// Connections that send nothing wait apart, under a cap of their own: at the cap the busiest
// group's oldest is closed (a newcomer of that group itself at once), and each is closed once
// its first byte has not come in time. None of them holds a handshake place.
TEST(NetHandshakes, BareConnectsWaitApartAndGoFirst) {
  net::ServerOptions o;
  o.max_handshakes = 2;
  o.max_first_byte_waits = 4;
  o.first_byte_timeout = 600s;
  static testutil::SelfSignedCert cert;
  o.tls = *net::TlsContext::create(cert.chain, cert.key, {});
  Running r([](http::Ctx& c) { c.text(200, "text/plain", "ok"); }, o);
  std::vector<std::unique_ptr<Silent>> bare;
  auto connect = [&](const char* from) {
    bare.push_back(std::make_unique<Silent>(r.port, from, ""));
    ASSERT_TRUE(bare.back()->sent());
  };
  // Three of one group, one of another: the cap.
  for (const char* from : {"127.0.2.1", "127.0.2.2", "127.0.2.3", "127.0.3.1"}) connect(from);
  // A newcomer of a third group: the busiest group's oldest goes. One more of the busiest
  // group (two left, still the busiest): closed at once.
  connect("127.0.4.1");
  ASSERT_TRUE(testutil::eventually([&] { return ended(bare) == 1; })) << ended(bare);
  connect("127.0.2.9");
  ASSERT_TRUE(testutil::eventually([&] { return ended(bare) == 2; })) << ended(bare);
  std::string left;
  for (auto& c : bare) left += c->ended() ? '-' : 'o';
  EXPECT_EQ(left, "-oooo-") << left;

  // Two handshake places, four bare connections waiting (each newcomer here takes the place of
  // one of them): clients get in, one after the other and two at once.
  for (int i = 0; i < 2; ++i) {
    auto got = testutil::slow_tls_get(r.port, "127.0.7.1", 0ms, "/a");
    EXPECT_TRUE(got.ok) << got.error;
  }
  auto a = std::async(std::launch::async, [&] { return testutil::slow_tls_get(r.port, "127.0.8.1", 100ms, "/a"); });
  auto b = std::async(std::launch::async, [&] { return testutil::slow_tls_get(r.port, "127.0.8.2", 100ms, "/a"); });
  EXPECT_TRUE(a.get().ok);
  EXPECT_TRUE(b.get().ok);
}

TEST(NetHandshakes, ABareConnectIsClosedAtItsFirstByteDeadline) {
  net::ServerOptions o;
  o.first_byte_timeout = 2s;  // a client that sends at once is well inside it on a busy machine
  static testutil::SelfSignedCert cert;
  o.tls = *net::TlsContext::create(cert.chain, cert.key, {});
  Running r([](http::Ctx& c) { c.text(200, "text/plain", "ok"); }, o);
  Silent bare(r.port, "127.0.2.1", "");
  ASSERT_TRUE(bare.sent());
  EXPECT_TRUE(testutil::eventually([&] { return bare.ended(); }));
  // A client whose ClientHello comes within the deadline is served.
  auto got = testutil::slow_tls_get(r.port, "127.0.3.1", 0ms, "/a");
  EXPECT_TRUE(got.ok) << got.error;
}

// A crowd of bare connects from many addresses, fast enough to fill every handshake place
// many times over while a slow client waits to send its ClientHello: the slow clients, one
// alone and six behind one address, complete, since the crowd holds no handshake place.
TEST(NetHandshakes, ACrowdOfBareConnectsDoesNotStarveSlowHandshakes) {
  net::ServerOptions o;
  o.max_handshakes = 8;
  o.max_first_byte_waits = 64;
  static testutil::SelfSignedCert cert;
  o.tls = *net::TlsContext::create(cert.chain, cert.key, {});
  Running r([](http::Ctx& c) { c.text(200, "text/plain", "ok"); }, o);
  testutil::BareCrowdOptions co;
  co.port = r.port;
  for (int g = 0; g < 4; ++g)
    for (int h = 1; h <= 25; ++h) co.from.push_back("127.3." + std::to_string(g) + "." + std::to_string(h));
  co.rate = 400;
  co.hold = 1s;
  co.duration = 1500ms;
  co.max_connects = 600;
  testutil::BareCrowd crowd(co);
  crowd.start();
  ASSERT_TRUE(testutil::eventually([&] { return crowd.opened() >= 50; }));
  std::vector<std::future<testutil::SlowTlsResult>> honest;
  honest.push_back(std::async(std::launch::async, [&] { return testutil::slow_tls_get(r.port, "127.4.0.1", 300ms, "/a"); }));
  for (int i = 0; i < 6; ++i)
    honest.push_back(std::async(std::launch::async, [&] { return testutil::slow_tls_get(r.port, "127.5.0.1", 300ms, "/a"); }));
  for (size_t i = 0; i < honest.size(); ++i) {
    auto got = honest[i].get();
    EXPECT_TRUE(got.ok) << i << ": " << got.error;
  }
  crowd.join();
  EXPECT_GT(crowd.opened(), 100u);
}
