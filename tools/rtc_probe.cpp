// rtc_probe: the media stack from the outside, for interop tests. It speaks one JSON object
// per line on stdin and stdout and ends when stdin closes.
//   rtc_probe recv-audio   offer one recvonly Opus m-line, count the decrypted packets
#include <boost/json.hpp>

#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "rtc/rtp.h"
#include "rtc/sdp.h"
#include "rtc/transport.h"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

std::mutex out_mu;
void emit(const json::object& o) {
  std::lock_guard lock(out_mu);
  std::cout << json::serialize(o) << std::endl;
}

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
    if (s == rtc::DtlsState::Connected) o["srtp"] = rtc::srtp_profile_name(p);
    emit(o);
  };
  h.on_state = [](rtc::ConnState s) { emit({{"event", "connection"}, {"state", rtc::conn_state_name(s)}}); };
  h.on_rtp = [&](rtc::MutBytes d) {
    auto p = rtc::rtp::parse(d);
    if (p && p->payload_type == 111) {
      packets.fetch_add(1);
      bytes.fetch_add(p->payload.size());
    }
  };
  t->set_handlers(h);
  emit({{"offer", recv_audio_offer(*t, (*mux)->local())}});

  std::atomic<bool> done{false};
  std::jthread ticker([&] {
    while (!done.load()) {
      for (int i = 0; i < 10 && !done.load(); ++i) std::this_thread::sleep_for(100ms);
      if (!done.load())
        emit({{"event", "rtp"}, {"pt", 111}, {"packets", packets.load()}, {"bytes", bytes.load()}});
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    json::error_code ec;
    auto v = json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    if (auto* a = v.as_object().if_contains("answer"); a && a->is_string()) apply_answer(*t, std::string(a->as_string()));
  }
  done = true;
  t->close();
  (*mux)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "recv-audio") return recv_audio();
  std::cerr << "usage: rtc_probe recv-audio\n";
  return 2;
}
