// The relay engine from outside: a real relay on loopback, driven by the TURN client over UDP
// and TCP, with a UDP socket standing in for the media port.
#include "testutil/process.h"
#include "turn/relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "turn/client.h"
#include "turn/credentials.h"
#include "turn/loopback_udp.h"
#include "turn/wire.h"
#include "testutil/wait.h"

namespace qirova::turn {
namespace {
using namespace std::chrono_literals;
namespace stun = rtc::stun;

using Peer = LoopbackUdp;

constexpr const char* kSecret = "relay-test-secret";

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { open_relay({}); }

  // descriptor_limit 0: the process's own.
  void open_relay(RelayLimits limits, uint64_t descriptor_limit = 0) {
    relay_.reset();
    RelayOptions o;
    o.descriptor_limit = descriptor_limit;
    o.port = 0;
    o.relay_ip = loopback(0);
    o.secret = kSecret;
    o.allowed_peers = {media_.addr};
    o.user_ok = [this](std::string_view u) { return !banned_.count(std::string(u)); };
    o.limits = limits;
    o.now = [this] { return unix_now() + skew_.load(); };
    // The TCP side takes the UDP port's number; on a busy machine that number may be held
    // by another socket, so open again until both sides are there.
    for (int i = 0; i < 20; ++i) {
      auto r = Relay::open(o);
      ASSERT_TRUE(r) << r.error().message;
      relay_ = std::move(*r);
      if (relay_->tcp_enabled()) return;
    }
    FAIL() << "no port free for both UDP and TCP";
  }

  std::unique_ptr<Client> client(bool tcp, std::string_view user = "u1", int64_t lifetime = 600) {
    auto c = Client::open(loopback(relay_->port()), tcp);
    EXPECT_TRUE(c);
    auto creds = MakeCredentials(kSecret, std::chrono::seconds(lifetime), user, unix_now());
    (*c)->set_credentials(creds->username, creds->password);
    return std::move(*c);
  }

  Peer media_;
  std::set<std::string> banned_;
  std::atomic<int64_t> skew_{0};
  std::unique_ptr<Relay> relay_;
};

TEST_F(RelayTest, AllocateChallengesThenSucceedsOverUdpAndTcp) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    auto c = Client::open(loopback(relay_->port()), tcp);
    ASSERT_TRUE(c);
    // Without credentials: 401 with the realm and a nonce.
    auto first = (*c)->request(kAllocate, [](stun::Builder& b) {
      uint8_t t[4] = {kTransportUdp, 0, 0, 0};
      b.attr(stun::kRequestedTransport, t);
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->error, 401);
    auto m = first->message();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text(stun::kRealm).value_or(""), "qirova");
    EXPECT_FALSE(m->text(stun::kNonce).value_or("").empty());

    auto creds = MakeCredentials(kSecret, 24h, "u1", unix_now());
    (*c)->set_credentials(creds->username, creds->password);
    auto relayed = (*c)->allocate();
    ASSERT_TRUE(relayed) << relayed.error().message;
    EXPECT_EQ(relayed->ip_string(), "127.0.0.1");
    EXPECT_NE(relayed->port, 0);
  }
  EXPECT_TRUE(relay_->tcp_enabled());
}

TEST_F(RelayTest, BadCredentialsGet401) {
  banned_.insert("banned-user");
  struct Case {
    const char* name;
    std::string user, password;
  };
  const int64_t now = unix_now();
  const std::string past = std::to_string(now - 10) + ":u1";
  const std::string good = std::to_string(now + 600) + ":u1";
  const std::string banned = std::to_string(now + 600) + ":banned-user";
  const std::vector<Case> cases = {
      {"expired", past, PasswordFor(kSecret, past)},
      {"no number", "abc:u1", PasswordFor(kSecret, "abc:u1")},
      {"wrong password", good, PasswordFor("another-secret", good)},
      {"banned or unknown user", banned, PasswordFor(kSecret, banned)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Client::open(loopback(relay_->port()), false);
    ASSERT_TRUE(c);
    (*c)->set_credentials(tc.user, tc.password);
    auto r = (*c)->allocate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "401");
  }
}

TEST_F(RelayTest, RefusedRequestsAndFamilies) {
  auto c = client(false);
  auto six = c->request(kAllocate, [](stun::Builder& b) {
    uint8_t t[4] = {kTransportUdp, 0, 0, 0};
    b.attr(stun::kRequestedTransport, t);
    uint8_t fam[4] = {0x02, 0, 0, 0};
    b.attr(kRequestedAddressFamily, fam);
  });
  ASSERT_TRUE(six);
  EXPECT_EQ(six->error, 440);
  auto tcp_relay = c->request(kAllocate, [](stun::Builder& b) {
    uint8_t t[4] = {6, 0, 0, 0};
    b.attr(stun::kRequestedTransport, t);
  });
  ASSERT_TRUE(tcp_relay);
  EXPECT_EQ(tcp_relay->error, 442);
  // Without an allocation a permission has nothing to attach to.
  auto perm = c->create_permission(media_.addr);
  ASSERT_TRUE(perm);
  EXPECT_EQ(perm->error, 437);
}

