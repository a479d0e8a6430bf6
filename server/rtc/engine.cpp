/*
 * Keeps the table of codecs this server can negotiate and compares it with what a peer describes
 * in SDP. same_codec is the shared test of identity, and match uses it to pair a remote codec with
 * a registered one under the remote's payload type. Lookups walk the table in registration order,
 * so that order is also the order of preference in their results. The last two functions build the
 * ICE server list, from arguments or from the environment.
 */
#include "rtc/engine.h"

#include <cctype>
#include <cstdlib>

namespace rtc {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

CodecParams make(const char* mime, uint32_t clock, uint16_t ch, const char* fmtp, uint8_t pt, bool video) {
  CodecParams c{mime, clock, ch, fmtp, {}, pt};
  // Video gets bitrate, keyframe and loss feedback on top of the transport-cc entry that audio has
  // too.
  if (video) c.feedback = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  c.feedback.push_back({"transport-cc", ""});
  return c;
}

}  // namespace

const char* kind_name(MediaKind k) { return k == MediaKind::Video ? "video" : "audio"; }

MediaKind CodecParams::kind() const {
  // The prefix test is case-sensitive, and whatever does not start with "video/" counts as audio.
  return mime.size() >= 6 && mime.compare(0, 6, "video/") == 0 ? MediaKind::Video : MediaKind::Audio;
}

std::string CodecParams::name() const {
  auto p = mime.find('/');
  return p == std::string::npos ? mime : mime.substr(p + 1);
}

bool same_codec(const CodecParams& a, const CodecParams& b) {
  if (lower(a.mime) != lower(b.mime) || a.clock != b.clock) return false;
  std::string m = lower(a.mime);
  // Opus returns before the channel count is compared, so a description that leaves the count out
  // still matches.
  if (m == "audio/opus") return true;
  if (m == "video/h264") {
    auto pm = [](const std::string& f) {
      auto v = sdp::fmtp_value(f, "packetization-mode");
      // An absent packetization-mode counts as 0, so an H264 entry without it does not match the
      // registered ones, which all use 1.
      return v.empty() ? std::string("0") : v;
    };
    return lower(sdp::fmtp_value(a.fmtp, "profile-level-id")) == lower(sdp::fmtp_value(b.fmtp, "profile-level-id")) &&
           pm(a.fmtp) == pm(b.fmtp);
  }
  if (m == "video/vp9") {
    auto pid = [](const std::string& f) {
      auto v = sdp::fmtp_value(f, "profile-id");
      // VP9 without a profile-id is taken as profile 0 and so pairs with the first registered VP9
      // entry.
      return v.empty() ? std::string("0") : v;
    };
    return pid(a.fmtp) == pid(b.fmtp);
  }
  // The channel count separates audio codecs only; for video it is ignored.
  return a.channels == b.channels || a.kind() == MediaKind::Video;
}

const Engine& Engine::standard() {
  // Built once on first use, then shared read-only by reference.
  static const Engine e = [] {
    Engine x;
    x.codecs_ = {
        make("audio/opus", 48000, 2, "minptime=10;useinbandfec=1;maxaveragebitrate=128000", 111, false),
        make("video/VP9", 90000, 0, "profile-id=0", 98, true),
        make("video/VP9", 90000, 0, "profile-id=2", 100, true),
        make("video/VP8", 90000, 0, "", 96, true),
        make("video/AV1", 90000, 0, "", 45, true),
        make("video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 108, true),
        make("video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 102, true),
        make("video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f", 127, true),
    };
    return x;
  }();
  return e;
}

std::vector<CodecParams> Engine::of_kind(MediaKind k) const {
  std::vector<CodecParams> out;
  for (auto& c : codecs_)
    if (c.kind() == k) out.push_back(c);
  return out;
}

std::optional<CodecParams> Engine::match(MediaKind k, const sdp::Codec& remote) const {
  std::string prefix = k == MediaKind::Video ? "video/" : "audio/";
  // The remote entry is put into our own form, with the MIME prefix taken from the m-line's kind,
  // so that same_codec can compare like with like.
  CodecParams r{prefix + remote.name, remote.clock, remote.channels, remote.fmtp, {}, remote.pt};
  for (auto& c : codecs_) {
    if (c.kind() != k || !same_codec(c, r)) continue;
    CodecParams out = c;
    // Format line and feedback stay ours; only the number follows the peer. H264 with profile
    // 42e01f offered as 125 returns our entry, registered as 108, with pt 125.
    out.pt = remote.pt;
    return out;
  }
  return std::nullopt;
}

std::vector<CodecParams> Engine::find_matching(std::string_view mime, std::string_view fmtp) const {
  std::vector<CodecParams> out;
  for (auto& c : of_kind(MediaKind::Video))
    if (lower(c.mime) == lower(mime) && (fmtp.empty() || lower(c.fmtp) == lower(fmtp))) out.push_back(c);
  return out;
}

std::vector<CodecParams> Engine::ordered_video_preferring(std::string_view mime) const {
  auto out = find_matching(mime);
  if (out.empty()) return of_kind(MediaKind::Video);
  for (auto& c : of_kind(MediaKind::Video))
    if (lower(c.mime) != lower(mime)) out.push_back(c);
  return out;
}

std::vector<IceServer> ice_servers_from(std::string_view stun_server, std::string_view turn_url,
                                        std::string_view turn_user, std::string_view turn_credential) {
  std::vector<IceServer> out;
  if (!stun_server.empty()) {
    std::string host(stun_server);
    // Without brackets a colon means a port is present; with brackets only "]:" does. So "host"
    // and "[v6]" get :19302 appended, while "host:3478" and "[v6]:3478" stay as they are.
    bool has_port = host.find(':') != std::string::npos && host.find(']') == std::string::npos;
    if (host.starts_with("[") && host.find("]:") != std::string::npos) has_port = true;
    out.push_back({{"stun:" + host + (has_port ? "" : ":19302")}, "", ""});
  }
  if (!turn_url.empty()) {
    IceServer t{{std::string(turn_url)}, "", ""};
    // A credential given without a user name is left out.
    if (!turn_user.empty()) {
      t.username = std::string(turn_user);
      t.credential = std::string(turn_credential);
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<IceServer> ice_servers_from_env() {
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    // An unset variable becomes an empty view, which ice_servers_from treats as not configured.
    return std::string_view(v ? v : "");
  };
  return ice_servers_from(env("STUN_SERVER"), env("TURN_URL"), env("TURN_USERNAME"), env("TURN_CREDENTIAL"));
}

}  // namespace rtc
