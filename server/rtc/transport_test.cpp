// The media transport on loopback against a peer of our own: a UDP socket that acts as the
// controlling ICE agent, runs its own OpenSSL DTLS endpoint and the reference SRTP library
// (libsrtp2), so media crosses between our SRTP and the reference's. Also the media socket's
// batched reads and sends.
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "testutil/process.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/send_batch.h"
#include "rtc/srtp_oracle.h"
#include "rtc/stun.h"
#include "rtc/transport.h"
#include "testutil/wait.h"

using namespace rtc;
namespace testutil = qirova::testutil;
using namespace std::chrono_literals;

namespace {

// A loopback UDP socket of the test. It writes to 127.0.0.1 unless `to_ip` names another
// loopback address, and with `only_from` set it hears only that address, as a browser does
// (what else arrives is counted in `strangers`).
struct Sock {
  int fd = -1;
  Address addr;
  in_addr_t to_ip = htonl(INADDR_LOOPBACK);
  std::optional<Address> only_from;
  int strangers = 0;
  Sock() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t sl = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    Address::parse_ip("127.0.0.1", addr);
    addr.port = ntohs(sa.sin_port);
  }
  ~Sock() { ::close(fd); }
  void send_to(uint16_t port, Bytes d) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = to_ip;
    sa.sin_port = htons(port);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // One datagram or an empty vector after `timeout`.
  std::vector<uint8_t> recv(std::chrono::milliseconds timeout) {
    for (auto end = Clock::now() + timeout;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() < 0 || ::poll(&p, 1, int(left.count())) <= 0) return {};
      std::vector<uint8_t> b(2048);
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      Address src;
      std::memcpy(src.ip.data(), &from.sin_addr, 4);
      src.port = ntohs(from.sin_port);
      if (n > 0 && only_from && src != *only_from) {
        ++strangers;
        continue;
      }
      b.resize(n > 0 ? size_t(n) : 0);
      return b;
    }
  }
};

// The first bytes of every datagram that arrives before the socket stays quiet for 300 ms.
std::vector<uint8_t> firsts(Sock& s) {
  std::vector<uint8_t> out;
  for (auto d = s.recv(300ms); !d.empty(); d = s.recv(300ms)) out.push_back(d[0]);
  return out;
}

std::vector<uint8_t> binding_request(const std::string& user, const std::string* pwd, bool use_candidate,
                                     stun::TxId tx = stun::random_txid()) {
  std::vector<uint8_t> b(512);
  stun::Builder m(b, stun::kBindingRequest, tx);
  if (!user.empty()) m.text(stun::kUsername, user);
  m.u32(stun::kPriority, 0x6e0001ff);
  m.u64(stun::kIceControlling, 42);
  if (use_candidate) m.flag(stun::kUseCandidate);
  if (pwd) m.integrity(stun::key_bytes(*pwd));
  m.fingerprint();
  b.resize(m.finish());
  return b;
}