TEST_F(RelayTest, PeersAreOnlyTheMediaPort) {
  auto c = client(false);
  ASSERT_TRUE(c->allocate());
  rtc::Address outside;
  ASSERT_TRUE(rtc::Address::parse_ip("198.51.100.7", outside));
  outside.port = 5000;
  auto r = c->create_permission(outside);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, 403);

  Peer other;  // same IP as the media port, another port
  auto bind = c->channel_bind(0x4001, other.addr);
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->error, 403);
  ASSERT_EQ(c->create_permission(media_.addr)->error, 0);  // permission for 127.0.0.1
  const uint8_t hello[] = {1, 2, 3};
  c->send_indication(other.addr, hello);
  EXPECT_FALSE(other.recv(300ms)) << "relayed to a port that is not the media port";
  // Nothing from the other port reaches the client either.
  auto relayed = relay_->counters().to_clients.load();
  EXPECT_EQ(relayed, 0u);
}

TEST_F(RelayTest, SendAndChannelDataReachTheMediaPortAndBack) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    auto c = client(tcp);
    auto relayed = c->allocate();
    ASSERT_TRUE(relayed);
    ASSERT_EQ(c->create_permission(media_.addr)->error, 0);
    const uint8_t ping[] = {'p', 'i', 'n', 'g', '!'};
    c->send_indication(media_.addr, ping);
    auto got = media_.recv(testutil::kPatience);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, std::vector<uint8_t>(ping, ping + 5));
    EXPECT_EQ(got->second, relayed->port);
    // The answer comes back as a Data indication naming the media port.
    const uint8_t pong[] = {'p', 'o', 'n', 'g'};
    media_.send_to(relayed->port, pong);
    auto back = c->receive(testutil::kPatience);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->peer, media_.addr);
    EXPECT_EQ(back->data, std::vector<uint8_t>(pong, pong + 4));
    // With a channel: ChannelData both ways (odd length: TCP padding).
    ASSERT_EQ(c->channel_bind(0x4002, media_.addr)->error, 0);
    const uint8_t odd[] = {9, 8, 7, 6, 5, 4, 3};
    c->send_channel_data(0x4002, odd);
    got = media_.recv(testutil::kPatience);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first.size(), 7u);
    media_.send_to(relayed->port, odd);
    back = c->receive(testutil::kPatience);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->channel, 0x4002);
    EXPECT_EQ(back->data, std::vector<uint8_t>(odd, odd + 7));
  }
}

// The UDP listener is on the wildcard address, so it receives for every address of the host;
// a client that writes to another one than the kernel would answer from (here 127.0.0.2, as an
// alias or a floating IP) hears everything from that address: the challenge, the allocation,
// and the peer's datagrams as Data indications and ChannelData. The client drops datagrams
// from any other address, as browsers do.
TEST_F(RelayTest, UdpAnswersLeaveFromTheAddressTheClientWroteTo) {
  rtc::Address at = loopback(relay_->port());
  at.ip = {127, 0, 0, 2};
  auto c = Client::open(at, false);
  ASSERT_TRUE(c);
  auto creds = MakeCredentials(kSecret, std::chrono::seconds(600), "u1", unix_now());
  (*c)->set_credentials(creds->username, creds->password);
  auto relayed = (*c)->allocate();
  ASSERT_TRUE(relayed) << relayed.error().message;
  ASSERT_EQ((*c)->create_permission(media_.addr)->error, 0);
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  (*c)->send_indication(media_.addr, ping);
  ASSERT_TRUE(media_.recv(testutil::kPatience));
  media_.send_to(relayed->port, ping);
  auto back = (*c)->receive(testutil::kPatience);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->peer, media_.addr);
  ASSERT_EQ((*c)->channel_bind(0x4003, media_.addr)->error, 0);
  media_.send_to(relayed->port, ping);
  back = (*c)->receive(testutil::kPatience);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->channel, 0x4003);
}

using testutil::thread_switches;

