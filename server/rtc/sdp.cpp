/*
 * Turns session-description text into a Description and back. parse_into walks the text line by
 * line: attributes before the first m= line go to parse_session_attr, later ones to
 * parse_media_attr for the section opened last, so line order decides where a value lands. An m=
 * line creates the codecs from its payload types, and rtpmap, fmtp and rtcp-fb lines then fill
 * those entries in. A malformed value ends the parse with an error, while unknown attributes are
 * ignored. Surplus entries such as extra candidates or extmaps are dropped silently, but too many
 * media sections fail the parse.
 */
#include "rtc/sdp.h"

#include <charconv>
#include <cctype>

namespace rtc::sdp {
namespace {

// Accepts a string made of decimal digits from end to end; empty input, a sign, trailing text or a
// value past 64 bits gives false. "12x" returns false although `out` already holds 12, so a caller
// that ignores the result may see a partial number.
bool to_u64(std::string_view s, uint64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

template <class T>
bool to_uint(std::string_view s, T& out, uint64_t max) {
  // Parsed into a local first, so `out` keeps its old value on failure. `max` must fit in T, or
  // the cast below would cut the number short.
  uint64_t v;
  if (!to_u64(s, v) || v > max) return false;
  out = T(v);
  return true;
}

// Empty pieces are skipped, so doubled separators do no harm: "a  b" split at a space gives "a"
// and "b". The pieces are views into `s` and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) p = s.size();
    if (p > start) out.push_back(s.substr(start, p - start));
    // With no separator left, p is s.size(), so start ends one past it and the loop stops.
    start = p + 1;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The pointer goes into m.codecs and is valid until that vector grows; the callers use it at once.
Codec* codec_for(Media& m, uint8_t pt) {
  for (auto& c : m.codecs)
    if (c.pt == pt) return &c;
  return nullptr;
}

// "a=rtpmap:111 opus/48000/2"
bool parse_rtpmap(Media& m, std::string_view v) {
  auto sp = v.find(' ');
  if (sp == std::string_view::npos) return false;
  uint8_t pt;
  if (!to_uint(v.substr(0, sp), pt, 127)) return false;
  // "opus/48000/2" gives name, clock and channels; "VP8/90000" has no third part, so channels
  // stays 0.
  auto parts = split(v.substr(sp + 1), '/');
  if (parts.size() < 2) return false;
  Codec* c = codec_for(m, pt);
  if (!c) return true;  // not on the m-line: ignored
  c->name = std::string(parts[0]);
  if (!to_uint(parts[1], c->clock, 0xFFFFFFFF)) return false;
  if (parts.size() > 2 && !to_uint(parts[2], c->channels, 255)) return false;
  return true;
}

// Splits "111 minptime=10" into payload type 111 and the rest. With allow_star, "*" becomes 255,
// which cannot clash with a real payload type because those are limited to 127.
bool parse_pt_rest(std::string_view v, uint8_t& pt, std::string_view& rest, bool allow_star = false) {
  auto sp = v.find(' ');
  std::string_view head = v.substr(0, sp);
  rest = sp == std::string_view::npos ? std::string_view() : trim(v.substr(sp + 1));
  if (allow_star && head == "*") { pt = 255; return true; }
  return to_uint(head, pt, 127);
}

bool parse_media_attr(Media& m, std::string_view key, std::string_view val) {
  if (key == "mid") m.mid = std::string(val);
  else if (key == "sendrecv") m.direction = Direction::SendRecv;
  else if (key == "sendonly") m.direction = Direction::SendOnly;
  else if (key == "recvonly") m.direction = Direction::RecvOnly;
  else if (key == "inactive") m.direction = Direction::Inactive;
  else if (key == "rtcp-mux") m.rtcp_mux = true;
  else if (key == "rtpmap") return parse_rtpmap(m, val);
  else if (key == "fmtp") {
    uint8_t pt;
    std::string_view rest;
    if (!parse_pt_rest(val, pt, rest)) return false;
    if (Codec* c = codec_for(m, pt)) c->fmtp = std::string(rest);
  } else if (key == "rtcp-fb") {
    uint8_t pt;
    std::string_view rest;
    if (!parse_pt_rest(val, pt, rest, true)) return false;
    auto sp = rest.find(' ');
    Feedback fb{std::string(rest.substr(0, sp)), sp == std::string_view::npos ? "" : std::string(trim(rest.substr(sp + 1)))};
    if (fb.type.empty()) return false;
    // The m-line has already created the codecs, so "*" reaches them all even when their rtpmap
    // lines come later. Each codec keeps at most 32 entries.
    for (auto& c : m.codecs)
      if ((pt == 255 || c.pt == pt) && c.feedback.size() < 32) c.feedback.push_back(fb);
  } else if (key == "extmap") {
    auto sp = val.find(' ');
    if (sp == std::string_view::npos) return false;
    auto idpart = val.substr(0, sp);
    // "4/sendonly" is cut to "4"; the direction suffix is not kept.
    idpart = idpart.substr(0, idpart.find('/'));
    Extmap e;
    if (!to_uint(idpart, e.id, 255)) return false;
    auto rest = trim(val.substr(sp + 1));
    // Anything after the URI, such as extension attributes, is left out.
    e.uri = std::string(rest.substr(0, rest.find(' ')));
    if (m.extmaps.size() < 32) m.extmaps.push_back(std::move(e));
  } else if (key == "msid") {
    auto sp = val.find(' ');
    m.msid_stream = std::string(val.substr(0, sp));
    if (sp != std::string_view::npos) m.msid_track = std::string(trim(val.substr(sp + 1)));
  } else if (key == "ssrc") {
    auto sp = val.find(' ');
    uint32_t ssrc;
    if (!to_uint(val.substr(0, sp), ssrc, 0xFFFFFFFF)) return false;
    bool known = false;
    // One SSRC usually has several lines (cname, msid), so it is stored once, in order of first
    // appearance.
    for (auto s : m.ssrcs) known |= s == ssrc;
    if (!known && m.ssrcs.size() < 16) m.ssrcs.push_back(ssrc);
    if (sp != std::string_view::npos) {
      auto rest = val.substr(sp + 1);
      if (rest.starts_with("cname:") && m.cname.empty()) m.cname = std::string(rest.substr(6));
      // A stream already known, for example from an a=msid line, is not replaced by the per-SSRC
      // form.
      if (rest.starts_with("msid:") && m.msid_stream.empty()) {
        auto parts = split(rest.substr(5), ' ');
        if (!parts.empty()) m.msid_stream = std::string(parts[0]);
        if (parts.size() > 1) m.msid_track = std::string(parts[1]);
      }
    }
  } else if (key == "candidate") {
    // The key was cut off at the colon, so the prefix is put back; write() can then emit the
    // stored string right after "a=".
    if (m.candidates.size() < 64) m.candidates.push_back("candidate:" + std::string(val));
  } else if (key == "end-of-candidates") m.end_of_candidates = true;
  else if (key == "ice-ufrag") m.ice_ufrag = std::string(val);
  else if (key == "ice-pwd") m.ice_pwd = std::string(val);
  else if (key == "fingerprint") {
    auto sp = val.find(' ');
    if (sp == std::string_view::npos) return false;
    // Other hash algorithms are skipped without an error. A media-level fingerprint is therefore
    // sha-256, which fp_alg() and write() rely on.
    if (iequals(val.substr(0, sp), "sha-256")) m.fingerprint = std::string(trim(val.substr(sp + 1)));
  } else if (key == "setup") m.setup = std::string(val);
  else if (key == "simulcast" || key == "rid") m.has_simulcast = true;
  return true;
}

bool parse_session_attr(Description& d, std::string_view key, std::string_view val) {
  if (key == "ice-lite") d.ice_lite = true;
  else if (key == "ice-ufrag") d.ice_ufrag = std::string(val);
  else if (key == "ice-pwd") d.ice_pwd = std::string(val);
  else if (key == "fingerprint") {
    auto sp = val.find(' ');
    if (sp == std::string_view::npos) return false;
    d.fingerprint_alg = std::string(val.substr(0, sp));
    d.fingerprint = std::string(trim(val.substr(sp + 1)));
  } else if (key == "setup") d.setup = std::string(val);
  else if (key == "group") {
    auto parts = split(val, ' ');
    if (!parts.empty() && parts[0] == "BUNDLE")
      for (size_t i = 1; i < parts.size() && d.bundle.size() < kMaxMedia; ++i) d.bundle.emplace_back(parts[i]);
  } else if (key == "msid-semantic") d.msid_semantic = std::string(trim(val));
  return true;
}

// Reads "audio 9 UDP/TLS/RTP/SAVPF 111 63": kind, port, protocol, then formats. A port count, as
// in "9/2", is dropped.
bool parse_mline(Media& m, std::string_view v) {
  auto parts = split(v, ' ');
  if (parts.size() < 3) return false;
  m.kind = std::string(parts[0]);
  auto port = parts[1].substr(0, parts[1].find('/'));
  if (!to_uint(port, m.port, 65535)) return false;
  m.proto = std::string(parts[2]);
  // Formats are payload types just for RTP protocols. "UDP/DTLS/SCTP" does not contain "RTP", so
  // "webrtc-datachannel" stays a plain string and no codec is made.
  bool rtp = m.proto.find("RTP") != std::string::npos;
  for (size_t i = 3; i < parts.size() && i < 3 + 128; ++i) {
    m.fmts.emplace_back(parts[i]);
    if (rtp) {
      Codec c;
      if (!to_uint(parts[i], c.pt, 127)) return false;
      m.codecs.push_back(std::move(c));
    }
  }
  return true;
}

}  // namespace

const char* direction_name(Direction d) {
  switch (d) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  return "";
}

// Gives the direction as the other end sees it; sendrecv and inactive are the same from both
// sides.
Direction reverse(Direction d) {
  if (d == Direction::SendOnly) return Direction::RecvOnly;
  if (d == Direction::RecvOnly) return Direction::SendOnly;
  return d;
}

const Codec* Media::codec(uint8_t pt) const {
  for (auto& c : codecs)
    if (c.pt == pt) return &c;
  return nullptr;
}

// These getters fall back one field at a time: an empty value in the first section takes the
// session's, whatever the other fields hold.
std::string Description::ufrag() const { return !media.empty() && !media[0].ice_ufrag.empty() ? media[0].ice_ufrag : ice_ufrag; }
std::string Description::pwd() const { return !media.empty() && !media[0].ice_pwd.empty() ? media[0].ice_pwd : ice_pwd; }
std::string Description::fp() const { return !media.empty() && !media[0].fingerprint.empty() ? media[0].fingerprint : fingerprint; }
std::string Description::fp_alg() const {
  // Tests the same condition as fp(), so the algorithm and the value come from the same level.
  return !media.empty() && !media[0].fingerprint.empty() ? "sha-256" : fingerprint_alg;
}
std::string Description::setup_role() const { return !media.empty() && !media[0].setup.empty() ? media[0].setup : setup; }

// Needs a local `error` and a bool return type. The do/while wrapper makes it one statement, so it
// can follow an if without braces.
#define SDP_FAIL(msg) \
  do {                \
    error = (msg);    \
    return false;     \
  } while (0)

// On failure `d` may be partly filled and is not to be used; parse() discards it.
bool parse_into(std::string_view text, Description& d, std::string& error) {
  if (text.size() > kMaxSize) SDP_FAIL("session description too large");
  // Points into d.media, which may reallocate when a section is added, so it is set again right
  // after each emplace_back.
  Media* cur = nullptr;
  size_t lines = 0;
  bool saw_version = false;
  for (auto raw : split(text, '\n')) {
    if (++lines > kMaxLines) SDP_FAIL("session description has too many lines");
    auto line = trim(raw);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') SDP_FAIL("malformed session description line");
    char type = line[0];
    auto v = line.substr(2);
    if (type == 'v') {
      saw_version = v == "0";
    } else if (type == 'o') {
      auto parts = split(v, ' ');
      if (parts.size() >= 3) {
        // The results are ignored on purpose of leniency: a non-numeric id does not reject the
        // description.
        to_u64(parts[1], d.session_id);
        to_u64(parts[2], d.session_version);
      }
    } else if (type == 'm') {
      if (d.media.size() >= kMaxMedia) SDP_FAIL("too many media sections");
      d.media.emplace_back();
      cur = &d.media.back();
      if (!parse_mline(*cur, v)) SDP_FAIL("malformed m-line");
    } else if (type == 'a') {
      auto colon = v.find(':');
      auto key = v.substr(0, colon);
      // A flag such as "a=rtcp-mux" has no colon; its key is the whole text and its value is
      // empty.
      auto val = colon == std::string_view::npos ? std::string_view() : trim(v.substr(colon + 1));
      bool ok = cur ? parse_media_attr(*cur, key, val) : parse_session_attr(d, key, val);
      // The key comes from the input, so at most 32 characters of it go into the message.
      if (!ok) SDP_FAIL("malformed attribute a=" + std::string(key.substr(0, 32)));
    }
  }
  if (!saw_version) SDP_FAIL("session description lacks v=0");
  return true;
}

std::string fmtp_value(std::string_view fmtp, std::string_view key) {
  for (auto part : split(fmtp, ';')) {
    part = trim(part);
    // The split is at the first '=', so the value may itself contain one. The first matching key
    // wins, and an absent key looks the same as an empty value.
    auto eq = part.find('=');
    if (eq != std::string_view::npos && iequals(trim(part.substr(0, eq)), key)) return std::string(trim(part.substr(eq + 1)));
  }
  return {};
}

// ICE credentials, fingerprint and setup are written from each Media; the session-level copies are
// not, so they must be set on the sections to appear in the output.
std::string write(const Description& d) {
  std::string s;
  s.reserve(2048);
  auto line = [&](std::string_view a, std::string_view b = {}) {
    s.append(a);
    s.append(b);
    s.append("\r\n");
  };
  line("v=0");
  line("o=- " + std::to_string(d.session_id) + " " + std::to_string(d.session_version) + " IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  if (!d.bundle.empty()) {
    std::string g = "a=group:BUNDLE";
    for (auto& m : d.bundle) g += " " + m;
    line(g);
  }
  if (!d.msid_semantic.empty()) line("a=msid-semantic:", d.msid_semantic);
  if (d.ice_lite) line("a=ice-lite");
  for (const auto& m : d.media) {
    std::string ml = "m=" + m.kind + " " + std::to_string(m.port) + " " + m.proto;
    for (auto& f : m.fmts) ml += " " + f;
    line(ml);
    line("c=IN IP4 0.0.0.0");
    // Port 0 marks a refused or disabled section. Its m-line must still be written, since sections
    // are matched by position, but just the mid follows it.
    if (m.port == 0) {
      if (!m.mid.empty()) line("a=mid:", m.mid);
      continue;
    }
    if (!m.ice_ufrag.empty()) line("a=ice-ufrag:", m.ice_ufrag);
    if (!m.ice_pwd.empty()) line("a=ice-pwd:", m.ice_pwd);
    if (!m.fingerprint.empty()) line("a=fingerprint:sha-256 ", m.fingerprint);
    if (!m.setup.empty()) line("a=setup:", m.setup);
    if (!m.mid.empty()) line("a=mid:", m.mid);
    for (auto& e : m.extmaps) line("a=extmap:" + std::to_string(e.id) + " ", e.uri);
    line("a=", direction_name(m.direction));
    if (!m.msid_stream.empty()) line("a=msid:" + m.msid_stream + " ", m.msid_track);
    if (m.rtcp_mux) line("a=rtcp-mux");
    for (auto& c : m.codecs) {
      std::string rm = "a=rtpmap:" + std::to_string(c.pt) + " " + c.name + "/" + std::to_string(c.clock);
      // Zero means the channel count was not given, so the suffix is left out and reads back as
      // zero.
      if (c.channels) rm += "/" + std::to_string(c.channels);
      line(rm);
      for (auto& fb : c.feedback)
        line("a=rtcp-fb:" + std::to_string(c.pt) + " " + fb.type, fb.param.empty() ? "" : " " + fb.param);
      if (!c.fmtp.empty()) line("a=fmtp:" + std::to_string(c.pt) + " ", c.fmtp);
    }
    for (auto ssrc : m.ssrcs) {
      if (!m.cname.empty()) line("a=ssrc:" + std::to_string(ssrc) + " cname:", m.cname);
      if (!m.msid_stream.empty()) line("a=ssrc:" + std::to_string(ssrc) + " msid:" + m.msid_stream + " ", m.msid_track);
    }
    for (auto& c : m.candidates) line("a=", c);
    if (m.end_of_candidates) line("a=end-of-candidates");
  }
  return s;
}

}  // namespace rtc::sdp