// What the transport reported, for waiting on from the test thread.
struct Observed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ConnState> states;
  std::vector<std::vector<uint8_t>> rtp, rtcp;
  SrtpProfile profile = SrtpProfile::None;

  TransportHandlers handlers() {
    TransportHandlers h;
    h.on_state = [this](ConnState s) { push([&] { states.push_back(s); }); };
    h.on_dtls = [this](DtlsState, SrtpProfile p) { push([&] { profile = p; }); };
    h.on_rtp = [this](MutBytes d) { push([&] { rtp.emplace_back(d.begin(), d.end()); }); };
    h.on_rtcp = [this](MutBytes d) { push([&] { rtcp.emplace_back(d.begin(), d.end()); }); };
    return h;
  }
  template <class F>
  void push(F f) {
    std::lock_guard l(mu);
    f();
    cv.notify_all();
  }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds t = 30000ms) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, pred);
  }
  bool reached(ConnState s) {
    return wait([&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
};

// The browser side: full ICE (controlling), DTLS and SRTP, driven from the test thread.
class Peer {
 public:
  Peer(Transport& server, uint16_t port, DtlsRole role, std::string server_fp)
      : cert_(*Certificate::generate()), server_(server), port_(port), ufrag_("peerufrag") {
    dtls_ = std::make_unique<DtlsSession>(cert_, role, std::move(server_fp),
                                          [this](Bytes d) { sock.send_to(port_, d); });
  }
  std::shared_ptr<Certificate> cert_;
  Sock sock;

  RemoteParams remote_params(DtlsRole server_role) const {
    return {ufrag_, "peer-password-0123456789abcdef", cert_->fingerprint(), server_role};
  }
  // Sends a nominating check and returns the response.
  std::optional<stun::Message> check(std::vector<uint8_t>& storage) {
    auto req = binding_request(server_.local_ice().ufrag + ":" + ufrag_, &server_.local_ice().pwd, true);
    sock.send_to(port_, req);
    for (auto end = Clock::now() + testutil::kPatience; Clock::now() < end;) {
      storage = sock.recv(100ms);
      if (!storage.empty() && stun::looks_like_stun(storage)) return stun::Message::parse(storage);
    }
    return std::nullopt;
  }
  // Drives the handshake until it settles; media that arrives meanwhile is decrypted.
  bool handshake(std::chrono::milliseconds limit = 30000ms) {
    dtls_->start();
    auto end = Clock::now() + limit;
    while (Clock::now() < end && dtls_->state() == DtlsState::Connecting) pump(20ms);
    if (dtls_->state() != DtlsState::Connected) return false;
    const auto& k = dtls_->keys();
    in_ = std::move(*LibSrtp::create(k.profile, k.remote, LibSrtp::Direction::Inbound));
    out_ = std::move(*LibSrtp::create(k.profile, k.local, LibSrtp::Direction::Outbound));
    return true;
  }
  void pump(std::chrono::milliseconds t) {
    auto d = sock.recv(t);
    if (d.empty()) { dtls_->tick(); return; }
    if (d[0] >= 20 && d[0] <= 63) dtls_->receive(d);
    else if (d[0] >= 128 && d[0] <= 191 && in_) {
      size_t len = d.size();
      bool rtcp = rtp::is_rtcp(d);
      if (rtcp ? in_->unprotect_rtcp(d.data(), len) : in_->unprotect_rtp(d.data(), len))
        received.emplace_back(d.begin(), d.begin() + len);
    }
  }
  void send_rtp(uint16_t seq, uint8_t pt = 111) {
    uint8_t buf[1500];
    uint8_t payload[160];
    std::memset(payload, seq & 0xFF, sizeof payload);
    size_t n = rtp::build(buf, {false, pt, seq, seq * 960u, 0x1234}, {}, payload);
    out_->protect_rtp(buf, n, sizeof buf);
    sock.send_to(port_, Bytes(buf, n));
  }
  void send_rtcp_pli() {
    uint8_t buf[256];
    Writer w(buf);
    rtcp::write_rr(w, 0x1234, {});
    rtcp::write_pli(w, 0x1234, 0x5678);
    size_t n = w.size();
    out_->protect_rtcp(buf, n, sizeof buf);
    sock.send_to(port_, Bytes(buf, n));
  }
  DtlsSession& dtls() { return *dtls_; }
  std::vector<std::vector<uint8_t>> received;

 private:
  Transport& server_;
  uint16_t port_;
  std::string ufrag_;
  std::unique_ptr<DtlsSession> dtls_;
  std::unique_ptr<LibSrtp> in_, out_;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = UdpMux::open("127.0.0.1", 0);
    ASSERT_TRUE(m) << m.error().message;
    mux = *m;
  }
  void TearDown() override { mux->stop(); }
  std::shared_ptr<Transport> make(TransportTimings t = {}) {
    auto tr = Transport::create(mux, Certificate::process(), t);
    tr->set_handlers(obs.handlers());
    return tr;
  }
  std::shared_ptr<UdpMux> mux;
  Observed obs;
};

}  // namespace