// With nothing that can expire the relay's thread sleeps until a datagram, a connection or a
// request; with an allocation it sweeps again, and an expired one goes.
TEST_F(RelayTest, SleepsWhileNothingCanExpire) {
  long before = -1;
  ASSERT_TRUE(testutil::eventually([&] { return (before = thread_switches("turn-relay")) >= 0; }));
  std::this_thread::sleep_for(1200ms);
  // A 250 ms time-out would have woken it about five times.
  EXPECT_LE(thread_switches("turn-relay") - before, 1);
  auto c = client(false);
  ASSERT_TRUE(c->allocate());
  EXPECT_EQ(relay_->counters().allocations.load(), 1u);
  skew_ = 4000;  // past the longest lifetime
  EXPECT_TRUE(testutil::eventually([&] { return relay_->counters().allocations.load() == 0; }));
}

TEST_F(RelayTest, ElevenAllocationsOfOneUserHitTheQuota) {
  std::vector<std::unique_ptr<Client>> live;
  for (int i = 0; i < 10; ++i) {
    live.push_back(client(i % 2 == 1, "quota-user"));
    ASSERT_TRUE(live.back()->allocate()) << i;
  }
  auto eleventh = client(false, "quota-user");
  auto r = eleventh->allocate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "486");
  // Another user is not affected.
  EXPECT_TRUE(client(false, "someone-else")->allocate());
  // Releasing one makes room.
  auto rel = live[0]->refresh(0);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->error, 0);
  EXPECT_TRUE(eleventh->allocate());
}

TEST_F(RelayTest, StaleNonceGets438AndTheClientRecovers) {
  RelayLimits l;
  l.nonce_lifetime = 60s;
  open_relay(l);
  auto c = client(false);
  ASSERT_TRUE(c->allocate());
  skew_ = 120;  // every nonce handed out so far is stale now
  auto raw = c->refresh(600);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->error, 0) << "the client answers 438 with the fresh nonce";
}

TEST_F(RelayTest, RelayedTrafficAboveTheUserRateIsDropped) {
  RelayLimits l;
  l.rate_bits_per_second = 80'000;  // 10 kB/s; the first burst allows a quarter second
  open_relay(l);
  auto c = client(false);
  ASSERT_TRUE(c->allocate());
  ASSERT_EQ(c->channel_bind(0x4000, media_.addr)->error, 0);
  std::vector<uint8_t> payload(1000, 0x80);
  // The bucket is full before the first send; what passes is bounded by it plus what the
  // rate added until the last datagram came out, however slowly either side ran.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) c->send_channel_data(0x4000, payload);
  int received = 0;
  auto last = t0;
  for (auto got = media_.recv(testutil::kPatience); got; got = media_.recv(300ms)) {
    ++received;
    last = std::chrono::steady_clock::now();
  }
  const double window = std::chrono::duration<double>(last - t0).count();
  EXPECT_GE(received, 1);
  EXPECT_LE(received, 10 + int(window * 10)) << "50 kB at 10 kB/s, the last one out after " << window << " s";
  EXPECT_GT(relay_->counters().dropped.load(), 0u);
}

TEST_F(RelayTest, BindingRequestsAreAnswered) {
  auto mapped = StunBinding(loopback(relay_->port()), testutil::kPatience);
  ASSERT_TRUE(mapped) << mapped.error().message;
  EXPECT_EQ(mapped->ip_string(), "127.0.0.1");
}

TEST_F(RelayTest, TcpStreamThatIsNotTurnIsClosed) {
  auto c = Client::open(loopback(relay_->port()), true);
  ASSERT_TRUE(c);
  const char junk[] = "\x80\x01\x00\x04" "abcd";  // neither STUN nor ChannelData
  ::send((*c)->fd(), junk, sizeof junk - 1, MSG_NOSIGNAL);
  pollfd p{(*c)->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, int(std::chrono::milliseconds(testutil::kPatience).count())), 1);
  char b[16];
  EXPECT_EQ(::recv((*c)->fd(), b, sizeof b, 0), 0);
}

// Whether the relay closed this TCP socket within `wait` (reading and dropping what came).
bool closed_by_peer(int fd, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  char b[512];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return true;
  }
  return false;
}

// A plain TCP connection to the relay that sends nothing.
int dial_tcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DescriptorBudget, HalfOfTheLimitSplitBetweenConnectionsAndAllocations) {
  struct Case {
    uint64_t limit, reserve;
    size_t tcp, allocs;
  };
  for (const auto& c : std::vector<Case>{{1024, 512, 256, 256}, {601, 301, 150, 150}, {24, 12, 6, 6},
                                         {1048576, 524288, 262144, 262144}, {1, 1, 0, 0}}) {
    SCOPED_TRACE(c.limit);
    auto b = DescriptorBudgetFor(c.limit);
    EXPECT_EQ(b.limit, c.limit);
    EXPECT_EQ(b.reserve, c.reserve);
    EXPECT_EQ(b.max_tcp_connections, c.tcp);
    EXPECT_EQ(b.max_allocations, c.allocs);
    EXPECT_LE(b.max_tcp_connections + b.max_allocations + b.reserve, c.limit);
  }
}

