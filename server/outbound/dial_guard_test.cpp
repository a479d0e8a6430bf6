/*
 * Tests the dial guard from its parts up to the HTTP client that uses it. The first tests feed in
 * address texts, masks, port lists and a cache with a hand-driven clock, without opening a
 * connection. The last one opens a real loopback listener and watches whether perform connects to
 * it. The self registry and the own listening ports are process-wide, so the tests that set them
 * empty them again before they end.
 */
#include "outbound/dial_guard.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "outbound/https_client.h"
#include "testutil/raw_socket.h"
#include "testutil/wait.h"

namespace qirova::outbound {
namespace {

// An invalid text marks the test as failed but still returns a zero address, so the remaining
// cases run.
IpAddr ip(const char* t) {
  auto a = parse_ip(t);
  EXPECT_TRUE(a) << t;
  return a.value_or(IpAddr{});
}

TEST(DialGuard, AddressClasses) {
  struct Case {
    const char* addr;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true}, {"1.1.1.1", true}, {"2606:4700::1111", true}, {"::ffff:8.8.8.8", true},
      {"127.0.0.1", false}, {"127.5.6.7", false}, {"::1", false}, {"::ffff:127.0.0.1", false},
      {"10.0.0.1", false}, {"172.16.0.1", false}, {"172.31.255.255", false}, {"192.168.1.1", false},
      {"fd00::1", false}, {"0.0.0.0", false}, {"::", false}, {"169.254.169.254", false},
      {"fe80::1%eth0", false}, {"224.0.0.1", false}, {"ff02::1", false}, {"100.64.0.1", false},
      {"192.0.0.8", false}, {"192.0.2.1", false}, {"192.88.99.1", false}, {"198.19.0.1", false},
      {"198.51.100.1", false}, {"203.0.113.9", false}, {"255.255.255.255", false}, {"168.63.129.16", false},
      {"::10.0.0.1", false}, {"64:ff9b::808:808", false}, {"64:ff9b:1::1", false}, {"100::1", false},
      {"2001::1", false}, {"2001:db8::1", false}, {"2002:808:808::1", false}, {"3fff::1", false},
      {"5f00::1", false}, {"fec0::1", false}, {"172.32.0.1", true}, {"100.128.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_addr(ip(c.addr)), c.is_public) << c.addr;
  EXPECT_FALSE(parse_ip("1.2.3"));
  EXPECT_FALSE(parse_ip("localhost"));
  EXPECT_FALSE(parse_ip("1.2.3.4%eth0"));  // zones only on IPv6
  EXPECT_EQ(ip("::ffff:1.2.3.4"), ip("1.2.3.4"));
}

TEST(DialGuard, PrefixFromInterfaceAddress) {
  auto v4 = [](std::initializer_list<uint8_t> a, std::initializer_list<uint8_t> m) {
    std::vector<uint8_t> av(a), mv(m);
    return prefix_from_ipnet(av, mv);
  };
  auto p = v4({192, 168, 7, 9}, {255, 255, 255, 0});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->len, 24);
  EXPECT_TRUE(p->contains(ip("192.168.7.200")));
  EXPECT_FALSE(p->contains(ip("192.168.8.1")));
  EXPECT_FALSE(v4({192, 168, 7, 9}, {255, 0, 255, 0}));  // not contiguous
  EXPECT_FALSE(v4({1, 2, 3}, {255, 255, 255}));
  // A mask of zeros has no gap, so it is valid and gives /0.
  EXPECT_EQ(v4({10, 1, 2, 3}, {0, 0, 0, 0})->len, 0);
  // A v4-mapped address with a 16-byte mask: 96 bits less.
  std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 9, 8, 7};
  std::vector<uint8_t> mask16(16, 0xff);
  // Two zero bytes leave 112 ones, and 112 - 96 is the expected /16.
  mask16[14] = mask16[15] = 0;
  auto m = prefix_from_ipnet(mapped, mask16);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->addr.v6);
  EXPECT_EQ(m->len, 16);
  EXPECT_TRUE(m->contains(ip("10.9.200.1")));
  // An IPv6 host address covers its whole /64.
  auto six = ip("2a01:4f8:1:2::5");
  std::vector<uint8_t> a6(six.b.begin(), six.b.end()), full(16, 0xff);
  // A full mask means /128, which is widened to /64. The address ending in ffff::1 shares the
  // first 64 bits; the one with 3 in its fourth group does not.
  auto p6 = prefix_from_ipnet(a6, full);
  ASSERT_TRUE(p6);
  EXPECT_EQ(p6->len, 64);
  EXPECT_TRUE(p6->contains(ip("2a01:4f8:1:2:ffff::1")));
  EXPECT_FALSE(p6->contains(ip("2a01:4f8:1:3::5")));
}

TEST(DialGuard, SelfRegistry) {
  // The mapped text must be stored as IPv4, and the bad text must not spoil the good one.
  SetKnownSelfAddrs("turn-relay", {"::ffff:203.0.114.7", "bogus"});
  EXPECT_TRUE(IsKnownSelfAddr(ip("203.0.114.7")));
  SetKnownSelfAddrs("stun-detect", {"2a00:1::9"});
  EXPECT_TRUE(IsKnownSelfAddr(ip("2a00:1::9")));
  DialPolicy p{.tag = "urlpreview", .loopback_ports = {}};
  auto st = check_dial(p, ip("203.0.114.7"), 443);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "urlpreview: address belongs to this server or its network");
  SetKnownSelfAddrs("turn-relay", {});
  EXPECT_FALSE(IsKnownSelfAddr(ip("203.0.114.7")));
  EXPECT_TRUE(IsKnownSelfAddr(ip("2a00:1::9")));
  SetKnownSelfAddrs("stun-detect", {"not an address"});  // nothing valid: the source goes
  EXPECT_FALSE(IsKnownSelfAddr(ip("2a00:1::9")));
}

