#pragma once
// The directory probe protocol, version 1: the probe's seven headers, the request
// and response MACs, the answer bodies and the card description rule. Pure functions;
// the constants are shared with the directory (and the test peer).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/result.h"
#include "http/context.h"

namespace qirova::hub {

inline constexpr std::string_view kRequestLabel = "qirohub-req-v1";      // 14 bytes
inline constexpr std::string_view kResponseLabel = "qirohub-resp-v1";    // 15 bytes
inline constexpr std::string_view kChecksumLabel = "qirohub-cksum-v1";   // 16 bytes
inline constexpr std::string_view kProbeLabel = "qirohub-probe-v1";      // 16 bytes
inline constexpr std::string_view kKeyIDLabel = "qirohub-keyid-v1";      // 16 bytes
inline constexpr std::string_view kKeyPrefix = "qhubk1_";                // 7 characters

inline constexpr std::string_view kBodyDisabled = R"({"qirohub":1,"state":"disabled"})";
inline constexpr std::string_view kBodyAuthRequired = R"({"qirohub":1,"state":"auth_required"})";
inline constexpr std::string_view kBodyRateLimited = R"({"qirohub":1,"state":"rate_limited"})";
inline constexpr std::string_view kBodyError = R"({"qirohub":1,"state":"error"})";

// One parsed probe.
struct Request {
  std::string key_id;  // 16 lower-case hex
  int64_t ts = 0;
  std::string ts_raw;  // the header as received (MAC input)
  std::string nonce;   // 32 lower-case hex
  std::string origin;
  std::string state;
  std::string mac;  // 43 characters, unpadded base64url
};

// The server card (members in wire order).
struct Server {
  std::string name;
  std::string description{};
  std::optional<std::string> icon_path{};
  std::string registration_mode{};
  std::optional<std::string> members{};
  std::optional<std::string> online{};
  std::string app_version{};
  std::string protocol{};
};

// The only value of a header, or nothing when it is absent or repeated.
std::optional<std::string_view> single(const http::Headers& h, std::string_view name);
std::optional<Request> ParseRequest(const http::Headers& h);
bool validOrigin(std::string_view s);

std::string mac(std::string_view key, std::string_view text);
std::string ReqMACInput(const Request& r);
bool VerifyReqMAC(std::string_view probe_key, const Request& r);
bool VerifyReqMAC(const crypto::HmacSha256Key& probe_key, const Request& r);
std::string RespMACInput(const Request& r, std::string_view body);
std::string RespMAC(std::string_view probe_key, const Request& r, std::string_view body);
std::string RespMAC(const crypto::HmacSha256Key& probe_key, const Request& r, std::string_view body);

// Compact JSON with <, > and & escaped, no trailing newline.
Result<std::string> MarshalOK(std::string_view key_id, int64_t server_time, std::string_view seen_host,
                              const Server& server);
std::string MarshalClockSkew(std::string_view key_id, int64_t server_time);
std::string MarshalKeyMismatch(std::string_view key_id);

bool ValidDescription(std::string_view s);

}  // namespace qirova::hub
