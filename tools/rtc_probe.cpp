// rtc_probe: the media stack from the outside, for interop tests. It speaks one JSON object
// per line on stdin and stdout and ends when stdin closes.
//   rtc_probe recv-audio      offer one recvonly Opus m-line, count the decrypted packets
//   rtc_probe forward [--drop P]   receive A's audio and video, forward them to B
//   rtc_probe answer          answer an offer, report the tracks that arrive
#include <boost/json.hpp>

#include <condition_variable>
#include <deque>
#include <map>

#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "rtc/rtp.h"
#include "rtc/sdp.h"
#include "rtc/peer_connection.h"
#include "rtc/transport.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using rtc::Clock;

namespace {

// Transport callbacks, the ticker and the main loop all print, so the lock keeps two JSON objects
// from mixing on one line. std::endl flushes, which lets a process on the other end of the pipe
// read an event as soon as it is written.
std::mutex out_mu;
void emit(const json::object& o) {
  std::lock_guard lock(out_mu);
  std::cout << json::serialize(o) << std::endl;
}

// Describes the local transport by hand, with no PeerConnection involved. Recvonly makes the peer
// the sender, and actpass leaves the DTLS role to the answerer, whose choice apply_answer reads
// back. The ICE credentials and fingerprint must come from the same transport that later gets the
// answer, or the peer's checks and handshake won't match it.
std::string recv_audio_offer(const rtc::Transport& t, const rtc::Address& local) {
  rtc::sdp::Description d;
  d.session_id = 4611686018427387904ULL;
  d.session_version = 2;
  d.ice_lite = true;
  d.bundle = {"0"};
  d.msid_semantic = " WMS";
  rtc::sdp::Media m;
  m.kind = "audio";
  m.proto = "UDP/TLS/RTP/SAVPF";
  m.fmts = {"111"};
  m.mid = "0";
  m.direction = rtc::sdp::Direction::RecvOnly;
  m.rtcp_mux = true;
  m.ice_ufrag = t.local_ice().ufrag;
  m.ice_pwd = t.local_ice().pwd;
  m.fingerprint = t.local_fingerprint();
  m.setup = "actpass";
  m.extmaps = {{3, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}};
  rtc::sdp::Codec opus;
  opus.pt = 111;
  opus.name = "opus";
  opus.clock = 48000;
  opus.channels = 2;
  opus.fmtp = "minptime=10;useinbandfec=1";
  opus.feedback = {{"transport-cc", ""}};
  m.codecs = {opus};
  // The mux's own address is the single candidate, and the end-of-candidates mark tells the peer
  // not to wait for more.
  m.candidates = {"candidate:1 1 udp 2130706431 " + local.ip_string() + " " + std::to_string(local.port) + " typ host"};
  m.end_of_candidates = true;
  d.media.push_back(std::move(m));
  return rtc::sdp::write(d);
}

// Takes only the peer's ufrag, pwd, fingerprint and setup from its answer.
bool apply_answer(rtc::Transport& t, const std::string& sdp_text) {
  auto d = rtc::sdp::parse(sdp_text);
  if (!d) {
    emit({{"event", "error"}, {"message", d.error().message}});
    return false;
  }
  rtc::RemoteParams p{d->ufrag(), d->pwd(), d->fp(), rtc::DtlsRole::Server};
  // The answerer chose: active means it connects, so we accept; passive means we connect.
  p.our_role = d->setup_role() == "passive" ? rtc::DtlsRole::Client : rtc::DtlsRole::Server;
  t.set_remote(p);
  return true;
}

int recv_audio() {
  // Port 0 lets the system pick a free port, so the real one is known only after opening and is
  // read from local() for the offer.
  auto mux = rtc::UdpMux::open("127.0.0.1", 0);
  if (!mux) {
    emit({{"event", "error"}, {"message", mux.error().message}});
    return 1;
  }
  auto t = rtc::Transport::create(*mux, rtc::Certificate::process());
  std::atomic<uint64_t> packets{0}, bytes{0};
  rtc::TransportHandlers h;
  h.on_ice = [](rtc::IceState s) { emit({{"event", "ice"}, {"state", rtc::ice_state_name(s)}}); };
  h.on_dtls = [](rtc::DtlsState s, rtc::SrtpProfile p) {
    json::object o{{"event", "dtls"}, {"state", rtc::dtls_state_name(s)}};
    // The SRTP profile is reported only once the handshake has finished.
    if (s == rtc::DtlsState::Connected) o["srtp"] = rtc::srtp_profile_name(p);
    emit(o);
  };
  h.on_state = [](rtc::ConnState s) { emit({{"event", "connection"}, {"state", rtc::conn_state_name(s)}}); };
  h.on_rtp = [&](rtc::MutBytes d) {
    auto p = rtc::rtp::parse(d);
    // Only the offered payload type counts. The byte total covers payloads without RTP headers:
    // two packets with 80-byte payloads add 2 and 160.
    if (p && p->payload_type == 111) {
      packets.fetch_add(1);
      bytes.fetch_add(p->payload.size());
    }
  };
  t->set_handlers(h);
  // Handlers are installed before the offer is printed, so they are in place by the time a peer
  // can react to it.
  emit({{"offer", recv_audio_offer(*t, (*mux)->local())}});

  std::atomic<bool> done{false};
  std::jthread ticker([&] {
    while (!done.load()) {
      // One second is slept in ten slices of 100 ms, so the ticker notices `done` within about one
      // slice of stdin closing.
      for (int i = 0; i < 10 && !done.load(); ++i) std::this_thread::sleep_for(100ms);
      if (!done.load())
        emit({{"event", "rtp"}, {"pt", 111}, {"packets", packets.load()}, {"bytes", bytes.load()}});
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    json::error_code ec;
    auto v = json::parse(line, ec);
    // A line that isn't a JSON object is skipped, and so is an object without a text "answer"
    // below; neither ends the probe.
    if (ec || !v.is_object()) continue;
    if (auto* a = v.as_object().if_contains("answer"); a && a->is_string()) apply_answer(*t, std::string(a->as_string()));
  }
  // Must be set before returning: the jthread joins in its destructor, and the ticker loop ends
  // only on this flag.
  done = true;
  t->close();
  (*mux)->stop();
  return 0;
}

// Stdin lines, read on their own thread so the main loop can also keep time.
class Lines {
 public:
  Lines() : reader_([this] {
      std::string line;
      while (std::getline(std::cin, line)) push(std::move(line));
      // The flag is set under the mutex that next() waits with, so the wake-up can't slip in
      // between its test and its wait.
      std::lock_guard l(mu_);
      eof_ = true;
      cv_.notify_all();
    }) {}
  ~Lines() { reader_.detach(); }
  // A line, nullopt on timeout; `eof()` tells when stdin closed.
  std::optional<json::object> next(std::chrono::milliseconds t) {
    std::unique_lock l(mu_);
    // Wakes for a queued line, for end of input or after the timeout. Once stdin is closed and the
    // queue is empty it returns at once.
    cv_.wait_for(l, t, [&] { return !q_.empty() || eof_; });
    if (q_.empty()) return std::nullopt;
    auto s = std::move(q_.front());
    q_.pop_front();
    json::error_code ec;
    auto v = json::parse(s, ec);
    // A malformed line gives an empty object, not nullopt. text_of then finds no keys, so the
    // callers treat it as a line with nothing to do.
    if (ec || !v.is_object()) return json::object{};
    return v.as_object();
  }
  bool eof() {
    std::lock_guard l(mu_);
    // Lines still queued when stdin closes are handed out first: with two left, eof() stays false
    // until next() has taken both.
    return eof_ && q_.empty();
  }

 private:
  void push(std::string s) {
    std::lock_guard l(mu_);
    q_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool eof_ = false;
  // Declared last because members are initialised in this order: the thread starts at once and
  // needs the mutex, the queue and the flag to exist already.
  std::thread reader_;
};

// A missing key and a value that isn't a string both give an empty string, which callers read as
// "not there".
std::string text_of(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The state handler keeps its own copy of the name, since it runs after this call has returned.
std::shared_ptr<rtc::PeerConnection> make_pc(const std::shared_ptr<rtc::UdpMux>& mux, const std::string& name) {
  auto pc = rtc::PeerConnection::create({mux, &rtc::Engine::standard(), rtc::ice_servers_from_env(), {}, {}});
  rtc::PcHandlers h;
  h.on_state = [name](rtc::ConnState s) {
    emit({{"event", "connection"}, {"peer", name}, {"state", rtc::conn_state_name(s)}});
  };
  pc->set_handlers(h);
  return pc;
}

void emit_error(const std::string& where, const qirova::Error& e) {
  emit({{"event", "error"}, {"where", where}, {"message", e.message}});
}

// Filled by A's on_track and read by the main loop, which needs both kinds before it sets up B.
// The map is keyed by kind, so a second track of the same kind replaces the first.
struct ForwardState {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<rtc::TrackLocal>> locals;  // by kind
  uint32_t a_video_ssrc = 0;
};

int forward(int drop) {
  auto mux = rtc::UdpMux::open("127.0.0.1", 0);
  // emit_error returns nothing; the comma makes 1 the exit code.
  if (!mux) return emit_error("mux", mux.error()), 1;
  const auto& engine = rtc::Engine::standard();
  auto a = make_pc(*mux, "A");
  a->add_transceiver(rtc::MediaKind::Audio, rtc::sdp::Direction::RecvOnly);
  auto video = a->add_transceiver(rtc::MediaKind::Video, rtc::sdp::Direction::RecvOnly);
  video->set_codec_preferences(engine.ordered_video_preferring("video/H264"));
  ForwardState st;
  rtc::PcHandlers ha;
  ha.on_state = [](rtc::ConnState s) { emit({{"event", "connection"}, {"peer", "A"}, {"state", rtc::conn_state_name(s)}}); };
  ha.on_track = [&st](std::shared_ptr<rtc::RemoteTrack> t, std::shared_ptr<rtc::Receiver>) {
    auto local = std::make_shared<rtc::TrackLocal>(t->id, t->stream_id, t->codec());
    // The handler shares ownership of the local track and passes A's packets into it without
    // re-encoding.
    t->on_rtp([local](const rtc::rtp::Packet&, rtc::Bytes raw) { local->write(raw); });
    std::lock_guard l(st.mu);
    st.locals[rtc::kind_name(t->kind)] = local;
    if (t->kind == rtc::MediaKind::Video) st.a_video_ssrc = t->ssrc;
    emit({{"event", "track"}, {"peer", "A"}, {"kind", rtc::kind_name(t->kind)}, {"codec", t->codec().mime},
          {"stream_id", t->stream_id}});
  };
  a->set_handlers(ha);
  auto offer = a->create_offer();
  if (!offer) return emit_error("offer A", offer.error()), 1;
  emit({{"to", "A"}, {"offer", *offer}});

  std::shared_ptr<rtc::PeerConnection> b;
  Lines lines;
  auto last_stats = Clock::now();
  while (!lines.eof()) {
    // Waits at most 100 ms, so the B set-up and the statistics below keep running while stdin is
    // silent.
    auto o = lines.next(std::chrono::milliseconds(100));
    if (o) {
      std::string from = text_of(*o, "from"), answer = text_of(*o, "answer");
      // An answer from "B" that arrives before B exists finds no target and is ignored, as is any
      // other sender name.
      rtc::PeerConnection* target = from == "A" ? a.get() : from == "B" && b ? b.get() : nullptr;
      if (target && !answer.empty())
        if (auto r = target->set_remote_description("answer", answer); !r) emit_error("answer " + from, r.error());
    }
    if (!b) {
      std::lock_guard l(st.mu);
      // B is created once, on the first pass that finds both audio and video from A. With only one
      // of them A stays connected and no offer for B is printed.
      if (st.locals.count("audio") && st.locals.count("video")) {
        b = make_pc(*mux, "B");
        b->set_drop_percent(drop);
        for (auto& [kind, local] : st.locals) {
          auto sender = b->add_track(local);
          if (kind == "video") {
            // Finds the transceiver behind this sender and limits it to the codec A really sends.
            // Packets are forwarded as they are, so B must not negotiate another one.
            for (auto& t : b->transceivers())
              if (t->sender() == sender) t->set_codec_preferences(engine.find_matching(local->codec().mime));
          }
          // Keyframe requests from B go to A as PLI.
          sender->on_rtcp([a, &st](const rtc::rtcp::View& v) {
            // In RTCP feedback packets the count field carries the message format. PLI and FIR
            // both ask for a keyframe and both reach A as a PLI; other feedback stops here.
            if (v.type != rtc::rtcp::kPSFB || (v.count != rtc::rtcp::kPli && v.count != rtc::rtcp::kFir)) return;
            uint8_t buf[64];
            rtc::Writer w(buf);
            rtc::rtcp::write_pli(w, 1, st.a_video_ssrc);
            (void)a->write_rtcp(rtc::Bytes(buf, w.size()));
          });
        }
        auto offer_b = b->create_offer();
        if (!offer_b) return emit_error("offer B", offer_b.error()), 1;
        emit({{"to", "B"}, {"offer", *offer_b}});
      }
    }
    if (Clock::now() - last_stats >= std::chrono::seconds(1)) {
      last_stats = Clock::now();
      auto& ca = a->counters();
      // B's counters read as 0 until B exists. Receiver reports and NACKs are taken from A, the
      // receiving side, sender reports from B, and the twcc figure is the sum of both.
      uint64_t fwd = b ? b->counters().forwarded.load() : 0, re = b ? b->counters().retransmitted.load() : 0;
      uint64_t tw = ca.twcc_sent.load() + (b ? b->counters().twcc_sent.load() : 0);
      uint64_t sr = b ? b->counters().sr_sent.load() : 0;
      emit({{"event", "stats"}, {"forwarded", fwd}, {"retransmitted", re}, {"twcc_sent", tw},
            {"rr_sent", ca.rr_sent.load()}, {"sr_sent", sr}, {"nack_sent", ca.nack_sent.load()}});
    }
  }
  // B's RTCP handler writes into A, so A is closed after B.
  if (b) b->close();
  a->close();
  (*mux)->stop();
  return 0;
}

// Takes the opposite part to the other modes: the offer comes in on stdin and the answer goes out.
// Tracks are only collected as they arrive; the loop reports them.
int answer_mode() {
  auto mux = rtc::UdpMux::open("127.0.0.1", 0);
  if (!mux) return emit_error("mux", mux.error()), 1;
  auto pc = make_pc(*mux, "remote");
  std::mutex mu;
  std::vector<std::shared_ptr<rtc::RemoteTrack>> tracks;
  rtc::PcHandlers h;
  h.on_state = [](rtc::ConnState s) { emit({{"event", "connection"}, {"state", rtc::conn_state_name(s)}}); };
  h.on_track = [&](std::shared_ptr<rtc::RemoteTrack> t, std::shared_ptr<rtc::Receiver>) {
    std::lock_guard l(mu);
    tracks.push_back(t);
  };
  pc->set_handlers(h);
  Lines lines;
  auto last = Clock::now();
  while (!lines.eof()) {
    auto o = lines.next(std::chrono::milliseconds(100));
    if (o) {
      std::string offer = text_of(*o, "offer");
      if (!offer.empty()) {
        auto r = pc->set_remote_description("offer", offer);
        if (!r) emit_error("offer", r.error());
        auto ans = pc->create_answer();
        if (!ans) emit_error("answer", ans.error());
        else emit({{"answer", *ans}});
      }
    }
    if (Clock::now() - last >= std::chrono::seconds(1)) {
      last = Clock::now();
      // on_track appends under the same mutex, so the list can't grow while it is being walked.
      // Until a track arrives nothing is printed here.
      std::lock_guard l(mu);
      for (auto& t : tracks)
        emit({{"event", "track"}, {"kind", rtc::kind_name(t->kind)}, {"codec", t->codec().mime},
              {"pt", t->payload_type()}, {"packets", t->packets()}, {"stream_id", t->stream_id}});
    }
  }
  pc->close();
  (*mux)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "recv-audio") return recv_audio();
  if (mode == "forward") {
    int drop = 0;
    // The value is used only if it follows the flag. "--drop 150" becomes 100, "--drop -5" becomes
    // 0, and text that isn't a number also gives 0.
    if (argc > 3 && std::string(argv[2]) == "--drop") drop = std::clamp(std::atoi(argv[3]), 0, 100);
    return forward(drop);
  }
  if (mode == "answer") return answer_mode();
  std::cerr << "usage: rtc_probe recv-audio | forward [--drop P] | answer\n";
  // Exit code 2 marks a wrong or missing mode, apart from 1 for a failed set-up and 0 for a normal
  // end of input.
  return 2;
}