TEST_F(TransportTest, HandshakeBothRolesAndMediaBothWays) {
  for (DtlsRole server_role : {DtlsRole::Server, DtlsRole::Client}) {
    SCOPED_TRACE(server_role == DtlsRole::Server ? "server" : "client");
    Observed o;
    auto t = Transport::create(mux, Certificate::process());
    t->set_handlers(o.handlers());
    DtlsRole peer_role = server_role == DtlsRole::Server ? DtlsRole::Client : DtlsRole::Server;
    Peer peer(*t, mux->port(), peer_role, t->local_fingerprint());
    t->set_remote(peer.remote_params(server_role));
    std::vector<uint8_t> raw;
    auto resp = peer.check(raw);
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->type(), stun::kBindingSuccess);
    EXPECT_EQ(t->ice_state(), IceState::Connected);
    ASSERT_TRUE(peer.handshake());
    ASSERT_TRUE(o.reached(ConnState::Connected));
    EXPECT_EQ(o.profile, SrtpProfile::AeadAes128Gcm);
    EXPECT_EQ(t->srtp_profile(), SrtpProfile::AeadAes128Gcm);

    for (uint16_t s = 1; s <= 20; ++s) peer.send_rtp(s);
    peer.send_rtp(5);  // a replay is dropped
    peer.send_rtcp_pli();
    ASSERT_TRUE(o.wait([&] { return o.rtp.size() >= 20 && o.rtcp.size() >= 1; }));
    std::this_thread::sleep_for(50ms);
    {
      std::lock_guard l(o.mu);
      EXPECT_EQ(o.rtp.size(), 20u);
      auto p = rtp::parse(o.rtp[3]);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->seq, 4);
      EXPECT_EQ(p->payload.size(), 160u);
      EXPECT_EQ(p->payload[0], 4);
      EXPECT_TRUE(rtcp::valid_compound(o.rtcp[0]));
    }
    // Server to peer: 101 is lost on the way and sent again later (a retransmission of a
    // sequence number the sender already protected).
    auto send = [&](uint16_t s, bool deliver) {
      uint8_t buf[1500];
      uint8_t payload[10] = {9};
      size_t n = rtp::build(buf, {true, 111, s, 1, 0xabc}, {}, payload);
      if (deliver) return t->send_rtp(buf, n, sizeof buf);
      return true;
    };
    ASSERT_TRUE(send(100, true));
    ASSERT_TRUE(send(102, true));
    ASSERT_TRUE(send(101, true));
    ASSERT_TRUE(send(101, true));  // a repeat: the sender allows it, the peer drops the replay
    auto end = Clock::now() + testutil::kPatience;
    while (peer.received.size() < 3 && Clock::now() < end) peer.pump(20ms);
    for (int i = 0; i < 5; ++i) peer.pump(10ms);
    ASSERT_EQ(peer.received.size(), 3u);
    EXPECT_EQ(rtp::parse(peer.received[2])->seq, 101);
    t->close();
    EXPECT_EQ(t->state(), ConnState::Closed);
  }
}