TEST_F(RelayTest, TcpConnectionsThatNeverAllocateAreClosed) {
  RelayLimits l;
  l.tcp_allocate_within = 3s;  // the client below allocates well within it on any machine
  open_relay(l);
  int idle = dial_tcp(relay_->port());
  ASSERT_GE(idle, 0);
  auto c = client(true);
  ASSERT_TRUE(c->allocate());
  EXPECT_TRUE(closed_by_peer(idle, testutil::kPatience)) << "an idle TCP connection was kept";
  ::close(idle);
  // The one that allocated stays.
  auto r = c->refresh(600);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, 0);
}

// With a descriptor limit of 24 the relay keeps 6 TCP connections and 6 allocations at most;
// beyond them new connections are closed at once and allocations refused as over capacity.
TEST_F(RelayTest, CapsFollowTheDescriptorBudget) {
  open_relay({}, 24);
  ASSERT_TRUE(relay_);
  ASSERT_EQ(relay_->max_tcp_connections(), 6u);
  ASSERT_EQ(relay_->max_allocations(), 6u);
  std::vector<int> conns;
  for (int i = 0; i < 6; ++i) conns.push_back(dial_tcp(relay_->port()));
  EXPECT_TRUE(testutil::eventually([&] { return relay_->counters().tcp_connections.load() == 6u; }));
  int extra = dial_tcp(relay_->port());
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closed_by_peer(extra, testutil::kPatience)) << "a seventh connection was kept";
  ::close(extra);
  for (int fd : conns) ::close(fd);

  std::vector<std::unique_ptr<Client>> live;
  for (int i = 0; i < 6; ++i) {
    live.push_back(client(false, "cap-user-" + std::to_string(i)));
    ASSERT_TRUE(live.back()->allocate()) << i;
  }
  auto seventh = client(false, "cap-user-x");
  auto refused = seventh->allocate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "508");
  ASSERT_EQ(live[0]->refresh(0)->error, 0);
  EXPECT_TRUE(seventh->allocate());
}

TEST_F(RelayTest, EndingAUserEndsAllItsAllocationsAtOnce) {
  auto udp = client(false, "gone");
  auto tcp = client(true, "gone");
  auto other = client(false, "stays");
  auto relayed = udp->allocate();
  ASSERT_TRUE(relayed);
  ASSERT_TRUE(tcp->allocate());
  ASSERT_TRUE(other->allocate());
  ASSERT_EQ(udp->create_permission(media_.addr)->error, 0);
  relay_->control()->end_user("gone");
  EXPECT_TRUE(closed_by_peer(tcp->fd(), testutil::kPatience)) << "the TCP allocation went on";
  EXPECT_TRUE(testutil::eventually([&] { return relay_->counters().allocations.load() == 1u; }));
  // Nothing is relayed for it any more; the other user's allocation is untouched.
  const uint8_t hello[] = {1, 2, 3};
  media_.send_to(relayed->port, hello);
  EXPECT_FALSE(udp->receive(300ms));
  auto r = other->refresh(600);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, 0);
}

// The media port saw a connection end: the allocation whose relayed socket it came from is
// freed; a source on another host, or on a port no allocation has, frees nothing.
TEST_F(RelayTest, ReleasedSourcesFreeTheirAllocations) {
  auto a = client(false, "user-a");
  auto b = client(false, "user-a");
  auto ra = a->allocate();
  auto rb = b->allocate();
  ASSERT_TRUE(ra && rb);
  rtc::Address foreign;
  ASSERT_TRUE(rtc::Address::parse_ip("198.51.100.7", foreign));
  foreign.port = rb->port;
  rtc::Address own = loopback(ra->port);
  relay_->control()->release_relayed({foreign, loopback(1), own});
  EXPECT_TRUE(testutil::eventually([&] { return relay_->counters().allocations.load() == 1u; }));
  auto gone = a->refresh(600);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->error, 437);
  auto kept = b->refresh(600);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->error, 0);
  // The freed allocation no longer counts against the user's quota of 10.
  std::vector<std::unique_ptr<Client>> more;
  for (int i = 0; i < 9; ++i) {
    more.push_back(client(false, "user-a"));
    EXPECT_TRUE(more.back()->allocate()) << i;
  }
}

TEST_F(RelayTest, ControlOutlivesTheRelay) {
  auto control = relay_->control();
  relay_.reset();
  control->end_user("anyone");
  control->release_relayed({loopback(1)});
}

}  // namespace
}  // namespace qirova::turn
