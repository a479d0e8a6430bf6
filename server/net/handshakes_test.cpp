// TLS handshakes that never finish, from outside: they are capped in total, the one whose client
// kept it waiting the longest giving way at the cap, the drops are counted in summary records
// naming the addresses, and the connections already served (and newcomers, from anywhere) are
// answered meanwhile. Connections that send nothing hold no handshake place: a crowd of them
// never pushes a handshake begun out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <future>
#include <thread>
#include <map>
#include <memory>
#include <random>
#include <tuple>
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

constexpr const char* kDropped = "[security] too many TLS handshakes in progress, the longest silent dropped";

struct DropRecords {
  uint64_t dropped = 0;
  size_t records = 0;
  std::map<std::string, uint64_t> by_address;  // the counts the records name
};

// What the records about the drops count, name, and how many records there are.
DropRecords drop_records(log::LogCapture& logs, uint64_t limit = 8) {
  DropRecords r;
  for (const auto& line : logs.lines()) {
    auto v = boost::json::parse(line).as_object();
    if (v.at("msg").as_string() != kDropped) continue;
    ++r.records;
    r.dropped += v.at("dropped").to_number<uint64_t>();
    EXPECT_EQ(v.at("limit").to_number<uint64_t>(), limit) << line;
    EXPECT_EQ(v.at("counted_per").as_string(), net::kCountedPer) << line;
    for (const auto& kv : v.at("addresses").as_object()) r.by_address[std::string(kv.key())] += kv.value().to_number<uint64_t>();
  }
  return r;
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
  // One I/O thread: each handshake begins to wait for its client before the next one's
  // ClientHello is taken in, so the order of their silences is the order the test sends them.
  o.io_threads = 1;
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

  // 24 ClientHellos and then silence, from four addresses (two of them of one /24).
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

  // While eight wait: the kept connection is answered, and a newcomer from an address of the
  // crowd's own /24 gets its handshake and its answer, taking the place of one of the crowd.
  ASSERT_TRUE(kept.send(get));
  EXPECT_TRUE(kept.read_head().starts_with("HTTP/1.1 200"));
  Conn fresh(r.port, true, "127.0.2.3");
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh.send("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(fresh.read_until_closed().starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(testutil::eventually([&] { return ended(crowd) == 17; })) << ended(crowd);
  // At the cap each newcomer takes the place of the handshake silent the longest, whoever it
  // belongs to: the crowd's oldest, one after the other, whatever their addresses.
  std::string left;
  for (auto& c : crowd) left += c->ended() ? '-' : 'o';
  EXPECT_EQ(left, "------------" "-----o" "oooooo") << left;

  // The drops are counted, not written one by one: the first at once, the rest in one summary
  // once the interval (10 s) passed, naming the addresses of those dropped with their counts.
  EXPECT_TRUE(testutil::eventually([&] { return drop_records(*logs).dropped == 17; })) << drop_records(*logs).dropped;
  const auto recs = drop_records(*logs);
  EXPECT_LE(recs.records, 2u);
  const std::map<std::string, uint64_t> named{{"127.0.2.1", 6}, {"127.0.2.2", 6}, {"127.0.3.1", 5}};
  EXPECT_EQ(recs.by_address, named);
  log::set_writer(log::stderr_writer());
}

// What the per-address caps count a client as (client_key: an IPv4 address, an IPv6 /64), and
// the network the bare connects are grouped by (address_group).
TEST(NetHandshakes, ClientKeysAndNetworks) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"192.0.2.77", "192.0.2.77", "192.0.2.0/24"},
      {"10.1.2.3", "10.1.2.3", "10.1.2.0/24"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.0/24"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::ffff", "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"::1", "::/64", "::/64"},
      {"fe80::1:2", "fe80::/64", "fe80::/64"},
      {"::ffff:192.0.2.9", "192.0.2.9", "192.0.2.0/24"},  // IPv4-mapped: its IPv4 address
      {"not an address", "not an address", "not an address"},
      {"", "", ""},
  };
  for (const auto& [ip, key, group] : cases) {
    EXPECT_EQ(net::client_key(ip), key) << ip;
    EXPECT_EQ(net::address_group(ip), group) << ip;
  }
}