TEST_F(TransportTest, StunChecksAreAnsweredOnlyWhenAuthenticated) {
  auto t = make();
  Sock s;
  std::string pwd = t->local_ice().pwd;
  std::string wrong = "not-the-password-at-all-0123456";
  struct Case { const char* name; std::vector<uint8_t> req; int error; };
  std::vector<Case> cases = {
      {"no username or integrity", binding_request("", nullptr, false), 400},
      {"no integrity", binding_request(t->local_ice().ufrag + ":x", nullptr, false), 400},
      {"unknown ufrag", binding_request("nobody:x", &pwd, false), 401},
      {"wrong password", binding_request(t->local_ice().ufrag + ":x", &wrong, false), 401},
      {"valid", binding_request(t->local_ice().ufrag + ":x", &pwd, false), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.send_to(mux->port(), c.req);
    auto d = s.recv(testutil::kPatience);
    auto m = stun::Message::parse(d);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->txid(), stun::Message::parse(c.req)->txid());
    EXPECT_TRUE(m->check_fingerprint());
    if (c.error) {
      ASSERT_EQ(m->type(), stun::kBindingError);
      EXPECT_EQ(m->error_code()->first, c.error);
      EXPECT_FALSE(m->has_integrity());
    } else {
      ASSERT_EQ(m->type(), stun::kBindingSuccess);
      EXPECT_EQ(m->xor_address(stun::kXorMappedAddress).value(), s.addr);
      EXPECT_TRUE(m->check_integrity(stun::key_bytes(pwd)));
    }
  }
  // Without USE-CANDIDATE the pair is valid but not nominated.
  EXPECT_EQ(t->ice_state(), IceState::Checking);
  // A remote ufrag that differs from the description's is refused once the description is set.
  t->set_remote({"peerufrag", "pw", "AA", DtlsRole::Server});
  s.send_to(mux->port(), binding_request(t->local_ice().ufrag + ":other", &pwd, false));
  auto d = s.recv(testutil::kPatience);
  auto m = stun::Message::parse(d);
  ASSERT_TRUE(m && m->error_code());
  EXPECT_EQ(m->error_code()->first, 401);
}

// A port on the wildcard address receives for every address of the host (here the extra
// loopback address 127.0.0.2, as an alias or a floating IP would be): a peer that writes to one
// of them hears back from that one only (checks, refusals, DTLS and media), also on a
// dual-stack socket where IPv4 arrives mapped.
TEST(UdpMuxPaths, AnswersLeaveFromTheAddressTheyWereSentTo) {
  for (const char* bind : {"0.0.0.0", "::"}) {
    for (const char* dest : {"127.0.0.2", "127.0.0.1"}) {
      SCOPED_TRACE(std::string(bind) + " asked at " + dest);
      auto m = UdpMux::open(bind, 0);
      if (!m && std::string(bind) == "::") GTEST_SKIP() << "no IPv6: " << m.error().message;
      ASSERT_TRUE(m) << m.error().message;
      auto mux = *m;
      Address asked;
      ASSERT_TRUE(Address::parse_ip(dest, asked));
      asked.port = mux->port();

      // A refusal of the mux itself.
      Sock stranger;
      inet_pton(AF_INET, dest, &stranger.to_ip);
      stranger.only_from = asked;
      stranger.send_to(mux->port(), binding_request("", nullptr, false));
      auto refused = stun::Message::parse(stranger.recv(testutil::kPatience));
      ASSERT_TRUE(refused) << "answers from elsewhere: " << stranger.strangers;
      EXPECT_EQ(refused->type(), stun::kBindingError);

      // A connection's check, its DTLS and its media.
      Observed o;
      auto t = Transport::create(mux, Certificate::process());
      t->set_handlers(o.handlers());
      Peer peer(*t, mux->port(), DtlsRole::Client, t->local_fingerprint());
      inet_pton(AF_INET, dest, &peer.sock.to_ip);
      peer.sock.only_from = asked;
      t->set_remote(peer.remote_params(DtlsRole::Server));
      std::vector<uint8_t> raw;
      auto resp = peer.check(raw);
      ASSERT_TRUE(resp) << "answers from elsewhere: " << peer.sock.strangers;
      EXPECT_EQ(resp->type(), stun::kBindingSuccess);
      ASSERT_TRUE(peer.handshake());
      EXPECT_EQ(t->stats().local, asked);
      uint8_t buf[1500];
      uint8_t payload[10] = {7};
      size_t n = rtp::build(buf, {true, 111, 1, 1, 0xabc}, {}, payload);
      ASSERT_TRUE(t->send_rtp(buf, n, sizeof buf));
      for (auto end = Clock::now() + testutil::kPatience; peer.received.empty() && Clock::now() < end;)
        peer.pump(20ms);
      EXPECT_EQ(peer.received.size(), 1u);
      EXPECT_EQ(peer.sock.strangers, 0);
      t->close();
      mux->stop();
    }
  }
}