TEST(DialGuard, InterfaceCacheRereadsAfterTtlAndKeepsOldListOnFailure) {
  // The clock moves only when the test moves it, so the time to live is checked without waiting.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int reads = 0;
  bool failing = true;
  InterfacePrefixCache c(
      [&]() -> Result<std::vector<Prefix>> {
        ++reads;
        if (failing) return fail("no interfaces");
        return std::vector<Prefix>{*parse_prefix("198.100.0.0/16")};
      },
      std::chrono::seconds(30), [&] { return now; });
  EXPECT_FALSE(c.get("[t]"));  // never read: refused
  failing = false;
  ASSERT_TRUE(c.get("[t]"));
  EXPECT_EQ(reads, 2);
  now += std::chrono::seconds(29);
  ASSERT_TRUE(c.get("[t]"));
  EXPECT_EQ(reads, 2);  // within the time to live
  // Now 31 s after the good read, which is past the 30 s.
  now += std::chrono::seconds(2);
  failing = true;
  auto old = c.get("[t]");
  ASSERT_TRUE(old);  // a failed re-read keeps the previous list
  EXPECT_EQ(old->size(), 1u);
  EXPECT_EQ(reads, 3);
  ASSERT_TRUE(c.get("[t]"));
  EXPECT_EQ(reads, 4);  // and the next call tries again
}

TEST(DialGuard, LoopbackAllowanceIsNarrow) {
  SetOwnListenPorts({9100});
  // 9100 is in both lists: the own port must win over the allowance.
  DialPolicy p{.tag = "urlpreview", .loopback_ports = {9000, 9100}};
  EXPECT_TRUE(check_dial(p, ip("127.0.0.1"), 9000));
  EXPECT_TRUE(check_dial(p, ip("::ffff:127.0.0.1"), 9000));
  // Each pair misses the allowance by one thing: an unlisted port, an own port, another loopback
  // address, the IPv6 loopback, a private address. They drop through to the public test, hence its
  // message.
  for (auto [addr, port] : std::vector<std::pair<const char*, uint16_t>>{
           {"127.0.0.1", 9001}, {"127.0.0.1", 9100}, {"127.0.0.2", 9000}, {"::1", 9000}, {"10.0.0.1", 9000}}) {
    auto st = check_dial(p, ip(addr), port);
    ASSERT_FALSE(st) << addr << ":" << port;
    EXPECT_EQ(st.error().message, "urlpreview: address is not publicly routable");
  }
  SetOwnListenPorts({});
  sockaddr sa{};
  sa.sa_family = AF_UNIX;
  auto st = check_dial(p, &sa, sizeof sa);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("urlpreview: unparseable dial address \"")) << st.error().message;
}

TEST(DialGuard, PortList) {
  EXPECT_EQ(*parse_port_list("8081", "X"), std::vector<uint16_t>{8081});
  EXPECT_EQ(*parse_port_list("1, 65535", "X"), (std::vector<uint16_t>{1, 65535}));
  // Among these, "80," has an empty last item, "80 81" a space inside, and "123456" more than five
  // characters.
  for (const char* bad : {"", ",", "80,", "0", "65536", "8a", "-1", "80 81", "123456"}) {
    auto r = parse_port_list(bad, "QIRO_SETTING");
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message.find("QIRO_SETTING"), std::string::npos);
  }
}

// The guard sits under the HTTP client: a refused address is never connected to,
// also when it comes from a name or a v4-mapped form.
TEST(DialGuard, ClientNeverConnectsToRefusedAddress) {
  int port_no = 0;
  // Nothing accepts on this socket. The kernel still completes the handshake, so a connection
  // would show up in poll as a pending one.
  int fd = testutil::listen_loopback(&port_no);
  ASSERT_GE(fd, 0);
  std::string port = std::to_string(port_no);
  DialPolicy p{.tag = "urlpreview", .loopback_ports = {}};
  for (std::string host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]"}) {
    Request r;
    r.url = "http://" + host + ":" + port + "/";
    r.dial_policy = &p;
    // Plain http needs both a dial policy and this flag. Without it curl would refuse the URL for
    // its protocol, and the test would prove nothing about the guard.
    r.allow_http = true;
    r.timeout = std::chrono::seconds(5);
    auto res = perform(r);
    EXPECT_FALSE(res) << host;
  }
  // perform has returned for the three hosts by now, so a connection it made would be waiting
  // here.
  pollfd pf{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 100), 0) << "a refused address was connected to";
  // The allowance opens exactly that port.
  p.loopback_ports = {uint16_t(port_no)};
  Request r;
  r.url = "http://127.0.0.1:" + port + "/";
  r.dial_policy = &p;
  r.allow_http = true;
  r.timeout = testutil::kPatience;
  // Nobody answers; only the connection matters. Closing the listener then resets it, so
  // the exchange ends without waiting for its time-out.
  std::thread client([&] { (void)perform(r); });
  EXPECT_EQ(::poll(&pf, 1, int(std::chrono::milliseconds(testutil::kPatience).count())), 1);
  ::close(fd);
  // The thread uses r and p by reference, so it must end before they leave scope.
  client.join();
}

}  // namespace
}  // namespace qirova::outbound
