#pragma once
// The media engine every connection shares: the registered codecs with their RTCP feedback,
// the header extension in use, and the ICE server list from the environment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/sdp.h"

namespace rtc {

constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr uint8_t kTwccExtId = 3;

enum class MediaKind { Audio, Video };
const char* kind_name(MediaKind k);

struct CodecParams {
  std::string mime;  // "audio/opus", "video/H264", ...
  uint32_t clock = 0;
  uint16_t channels = 0;
  std::string fmtp;
  std::vector<sdp::Feedback> feedback;
  uint8_t pt = 0;

  MediaKind kind() const;
  std::string name() const;  // the part after the slash
};

// Same codec: MIME type (ignoring case), clock, channels, and the fmtp keys that tell variants
// apart (H.264 profile-level-id and packetization-mode, VP9 profile-id).
bool same_codec(const CodecParams& a, const CodecParams& b);

class Engine {
 public:
  // The eight registered codecs; transport-cc feedback on every one.
  static const Engine& standard();
  const std::vector<CodecParams>& codecs() const { return codecs_; }
  std::vector<CodecParams> of_kind(MediaKind k) const;
  // Our codec for an offered/answered one, keeping the remote payload type.
  std::optional<CodecParams> match(MediaKind k, const sdp::Codec& remote) const;
  // Video codecs of that MIME type (ignoring case) and, when `fmtp` is not empty, that fmtp
  // line, in registration order.
  std::vector<CodecParams> find_matching(std::string_view mime, std::string_view fmtp = {}) const;
  // The video codecs of `mime` first, then every other video codec; all of them when none match.
  std::vector<CodecParams> ordered_video_preferring(std::string_view mime) const;

 private:
  std::vector<CodecParams> codecs_;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// STUN_SERVER ("host" or "host:port", default port 19302; unset: none), then TURN_URL with
// TURN_USERNAME / TURN_CREDENTIAL (a credential only together with a user name).
std::vector<IceServer> ice_servers_from(std::string_view stun_server, std::string_view turn_url,
                                        std::string_view turn_user, std::string_view turn_credential);
std::vector<IceServer> ice_servers_from_env();

}  // namespace rtc