namespace {
using testutil::thread_switches;

struct TickCounter : MuxClient {
  std::atomic<int> ticks{0};
  void on_stun_request(const stun::Message&, const Path&) override {}
  void on_datagram(MutBytes, const Address&) override {}
  void on_tick(Clock::time_point) override { ticks.fetch_add(1); }
};
}  // namespace

// Without a connection the media thread sleeps until something arrives (no time-out loop);
// a new client wakes it into its ticks, and a stop wakes it too.
TEST(UdpMuxIdle, SleepsWithoutConnectionsAndWakesForAClient) {
  auto m = UdpMux::open("127.0.0.1", 0);
  ASSERT_TRUE(m);
  auto mux = *m;
  long before = -1;
  ASSERT_TRUE(testutil::eventually([&] { return (before = thread_switches("media-port")) >= 0; }));
  // A datagram nobody claims is read, then the thread sleeps again.
  Sock s;
  s.send_to(mux->port(), std::vector<uint8_t>{0x80, 1, 2, 3});
  ASSERT_TRUE(testutil::eventually([&] { return mux->counters().received.load() == 1; }));
  before = thread_switches("media-port");
  std::this_thread::sleep_for(300ms);
  // A 5 ms receive time-out would have woken it about 60 times.
  EXPECT_LE(thread_switches("media-port") - before, 2);

  auto c = std::make_shared<TickCounter>();
  mux->add_client("ticked", c);
  EXPECT_TRUE(testutil::eventually([&] { return c->ticks.load() >= 3; }));
  mux->remove_client("ticked", c.get());
  mux->stop();  // returns although the thread may be asleep again
}

TEST_F(TransportTest, UnclaimedDatagramsReachTheSharedPortSeam) {
  std::mutex mu;
  std::vector<uint8_t> firsts;
  mux->set_unclaimed_handler([&](MutBytes d, const Address&) {
    std::lock_guard l(mu);
    firsts.push_back(d[0]);
    return d[0] != 0x80;  // media from a stranger stays dropped
  });
  Sock s;
  std::vector<uint8_t> b(512);
  stun::Builder alloc(b, 0x0003, stun::random_txid());  // a relay's Allocate request
  alloc.fingerprint();
  b.resize(alloc.finish());
  std::vector<uint8_t> channel_data = {0x40, 0x00, 0x00, 0x04, 1, 2, 3, 4};
  std::vector<uint8_t> rtp(12, 0);
  rtp[0] = 0x80;
  auto dropped = mux->counters().dropped.load();
  for (auto* d : {&b, &channel_data, &rtp}) s.send_to(mux->port(), *d);
  // The drop is counted once the handler has refused the last datagram.
  EXPECT_TRUE(testutil::eventually([&] { return mux->counters().dropped.load() == dropped + 1; }));
  std::lock_guard l(mu);
  EXPECT_EQ(firsts, (std::vector<uint8_t>{0x00, 0x40, 0x80}));
}

// A closed connection hands the source addresses that passed its checks to the shared port's
// seam, once; a connection that never got a valid check hands nothing.
TEST_F(TransportTest, ClosingAConnectionReleasesItsCheckedSources) {
  std::mutex mu;
  std::vector<std::vector<Address>> released;
  mux->set_released_handler([&](std::vector<Address> sources) {
    std::lock_guard l(mu);
    released.push_back(std::move(sources));
  });
  auto t = make();
  auto unchecked = make();
  std::string pwd = t->local_ice().pwd;
  Sock a, b;
  for (Sock* s : {&a, &b}) {
    s->send_to(mux->port(), binding_request(t->local_ice().ufrag + ":x", &pwd, false));
    auto m = stun::Message::parse(s->recv(testutil::kPatience));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->type(), stun::kBindingSuccess);
  }
  unchecked->close();
  t->close();
  t->close();
  std::lock_guard l(mu);
  ASSERT_EQ(released.size(), 1u);
  std::vector<Address> got = released[0];
  std::sort(got.begin(), got.end(), [](const Address& x, const Address& y) { return x.port < y.port; });
  std::vector<Address> want = {a.addr, b.addr};
  std::sort(want.begin(), want.end(), [](const Address& x, const Address& y) { return x.port < y.port; });
  EXPECT_EQ(got, want);
}

