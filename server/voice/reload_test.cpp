// A member who reloads: its old connection ends with a close alert from the browser and a new
// one joins. The other member's track keeps going to everybody, however many packets it sends,
// and no sender of the old connection stays on it. Real connections over loopback: each member
// is a small browser side (ICE as the controlling agent, DTLS client, SRTP) in this process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "rtc/browser_answer.h"
#include "rtc/dtls.h"
#include "rtc/rtp.h"
#include "rtc/srtp.h"
#include "rtc/stun.h"
#include "testutil/wait.h"
#include "voice/manager.h"

namespace qirova::voice {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testutil::eventually;

// The browser side of one member's connection.
class Member {
 public:
  Member(Manager& m, std::string room, std::string user, std::string session, uint16_t server_port, uint32_t ssrc)
      : m_(m), room_(std::move(room)), user_(std::move(user)), session_(std::move(session)), port_(server_port),
        ssrc_(ssrc) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in sa = to(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    cert_ = *rtc::Certificate::generate();
  }
  ~Member() {
    stop_ = true;
    if (io_.joinable()) io_.join();
    ::close(fd_);
  }

  // Joins; the result is not kept (the gateway keeps none either).
  void join() {
    // The room may outlive this member: the offers go to a box both hold.
    auto r = m_.Join(room_, user_, session_, "", [box = offers_](const std::string& frame, Delivery) {
      auto f = json::parse(frame).as_object();
      if (f.at("op") != "VOICE_OFFER") return;
      std::lock_guard l(box->mu);
      box->sdps.emplace_back(f.at("d").at("sdp").at("sdp").as_string());
    });
    ASSERT_TRUE(r) << r.error().message;
    io_ = std::thread([this] { run(); });
  }

  // The page goes away: the browser's close alert, then silence.
  void reload() {
    {
      std::lock_guard l(mu_);
      if (dtls_) dtls_->close();
    }
    stop_ = true;
    io_.join();
  }

  bool connected() {
    std::lock_guard l(mu_);
    return out_ != nullptr;
  }
  uint64_t received() const { return received_.load(); }

  // One Opus-like packet on the member's own stream.
  void send_audio() {
    std::lock_guard l(mu_);
    if (!out_) return;
    uint8_t buf[200 + rtc::kSrtpTrailer];
    uint8_t payload[60] = {0xfc};
    rtc::rtp::Header h{false, 111, seq_, uint32_t(seq_) * 960, ssrc_};
    ++seq_;
    size_t n = rtc::rtp::build(rtc::MutBytes(buf, 200), h, {}, rtc::Bytes(payload, sizeof payload));
    if (n && out_->protect_rtp(buf, n, sizeof buf)) send(rtc::Bytes(buf, n));
  }