// The handshakes' registry against a model over a long run of arrivals, turns and departures
// (some of places dropped already): at the cap the place waiting on its client the longest
// gives way, whatever its address; a place in the server's turn never does, and with every place
// in the server's turn the newcomer is refused.
TEST(NetHandshakes, TheLongestSilentGivesWayLikeAWalkOfEveryPlaceWouldChoose) {
  using Clock = net::Handshakes::Clock;
  net::Handshakes reg;
  constexpr size_t kCap = 7;
  struct Model {
    std::string addr;
    std::optional<Clock::time_point> waiting_since;  // none: the server's turn
  };
  std::map<uint64_t, Model> model;
  std::vector<uint64_t> ever;
  std::mt19937 rnd(7);
  const auto t0 = Clock::now();
  for (int step = 0; step < 5000; ++step) {
    const auto now = t0 + std::chrono::milliseconds(step / 3);  // some turns at the same moment
    const unsigned what = ever.empty() ? 0 : rnd() % 4;
    if (what == 0) {
      const std::string addr = "a" + std::to_string(rnd() % 3) + "#" + std::to_string(step);
      std::optional<std::string> expect_dropped;
      bool expect_refused = false;
      if (model.size() >= kCap) {
        auto victim = model.end();
        for (auto it = model.begin(); it != model.end(); ++it)
          if (it->second.waiting_since && (victim == model.end() || *it->second.waiting_since < *victim->second.waiting_since))
            victim = it;  // of two as silent, the first registered (the lower number)
        if (victim == model.end()) {
          expect_refused = true;
          expect_dropped = addr;
        } else {
          expect_dropped = victim->second.addr;
          model.erase(victim);
        }
      }
      std::optional<net::Handshakes::Dropped> dropped;
      const uint64_t id = reg.enter(addr, kCap, dropped);
      ASSERT_EQ(id == 0, expect_refused) << "step " << step;
      ASSERT_EQ(dropped.has_value(), expect_dropped.has_value()) << "step " << step;
      if (dropped) {
        ASSERT_EQ(dropped->addr, *expect_dropped) << "step " << step;
      }
      if (id) {
        model.emplace(id, Model{addr, std::nullopt});
        ever.push_back(id);
      }
    } else if (what == 3) {
      const uint64_t id = ever[rnd() % ever.size()];
      EXPECT_EQ(reg.holds(id), model.contains(id)) << "step " << step;
      reg.leave(id);
      model.erase(id);
    } else {
      const uint64_t id = ever[rnd() % ever.size()];
      const bool client = rnd() % 3 != 0;
      reg.turn(id, client, now);
      if (auto it = model.find(id); it != model.end()) it->second.waiting_since = client ? std::optional(now) : std::nullopt;
    }
    ASSERT_EQ(reg.size(), model.size()) << "step " << step;
  }
}

// The bare connects' registry's choice at the cap, against a walk of every group (the busiest; of two as busy,
// the one whose oldest came first) over a long run of arrivals and departures, some of the
// departures of places dropped already.
TEST(NetHandshakes, TheBusiestNetworkOfBareConnectsGivesWayLikeAWalkOfEveryNetworkWouldChoose) {
  net::FirstByteWaits reg;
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
      std::optional<net::FirstByteWaits::Dropped> dropped;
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

// An office of users at addresses of one /24 making connection after connection, and users whose
// ClientHello comes late, beside a crowd from many /24s that sends one byte on each connection
// and then nothing, many times the handshake cap: the crowd's handshakes, silent, give way to
// the ones that progress, whoever has more in progress, and the records name only the crowd.
TEST(NetHandshakes, StalledHandshakesGiveWayToOnesThatProgress) {
  auto logs = log::LogCapture::install();
  net::ServerOptions o;
  o.max_handshakes = 64;
  static testutil::SelfSignedCert cert;
  o.tls = *net::TlsContext::create(cert.chain, cert.key, {});
  Running r([](http::Ctx& c) { c.text(200, "text/plain", "ok"); }, o);
  testutil::BareCrowdOptions co;
  co.port = r.port;
  for (int x = 0; x < 30; ++x)
    for (int y = 0; y < 20; ++y) co.from.push_back("127.40." + std::to_string(x * 8 + y % 8) + "." + std::to_string(y + 1));
  co.send = "\x16";  // a TLS record's first byte
  co.rate = 200;
  co.hold = 3s;
  co.duration = 3s;
  co.max_connects = 600;
  testutil::BareCrowd crowd(co);
  crowd.start();
  ASSERT_TRUE(testutil::eventually([&] { return crowd.sent() >= 100; }));
  std::atomic<int> office_ok{0}, office_all{0};
  std::vector<std::thread> office;
  for (int u = 1; u <= 10; ++u)
    office.emplace_back([&, u] {
      const std::string from = "127.23.9." + std::to_string(u);
      for (int i = 0; i < 8; ++i) {
        auto got = testutil::slow_tls_get(r.port, from, 0ms, "/a");
        ++office_all;
        office_ok += got.ok;
      }
    });
  std::vector<std::future<testutil::SlowTlsResult>> late;
  for (int u = 1; u <= 3; ++u)
    late.push_back(std::async(std::launch::async, [&, u] {
      return testutil::slow_tls_get(r.port, "127.41." + std::to_string(u) + ".1", 1s, "/a");
    }));
  for (auto& t : office) t.join();
  for (auto& f : late) {
    auto got = f.get();
    EXPECT_TRUE(got.ok) << got.error;
  }
  crowd.join();
  EXPECT_EQ(office_ok.load(), office_all.load());
  EXPECT_GT(crowd.sent(), 300u);
  // The crowd filled the cap many times over: its handshakes gave way, on record by address.
  EXPECT_TRUE(testutil::eventually([&] { return drop_records(*logs, 64).dropped >= 100; }));
  for (const auto& [addr, n] : drop_records(*logs, 64).by_address) EXPECT_TRUE(addr.starts_with("127.40.")) << addr;
  log::set_writer(log::stderr_writer());
}