TEST_F(TransportTest, FingerprintMismatchFailsAndNothingIsDecrypted) {
  auto t = make();
  Peer peer(*t, mux->port(), DtlsRole::Client, t->local_fingerprint());
  auto params = peer.remote_params(DtlsRole::Server);
  params.fingerprint = Certificate::process()->fingerprint();  // not the peer's certificate
  t->set_remote(params);
  std::vector<uint8_t> raw;
  ASSERT_TRUE(peer.check(raw));
  EXPECT_FALSE(peer.handshake(3000ms));
  ASSERT_TRUE(obs.reached(ConnState::Failed));
  EXPECT_NE(t->dtls_state(), DtlsState::Connected);
  EXPECT_EQ(t->srtp_profile(), SrtpProfile::None);
}

TEST_F(TransportTest, LivenessDisconnectsRecoversAndFails) {
  TransportTimings tm;
  tm.disconnected_after = 300ms;
  // Far longer than the disconnection: the test's packet that recovers the connection
  // comes before it however slowly this thread runs.
  tm.failed_after = 5s;
  auto t = make(tm);
  Peer peer(*t, mux->port(), DtlsRole::Client, t->local_fingerprint());
  t->set_remote(peer.remote_params(DtlsRole::Server));
  std::vector<uint8_t> raw;
  ASSERT_TRUE(peer.check(raw));
  ASSERT_TRUE(peer.handshake());
  ASSERT_TRUE(obs.reached(ConnState::Connected));
  ASSERT_TRUE(obs.reached(ConnState::Disconnected));
  peer.send_rtp(1);
  ASSERT_TRUE(obs.wait([&] { return obs.states.size() >= 2 && obs.states.back() == ConnState::Connected; }));
  ASSERT_TRUE(obs.reached(ConnState::Failed));
}

TEST_F(TransportTest, PeerCloseNotifyClosesAndGarbageIsIgnored) {
  auto t = make();
  Peer peer(*t, mux->port(), DtlsRole::Client, t->local_fingerprint());
  t->set_remote(peer.remote_params(DtlsRole::Server));
  std::vector<uint8_t> raw;
  ASSERT_TRUE(peer.check(raw));
  ASSERT_TRUE(peer.handshake());
  // Random datagrams, some with STUN, DTLS or RTP first bytes, from the peer's own address.
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::vector<uint8_t> junk(1 + rng() % 300);
    for (auto& b : junk) b = uint8_t(rng());
    static const uint8_t firsts[] = {0, 1, 22, 23, 128, 144, 200, 255};
    junk[0] = firsts[i % 8];
    peer.sock.send_to(mux->port(), junk);
  }
  for (uint16_t s = 1; s <= 5; ++s) peer.send_rtp(s);
  ASSERT_TRUE(obs.wait([&] { return obs.rtp.size() >= 5; }));
  EXPECT_EQ(t->state(), ConnState::Connected);
  peer.dtls().close();
  ASSERT_TRUE(obs.reached(ConnState::Closed));
}

TEST_F(TransportTest, UnfinishedHandshakeFails) {
  TransportTimings tm;
  tm.handshake_limit = 500ms;
  auto t = make(tm);
  Sock s;
  t->set_remote({"peerufrag", "pw", "AA:BB", DtlsRole::Client});
  std::string pwd = t->local_ice().pwd;
  s.send_to(mux->port(), binding_request(t->local_ice().ufrag + ":peerufrag", &pwd, true));
  ASSERT_TRUE(obs.reached(ConnState::Failed));
  EXPECT_EQ(t->dtls_state(), DtlsState::Failed);
}