 private:
  static sockaddr_in to(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
  }
  void send(rtc::Bytes d) {
    sockaddr_in sa = to(port_);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

  // Answers every offer in order, sends connectivity checks, and takes what arrives.
  void run() {
    auto next_check = std::chrono::steady_clock::now();
    while (!stop_) {
      std::optional<std::string> offer;
      {
        std::lock_guard l(offers_->mu);
        if (!offers_->sdps.empty()) {
          offer = std::move(offers_->sdps.front());
          offers_->sdps.pop_front();
        }
      }
      if (offer) answer(*offer);
      if (std::chrono::steady_clock::now() >= next_check && !ufrag_.empty()) {
        check();
        next_check = std::chrono::steady_clock::now() + (connected() ? 1000ms : 50ms);
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      uint8_t buf[2048];
      for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) take(rtc::MutBytes(buf, size_t(n)));
    }
  }

  void answer(const std::string& text) {
    auto d = rtc::sdp::parse(text);
    ASSERT_TRUE(d);
    rtc::BrowserSide side{"member" + user_ + "x", "member-password-0123456789abcdef", cert_->fingerprint(),
                          ssrc_, "stream-" + user_, "mic-" + user_, "c-" + user_, 7, ++version_};
    std::string a = rtc::browser_answer(*d, side, "audio", sending_mid_);
    {
      std::lock_guard l(mu_);
      ufrag_ = side.ufrag;
      server_ufrag_ = d->ufrag();
      server_pwd_ = d->pwd();
      server_fp_ = d->fp();
    }
    EXPECT_TRUE(m_.HandleAnswer(room_, user_, {"answer", a}));
  }

  void check() {
    std::vector<uint8_t> b(512);
    rtc::stun::Builder m(b, rtc::stun::kBindingRequest, rtc::stun::random_txid());
    m.text(rtc::stun::kUsername, server_ufrag_ + ":" + ufrag_);
    m.u32(rtc::stun::kPriority, 0x6e0001ff);
    m.u64(rtc::stun::kIceControlling, 42);
    m.flag(rtc::stun::kUseCandidate);
    m.integrity(rtc::stun::key_bytes(server_pwd_));
    m.fingerprint();
    b.resize(m.finish());
    send(b);
  }

  void take(rtc::MutBytes d) {
    std::lock_guard l(mu_);
    if (rtc::stun::looks_like_stun(d)) {
      if (dtls_) return;
      dtls_ = std::make_unique<rtc::DtlsSession>(cert_, rtc::DtlsRole::Client, server_fp_, [this](rtc::Bytes x) { send(x); });
      dtls_->start();
    } else if (d[0] >= 20 && d[0] <= 63 && dtls_) {
      dtls_->receive(d);
      if (!out_ && dtls_->state() == rtc::DtlsState::Connected) {
        const auto& k = dtls_->keys();
        in_ = std::move(*rtc::SrtpContext::create(k.profile, k.remote, rtc::SrtpContext::Direction::Inbound));
        out_ = std::move(*rtc::SrtpContext::create(k.profile, k.local, rtc::SrtpContext::Direction::Outbound));
      }
    } else if (in_ && d.size() >= 12 && !rtc::rtp::is_rtcp(d)) {
      size_t len = d.size();
      if (in_->unprotect_rtp(d.data(), len)) received_.fetch_add(1);
    }
  }

  Manager& m_;
  std::string room_, user_, session_;
  uint16_t port_;
  uint32_t ssrc_;
  int fd_ = -1;
  std::shared_ptr<rtc::Certificate> cert_;
  std::thread io_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  uint64_t version_ = 1;
  std::string sending_mid_;

  struct Offers {
    std::mutex mu;
    std::deque<std::string> sdps;
  };
  std::shared_ptr<Offers> offers_ = std::make_shared<Offers>();

  std::mutex mu_;
  std::string ufrag_, server_ufrag_, server_pwd_, server_fp_;
  std::unique_ptr<rtc::DtlsSession> dtls_;
  std::unique_ptr<rtc::SrtpContext> in_, out_;
  uint16_t seq_ = 1000;
};

struct VoiceReload : ::testing::Test {
  std::shared_ptr<rtc::UdpMux> mux;
  std::unique_ptr<Manager> m;

  void SetUp() override {
    auto mx = rtc::UdpMux::open("127.0.0.1", 0);
    ASSERT_TRUE(mx) << mx.error().message;
    mux = *mx;
    ManagerOptions o;
    o.media.mux = mux;
    // Nothing here may run out on its own: the members check only now and then.
    o.timings.destroy_grace = 1h;
    o.timings.offer_timeout = 1h;
    o.timings.tick = 100ms;
    o.timings.transport.disconnected_after = 1h;
    o.timings.transport.failed_after = 1h;
    m = std::make_unique<Manager>(o);
  }
  void TearDown() override {
    m.reset();
    mux->stop();
  }

  std::unique_ptr<Member> member(const std::string& user, const std::string& session, uint32_t ssrc) {
    return std::make_unique<Member>(*m, "r", user, session, mux->port(), ssrc);
  }

  // Both send until each has heard the other (a track starts with its first packet).
  static bool hearEachOther(Member& a, Member& b) {
    uint64_t a0 = a.received(), b0 = b.received();
    return eventually([&] {
      a.send_audio();
      b.send_audio();
      std::this_thread::sleep_for(5ms);
      return a.received() > a0 + 20 && b.received() > b0 + 20;
    });
  }

