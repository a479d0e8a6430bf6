// Voice rooms under load (make bench-voice), against the real binary on loopback. The load
// client plays the browser with our own media stack: per participant a gateway session and a
// UDP socket; it answers every VOICE_OFFER, sends nominating connectivity checks, runs the
// DTLS handshake as client and then sends Opus-sized SRTP packets (160 bytes every 20 ms).
//  (a) join latency: VOICE_JOIN sent -> DTLS connected, joins one after another (the first
//      JOINS of them reported on their own, then all);
//  (b) memory: the server's RSS after the gateway sessions connected and again with every
//      participant in its room sending audio; the growth per participant.
//   voice_load [joins=50] [participants=200] [rooms=20] [seconds=10]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "bench/load_common.h"
#include "bench/proc_status.h"
#include "rtc/browser_answer.h"
#include "rtc/dtls.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"
#include "rtc/srtp.h"
#include "rtc/stun.h"
#include "ws/voice_test_util.h"

using namespace qirova;
using namespace qirova::bench;
namespace json = boost::json;

namespace {

std::string random_text(size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char abc[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(n, 'x');
  for (auto& c : s) c = abc[rng() % (sizeof abc - 1)];
  return s;
}

using testfix::free_udp_port;

// One simulated browser. The gateway side belongs to the main thread, the media side to the
// media thread; `mu` guards the hand-over (server credentials, the start of the checks).
struct Participant {
  std::string user, room;
  std::unique_ptr<testutil::WsClient> ws;
  int fd = -1;
  std::string ufrag = random_text(16), pwd = random_text(32);
  uint32_t ssrc = 0;
  std::string mic_mid;  // the m-line the server receives our audio on
  uint64_t answers = 0;

  std::mutex mu;
  std::string server_ufrag, server_pwd, server_fp;
  uint8_t opus_pt = 111;
  bool offered = false;

  // Media thread only.
  bool checked = false;
  Clock::time_point next_check{};
  std::unique_ptr<rtc::DtlsSession> dtls;
  std::unique_ptr<rtc::SrtpContext> out;
  uint16_t seq = 0;
  uint32_t ts = 0;

  Clock::time_point join_sent{};
  std::atomic<bool> connected{false};
  std::atomic<double> join_ms{0};
};

struct Media {
  std::vector<Participant*> ps;
  sockaddr_in server{};
  std::shared_ptr<rtc::Certificate> cert;
  std::chrono::milliseconds interval{20};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};

  void send(Participant& p, rtc::Bytes d) {
    ::sendto(p.fd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  }

  void check(Participant& p, const std::string& sufrag, const std::string& spwd) {
    std::vector<uint8_t> b(512);
    rtc::stun::Builder m(b, rtc::stun::kBindingRequest, rtc::stun::random_txid());
    m.text(rtc::stun::kUsername, sufrag + ":" + p.ufrag);
    m.u32(rtc::stun::kPriority, 0x6e0001ff);
    m.u64(rtc::stun::kIceControlling, 42);
    m.flag(rtc::stun::kUseCandidate);
    m.integrity(rtc::stun::key_bytes(spwd));
    m.fingerprint();
    b.resize(m.finish());
    send(p, b);
  }

  // Everything that arrived on one socket: check answers and DTLS before the connection,
  // forwarded media (dropped unread) after it.
  void drain(Participant& p) {
    uint8_t buf[2048];
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      rtc::Bytes d(buf, size_t(n));
      if (p.connected.load()) continue;
      if (rtc::stun::looks_like_stun(d)) {
        auto msg = rtc::stun::Message::parse(d);
        if (msg && msg->type() == rtc::stun::kBindingSuccess && !p.dtls) startDtls(p);
      } else if (buf[0] >= 20 && buf[0] <= 63 && p.dtls) {
        p.dtls->receive(d);
        afterDtls(p);
      }
    }
  }

  void startDtls(Participant& p) {
    std::string fp;
    {
      std::lock_guard l(p.mu);
      fp = p.server_fp;
    }
    p.dtls = std::make_unique<rtc::DtlsSession>(cert, rtc::DtlsRole::Client, fp,
                                                [this, &p](rtc::Bytes d) { send(p, d); });
    p.dtls->start();
  }

  void afterDtls(Participant& p) {
    if (p.dtls->state() != rtc::DtlsState::Connected || p.out) return;
    const auto& k = p.dtls->keys();
    auto o = rtc::SrtpContext::create(k.profile, k.local, rtc::SrtpContext::Direction::Outbound);
    if (!o) return;
    p.out = std::move(*o);
    p.join_ms = ms_since(p.join_sent);
    p.connected = true;
  }

  void sendAudio(Participant& p, uint8_t pt) {
    uint8_t buf[1500];
    uint8_t payload[160];
    std::memset(payload, p.seq & 0xFF, sizeof payload);
    size_t n = rtc::rtp::build(buf, {false, pt, p.seq++, p.ts, p.ssrc}, {}, payload);
    p.ts += 960;
    if (!p.out->protect_rtp(buf, n, sizeof buf)) return;
    send(p, rtc::Bytes(buf, n));
    sent.fetch_add(1, std::memory_order_relaxed);
  }

  // The list of joined participants grows from the main thread.
  std::mutex list_mu;
  std::vector<Participant*> joined;
  void add(Participant* p) {
    std::lock_guard l(list_mu);
    joined.push_back(p);
  }

  void step(Participant& p, Clock::time_point now, bool audio_due) {
    if (p.connected.load()) {
      // Forwarded media is left unread: the kernel drops what overflows.
      if (audio_due) sendAudio(p, p.opus_pt);
      return;
    }
    drain(p);
    if (p.connected.load()) return;
    std::string su, sp;
    {
      std::lock_guard l(p.mu);
      if (!p.offered) return;
      su = p.server_ufrag;
      sp = p.server_pwd;
    }
    if (!p.dtls && now >= p.next_check) {
      check(p, su, sp);
      p.next_check = now + 50ms;
    }
    if (p.dtls) {
      p.dtls->tick();
      afterDtls(p);
    }
  }

  void run() {
    auto next_audio = Clock::now();
    while (!stop.load()) {
      {
        std::lock_guard l(list_mu);
        if (ps.size() != joined.size()) ps = joined;
      }
      const auto now = Clock::now();
      const bool audio_due = now >= next_audio;
      if (audio_due) next_audio = std::max(next_audio + interval, now - interval);
      for (auto* p : ps) step(*p, now, audio_due);
      std::this_thread::sleep_for(1ms);
    }
  }
};

// The answer a browser with one microphone gives: audio on the first m-line the server
// receives on, every other m-line only receiving.
std::string answerFor(Participant& p, const rtc::sdp::Description& offer, const std::string& fp) {
  rtc::BrowserSide side{p.ufrag, p.pwd, fp, p.ssrc, "mic-" + p.user, "track-" + p.user, p.user, 1000 + p.ssrc, ++p.answers};
  return rtc::browser_answer(offer, side, "audio", p.mic_mid);
}

void onOffer(Participant& p, const json::object& d, const std::string& fp) {
  auto* sdp = d.if_contains("sdp");
  if (!sdp || !sdp->is_object() || !sdp->as_object().contains("sdp")) return;
  auto offer = rtc::sdp::parse(std::string(sdp->as_object().at("sdp").as_string()));
  if (!offer) return (void)std::fprintf(stderr, "offer: %s\n", offer.error().message.c_str());
  std::string answer = answerFor(p, *offer, fp);
  {
    std::lock_guard l(p.mu);
    if (!p.offered) {
      p.server_ufrag = offer->ufrag();
      p.server_pwd = offer->pwd();
      p.server_fp = offer->fp();
      for (const auto& m : offer->media)
        if (m.mid == p.mic_mid)
          for (const auto& c : m.codecs)
            if (c.name == "opus") p.opus_pt = c.pt;
    }
    p.offered = true;
  }
  json::object ans{{"channel_id", p.room}, {"sdp", json::object{{"type", "answer"}, {"sdp", answer}}}};
  (void)p.ws->send_text(json::serialize(json::object{{"v", 1}, {"op", "VOICE_ANSWER"}, {"d", ans}}));
}

// Reads every gateway session for up to `wait` and answers the offers.
void pumpGateway(std::vector<std::unique_ptr<Participant>>& ps, int ep, std::chrono::milliseconds wait,
                 const std::string& fp) {
  epoll_event evs[256];
  int n = epoll_wait(ep, evs, 256, int(wait.count()));
  // One message per read: keep reading what is already buffered.
  auto take = [&](Participant& p, std::chrono::milliseconds w) {
    for (int i = 0; i < 64; ++i, w = 0ms) {
      auto frames = p.ws->read_frames(w);
      if (!frames) return;
      for (auto& f : *frames) {
        if (f.find("\"VOICE_OFFER\"") == std::string::npos) continue;
        json::error_code ec;
        auto v = json::parse(f, ec);
        if (!ec && v.is_object() && v.as_object().contains("d")) onOffer(p, v.as_object().at("d").as_object(), fp);
      }
    }
  };
  // A long offer may come in several segments: give its rest a moment.
  for (int k = 0; k < n; ++k) take(*ps[evs[k].data.u32], 10ms);
  // A message read whole while its parse timed out stays in the client's buffer with nothing
  // left on the socket to wake epoll: look at every session now and then.
  static Clock::time_point last_sweep{};
  if (Clock::now() - last_sweep > 300ms) {
    last_sweep = Clock::now();
    for (auto& p : ps) take(*p, 0ms);
  }
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};
Percentiles percentiles(std::vector<double> v) {
  Percentiles out;
  if (v.empty()) return out;
  std::sort(v.begin(), v.end());
  out.p50 = v[v.size() / 2];
  out.p99 = v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
  out.max = v.back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int joins = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int total = argc > 2 ? std::max(joins, std::atoi(argv[2])) : 200;
  const int rooms = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
  const int seconds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 10;

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  const uint16_t media_port = free_udp_port();
  testutil::TestServerOptions opt;
  opt.env["JWT_SECRET"] = kLoadSecret;
  opt.env["EMAIL_ENABLED"] = "false";
  opt.env["VOICE_UDP_PORT"] = std::to_string(media_port);
  opt.env["STUN_SERVER"] = "127.0.0.1";
  LoadServer srv;
  {
    auto s = testutil::TestServer::start(opt);
    if (!s) return std::fprintf(stderr, "server: %s\n", s.error().message.c_str()), 1;
    srv.server = std::move(*s);
    auto d = db::Db::open((srv.server->data_dir() / "qiro.db").string());
    if (!d) return 1;
    srv.db = std::move(*d);
    (void)srv.db->exec_script("PRAGMA busy_timeout=5000;");
  }
  const pid_t pid = srv.server->process().pid();
  srv.user("owner", "owner");
  std::vector<std::string> room_ids;
  for (int r = 0; r < rooms; ++r) {
    auto res = srv.call("owner", "POST", "/api/channels",
                        json::serialize(json::object{{"name", "Room " + std::to_string(r)}, {"type", "voice"}}));
    json::error_code ec;
    auto v = json::parse(res.body, ec);
    if (res.status != 201 || ec) return std::fprintf(stderr, "channel: %d %s\n", res.status, res.body.c_str()), 1;
    room_ids.emplace_back(v.at("channel").at("id").as_string());
  }
  auto cert = rtc::Certificate::generate();
  if (!cert) return 1;
  const std::string fp = (*cert)->fingerprint();

  // Every participant's gateway session and socket first; the baseline is taken after them.
  std::vector<std::unique_ptr<Participant>> ps;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < total; ++i) {
    auto p = std::make_unique<Participant>();
    p->user = "u" + std::to_string(i);
    p->room = room_ids[size_t(i % rooms)];
    p->ssrc = 0x10000 + uint32_t(i);
    srv.user(p->user);
    auto r = testutil::ws_connect(srv.server->port(), "/ws?token=" + *auth::GenerateAccessToken(p->user, kLoadSecret, 3600) + "&p=B3");
    if (!r || r->status != 101) return std::fprintf(stderr, "connect %s failed\n", p->user.c_str()), 1;
    p->ws = std::move(r->client);
    p->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(p->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = uint32_t(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, p->ws->fd(), &ev);
    ps.push_back(std::move(p));
  }
  for (int i = 0; i < 50; ++i) pumpGateway(ps, ep, 20ms, fp);  // READY and the rest
  std::this_thread::sleep_for(1s);
  const long rss0 = proc_kib(pid, "VmRSS:");

  Media media;
  media.cert = *cert;
  media.server.sin_family = AF_INET;
  media.server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  media.server.sin_port = htons(media_port);
  std::thread media_thread([&] { media.run(); });

  // (a) and the filling of the rooms: one join at a time, every offer answered meanwhile.
  std::vector<double> lat;
  int failed = 0;
  const auto fill_start = Clock::now();
  for (int i = 0; i < total; ++i) {
    Participant& p = *ps[size_t(i)];
    media.add(&p);
    p.join_sent = Clock::now();
    json::object d{{"channel_id", p.room}, {"attempt_id", "j" + std::to_string(i)}};
    (void)p.ws->send_text(json::serialize(json::object{{"v", 1}, {"op", "VOICE_JOIN"}, {"d", d}}));
    const auto limit = Clock::now() + 15s;
    while (!p.connected.load() && Clock::now() < limit) pumpGateway(ps, ep, 2ms, fp);
    if (p.connected.load()) lat.push_back(p.join_ms.load());
    else ++failed;
  }
  const double fill_s = ms_since(fill_start) / 1000.0;
  auto first = percentiles(std::vector<double>(lat.begin(), lat.begin() + std::min<size_t>(lat.size(), size_t(joins))));
  auto all = percentiles(lat);

  // (b) everybody sends; the gateway keeps answering re-offers.
  const uint64_t sent0 = media.sent.load();
  const auto steady = Clock::now();
  while (Clock::now() - steady < std::chrono::seconds(seconds)) pumpGateway(ps, ep, 20ms, fp);
  const double pps = double(media.sent.load() - sent0) / seconds;
  const long rss1 = proc_kib(pid, "VmRSS:");
  const long hwm = proc_kib(pid, "VmHWM:");
  int still = 0;
  for (auto& p : ps) still += p->connected.load() ? 1 : 0;
  // The server's own view: peers connected and tracks that carried packets.
  int peers = 0, live_peers = 0, tracks = 0, live_tracks = 0;
  if (auto r = testutil::ws_connect(srv.server->port(),
                                    "/ws?token=" + *auth::GenerateAccessToken("owner", kLoadSecret, 600) + "&p=B3");
      r && r->status == 101) {
    for (const auto& room : room_ids) {
      json::object d{{"channel_id", room}};
      (void)r->client->send_text(json::serialize(json::object{{"v", 1}, {"op", "VOICE_DEBUG_REQ"}, {"d", d}}));
    }
    int answers = 0;
    const auto limit = Clock::now() + 10s;
    while (answers < rooms && Clock::now() < limit) {
      auto frames = r->client->read_frames(200ms);
      if (!frames) break;
      for (auto& f : *frames) {
        if (f.find("\"VOICE_DEBUG\"") == std::string::npos) continue;
        ++answers;
        json::error_code ec;
        auto v = json::parse(f, ec);
        if (ec) continue;
        for (auto& rm : v.at("d").at("rooms").as_array()) {
          for (auto& pe : rm.at("peers").as_array()) {
            ++peers;
            live_peers += pe.at("connection_state") == "connected" ? 1 : 0;
          }
          for (auto& t : rm.at("tracks").as_array()) {
            ++tracks;
            live_tracks += t.at("packet_count").to_number<int64_t>() > 0 ? 1 : 0;
          }
        }
      }
    }
  }

  std::printf("voice rooms on loopback: %d participants in %d rooms, joined one after another in %.1f s\n", total,
              rooms, fill_s);
  std::printf("(a) join latency VOICE_JOIN -> connected, first %d joins: p50 %.1f ms  p99 %.1f ms  max %.1f ms\n",
              std::min(joins, int(lat.size())), first.p50, first.p99, first.max);
  std::printf("    all %zu joins (rooms up to %d members): p50 %.1f ms  p99 %.1f ms  max %.1f ms; failed %d\n",
              lat.size(), (total + rooms - 1) / rooms, all.p50, all.p99, all.max, failed);
  std::printf("(b) server RSS: %.1f MiB with the %d gateway sessions, %.1f MiB with all in rooms sending "
              "(%.0f packets/s in, %ds); growth %.1f KiB per participant; peak %.1f MiB\n",
              rss0 / 1024.0, total, rss1 / 1024.0, pps, seconds, double(rss1 - rss0) / total, hwm / 1024.0);
  std::printf("    connected at the end: %d of %d; the server reports %d of %d peers connected, %d of %d tracks "
              "with packets\n",
              still, total, live_peers, peers, live_tracks, tracks);

  media.stop = true;
  media_thread.join();
  for (auto& p : ps) ::close(p->fd);
  ::close(ep);
  return failed == 0 ? 0 : 2;
}
