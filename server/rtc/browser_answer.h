#pragma once
// Tests and benches: the answer a browser gives to one of our offers.
#include <cstdint>
#include <string>

#include "rtc/sdp.h"

namespace rtc {

struct BrowserSide {
  std::string ufrag, pwd, fingerprint;  // its ICE credentials and certificate fingerprint
  uint32_t ssrc = 0;                    // what it sends with
  std::string stream, track, cname;
  uint64_t session_id = 1, version = 1;
};

// Its own transport attributes (DTLS client), sending on `sending_mid` (chosen on the first
// answer: the first m-line of `send_kind` the offer receives on; empty kind: none) and
// receiving on every other m-line the offer sends on.
inline std::string browser_answer(const sdp::Description& offer, const BrowserSide& b, const std::string& send_kind,
                                  std::string& sending_mid) {
  sdp::Description a;
  a.session_id = b.session_id;
  a.session_version = b.version;
  a.bundle = offer.bundle;
  a.msid_semantic = " WMS";
  for (const auto& om : offer.media) {
    sdp::Media m;
    m.kind = om.kind;
    m.proto = om.proto;
    m.fmts = om.fmts;
    m.mid = om.mid;
    m.port = om.port == 0 ? 0 : 9;
    m.rtcp_mux = true;
    m.codecs = om.codecs;
    m.extmaps = om.extmaps;
    m.ice_ufrag = b.ufrag;
    m.ice_pwd = b.pwd;
    m.fingerprint = b.fingerprint;
    m.setup = "active";
    const bool server_receives = om.direction == sdp::Direction::RecvOnly || om.direction == sdp::Direction::SendRecv;
    if (sending_mid.empty() && !send_kind.empty() && server_receives && om.kind == send_kind) sending_mid = om.mid;
    if (om.mid == sending_mid) {
      m.direction = om.direction == sdp::Direction::SendRecv ? sdp::Direction::SendRecv : sdp::Direction::SendOnly;
      m.msid_stream = b.stream;
      m.msid_track = b.track;
      m.ssrcs = {b.ssrc};
      m.cname = b.cname;
    } else {
      m.direction = om.direction == sdp::Direction::SendOnly || om.direction == sdp::Direction::SendRecv
                        ? sdp::Direction::RecvOnly
                        : sdp::Direction::Inactive;
    }
    a.media.push_back(std::move(m));
  }
  return sdp::write(a);
}

}  // namespace rtc