  // Alice and Bob (first session) joined, connected and hearing each other.
  void twoTalking(std::unique_ptr<Member>& alice, std::unique_ptr<Member>& bob) {
    alice = member("alice", "sa", 0x1111);
    alice->join();
    bob = member("bob", "sb1", 0x2222);
    bob->join();
    ASSERT_TRUE(eventually([&] { return alice->connected() && bob->connected(); }));
    ASSERT_TRUE(hearEachOther(*alice, *bob));
  }

  // The debug entry of `owner`'s track, if the room still forwards one.
  std::optional<DebugTrackInfo> trackOf(const std::string& owner) {
    auto d = m->GetDebugInfo("r");
    if (!d) return std::nullopt;
    for (auto& t : d->tracks)
      if (t.owner_id == owner) return t;
    return std::nullopt;
  }

  bool hasMember(const std::string& user) {
    auto users = m->GetRoomUsers("r");
    return std::find(users.begin(), users.end(), user) != users.end();
  }
};

// More packets than the run of failed writes after which a publisher's track would be given up.
constexpr int kPastTheLimit = 1700;

TEST_F(VoiceReload, AReloadNeverTakesTheOtherMembersTrack) {
  std::unique_ptr<Member> alice, bob;
  ASSERT_NO_FATAL_FAILURE(twoTalking(alice, bob));

  // Bob's page reloads: his browser ends the connection (close alert), the room lets him go,
  // and his new page joins with a new session.
  bob->reload();
  ASSERT_TRUE(eventually([&] { return !hasMember("bob"); }));
  bob = member("bob", "sb2", 0x3333);
  bob->join();
  ASSERT_TRUE(eventually([&] { return bob->connected(); }));
  ASSERT_TRUE(hearEachOther(*alice, *bob));

  // Alice talks on: every packet reaches the new page, and her track stays in the room. Sent in
  // small steps, each taken by the room before the next, so that no socket buffer overflows.
  auto taken = [&]() -> int64_t {
    auto t = trackOf("alice");
    return t ? t->packet_count + t->write_errors : -1;
  };
  const int64_t start = taken();
  ASSERT_GE(start, 0);
  const uint64_t before = bob->received();
  int sent = 0;
  while (sent < kPastTheLimit) {
    for (int i = 0; i < 50; ++i) alice->send_audio();
    sent += 50;
    int64_t n = -1;
    ASSERT_TRUE(eventually([&] { return (n = taken()) < 0 || n >= start + sent - 5; }));
    if (n < 0) break;  // the track is gone
  }
  auto t = trackOf("alice");
  ASSERT_TRUE(t) << "alice's track was removed from the room after " << sent << " packets";
  EXPECT_EQ(t->write_errors, 0);
  EXPECT_TRUE(eventually([&] { return bob->received() >= before + kPastTheLimit - 50; }))
      << "bob got " << bob->received() - before << " of " << kPastTheLimit;
  // And still: a later packet gets through.
  uint64_t later = bob->received();
  EXPECT_TRUE(eventually([&] {
    alice->send_audio();
    std::this_thread::sleep_for(5ms);
    return bob->received() > later;
  }));
}

TEST_F(VoiceReload, AReplacedConnectionGetsNothingMore) {
  std::unique_ptr<Member> alice, old_bob;
  ASSERT_NO_FATAL_FAILURE(twoTalking(alice, old_bob));
  // What was sent so far has arrived once the count stands still.
  for (uint64_t n = 0; n != old_bob->received();) {
    n = old_bob->received();
    std::this_thread::sleep_for(200ms);
  }

  // A second join of the same member takes over; the old connection is still open.
  uint64_t old_count = old_bob->received();
  auto bob = member("bob", "sb2", 0x3333);
  bob->join();
  ASSERT_TRUE(eventually([&] { return bob->connected(); }));
  ASSERT_TRUE(hearEachOther(*alice, *bob));
  const uint64_t before = bob->received();
  for (int sent = 50; sent <= 300; sent += 50) {
    for (int i = 0; i < 50; ++i) alice->send_audio();
    ASSERT_TRUE(eventually([&] { return bob->received() >= before + sent - 5; }));
  }
  EXPECT_EQ(old_bob->received(), old_count) << "the replaced connection still got alice's packets";
  ASSERT_TRUE(trackOf("alice"));
}

}  // namespace
}  // namespace qirova::voice
