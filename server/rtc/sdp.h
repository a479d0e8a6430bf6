#pragma once
// Session descriptions (RFC 8866 with the WebRTC attributes of RFC 8829/8839/8843): a
// bounded parser into the parts this stack uses, and a writer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace rtc::sdp {

using qirova::Result;

constexpr size_t kMaxSize = 64 * 1024;
constexpr size_t kMaxLines = 4096;
constexpr size_t kMaxMedia = 64;

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };
const char* direction_name(Direction d);
Direction reverse(Direction d);

struct Feedback {
  std::string type;
  std::string param;
  bool operator==(const Feedback&) const = default;
};

struct Codec {
  uint8_t pt = 0;
  std::string name;  // "opus", "VP8", "H264", ...
  uint32_t clock = 0;
  uint16_t channels = 0;  // 0 when not given
  std::string fmtp;
  std::vector<Feedback> feedback;
};

struct Extmap {
  int id = 0;
  std::string uri;
};

struct Media {
  std::string kind;  // "audio", "video", "application", ...
  uint16_t port = 9;
  std::string proto;
  std::vector<std::string> fmts;
  std::string mid;
  Direction direction = Direction::SendRecv;
  bool rtcp_mux = false;
  std::vector<Codec> codecs;  // in the order of the m-line
  std::vector<Extmap> extmaps;
  std::string msid_stream, msid_track;
  std::vector<uint32_t> ssrcs;  // first is the media SSRC
  std::string cname;
  std::vector<std::string> candidates;  // "candidate:..." values
  bool end_of_candidates = false;
  // Transport attributes given at media level (they win over the session's).
  std::string ice_ufrag, ice_pwd, fingerprint, setup;
  bool has_simulcast = false;

  const Codec* codec(uint8_t pt) const;
};

struct Description {
  uint64_t session_id = 0;
  uint64_t session_version = 0;
  bool ice_lite = false;
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint;  // sha-256 value only ("AB:CD:...")
  std::string fingerprint_alg;
  std::string setup;
  std::vector<std::string> bundle;
  std::string msid_semantic;
  std::vector<Media> media;

  // The transport attributes of the first media section, falling back to the session's.
  std::string ufrag() const;
  std::string pwd() const;
  std::string fp() const;
  std::string fp_alg() const;
  std::string setup_role() const;
};

Result<Description> parse(std::string_view text);
// The same without the result type (for callers built without std::expected).
bool parse_into(std::string_view text, Description& out, std::string& error);
std::string write(const Description& d);

// "key=value;key=value" lookup in an fmtp line (case-insensitive keys).
std::string fmtp_value(std::string_view fmtp, std::string_view key);

}  // namespace rtc::sdp