TEST(Srtp, BothProfilesRoundTripWithReplayProtection) {
  for (auto prof : {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80}) {
    std::vector<uint8_t> key(prof == SrtpProfile::AeadAes128Gcm ? 28 : 30, 0x5a);
    auto out = SrtpContext::create(prof, key, SrtpContext::Direction::Outbound);
    auto in = SrtpContext::create(prof, key, SrtpContext::Direction::Inbound);
    ASSERT_TRUE(out && in);
    uint8_t payload[50] = {1, 2, 3};
    uint8_t buf[300];
    size_t n = rtp::build(buf, {false, 96, 7, 1000, 0x99}, {}, payload);
    size_t plain = n;
    ASSERT_TRUE((*out)->protect_rtp(buf, n, sizeof buf));
    EXPECT_GT(n, plain);
    std::vector<uint8_t> copy(buf, buf + n);
    ASSERT_TRUE((*in)->unprotect_rtp(buf, n));
    EXPECT_EQ(n, plain);
    EXPECT_EQ(rtp::parse(Bytes(buf, n))->payload[2], 3);
    size_t m = copy.size();
    EXPECT_FALSE((*in)->unprotect_rtp(copy.data(), m));  // replay
    copy[copy.size() - 1] ^= 1;
    EXPECT_FALSE(SrtpContext::create(prof, std::vector<uint8_t>(5), SrtpContext::Direction::Inbound));
  }
}

// A datagram the kernel refuses (port 0) is dropped alone: the viewers queued before and
// after it in the same batch still get theirs, in order.
TEST(SendBatch, ARefusedDatagramCostsOnlyItself) {
  Sock a, b;
  Address refused = a.addr;
  refused.port = 0;
  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  SendBatch batch(false);
  struct Step { const Address* to; uint8_t mark; };
  const std::vector<Step> steps = {{&a.addr, 1}, {&refused, 2}, {&b.addr, 3}, {&refused, 4},
                                   {&refused, 5}, {&a.addr, 6}, {&refused, 7}};
  for (const Step& s : steps) {
    uint8_t d[100] = {s.mark};
    ASSERT_TRUE(batch.add(tx, *s.to, Address{}, Bytes(d, sizeof d)));
  }
  batch.flush(tx);
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_EQ(firsts(a), (std::vector<uint8_t>{1, 6}));
  EXPECT_EQ(firsts(b), (std::vector<uint8_t>{3}));
  ::close(tx);
}

// Bursts larger than one read: every datagram reaches the unclaimed-datagram seam with its own
// first byte and source; one longer than the largest datagram is dropped and counted.
TEST(UdpMuxReads, BurstsKeepEachDatagramAndDropOversized) {
  auto m = UdpMux::open("127.0.0.1", 0);
  ASSERT_TRUE(m);
  auto mux = *m;
  std::mutex mu;
  std::vector<std::pair<uint16_t, uint8_t>> seen;  // (source port, first byte)
  mux->set_unclaimed_handler([&](MutBytes d, const Address& from) {
    std::lock_guard l(mu);
    seen.emplace_back(from.port, d[0]);
    return true;
  });
  Sock s1, s2;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(mux->port());
  auto send = [&](Sock& s, uint8_t first, size_t len) {
    std::vector<uint8_t> d(len, 0);
    d[0] = first;
    ::sendto(s.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  auto dropped = mux->counters().dropped.load();
  const int kCount = 100;
  for (int i = 0; i < kCount; ++i) {
    send(i % 2 ? s2 : s1, uint8_t(0x80 + i % 64), 200);
    if (i == 50) send(s1, 0x80, 1700);
  }
  EXPECT_TRUE(testutil::eventually([&] {
    std::lock_guard l(mu);
    return seen.size() >= size_t(kCount);
  }));
  std::this_thread::sleep_for(50ms);
  mux->stop();
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(seen[size_t(i)].first, (i % 2 ? s2 : s1).addr.port) << i;
    EXPECT_EQ(seen[size_t(i)].second, 0x80 + i % 64) << i;
  }
  EXPECT_EQ(mux->counters().dropped.load(), dropped + 1);
}
