#pragma once
// One outbound HTTPS exchange: https only (plain http only where a caller asks for it
// together with the address guard), certificate and host checks always on, TLS 1.2 at
// least, no redirect followed by the library. A caller that follows
// redirects does so through `redirect_check`, which sees every Location first.
//
// The test allowance QIRO_TEST_LOOPBACK_CA_FILE adds one PEM file of trusted roots,
// beside the system roots, for connections to 127.0.0.1 only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "outbound/dial_guard.h"

namespace qirova::outbound {

// What the body sink is told once the head of a final (non-redirect) answer is in.
struct Head {
  int status = 0;
  int64_t content_length = -1;  // -1: none declared
  std::string content_type;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is when set
  // Whole exchange, redirects included; zero: none.
  std::chrono::milliseconds timeout{0};
  // Until the head of an answer arrives; zero: none.
  std::chrono::milliseconds header_timeout{0};
  // Once body bytes have started, the longest pause between them; zero: none.
  std::chrono::milliseconds idle_timeout{0};
  // Body bytes kept in Response::body; beyond them reading stops and `truncated` tells.
  size_t max_body = 64 * 1024;
  // When set, 3xx answers with a Location are followed through it: it gets the
  // absolute target and the count of requests made so far, and refuses with an error.
  std::function<Status(const std::string& target, int requests_so_far)> redirect_check;
  // Streaming: the head (false aborts, error code "aborted") and every body chunk
  // (false aborts). Without them the body goes to Response::body.
  std::function<bool(const Head&)> on_head;
  std::function<bool(const char*, size_t)> on_data;
  const std::atomic<bool>* cancel = nullptr;  // set to abort from another thread
  std::chrono::milliseconds connect_timeout{30000};
  // Every connection (each resolved address, each redirect hop) passes this check right
  // before its socket opens; no proxy is used then, whatever the environment says, and
  // no connection is reused. Null: no check.
  const DialPolicy* dial_policy = nullptr;
  // "http" as well as "https" (only together with dial_policy).
  bool allow_http = false;
  // Offer gzip and decode it; max_body then counts decoded bytes.
  bool accept_gzip = false;
  // Largest header block of one answer; beyond it the error "header_too_large". Zero: no cap.
  size_t max_header_bytes = 0;
  // Headers of the final answer to keep in Response::headers (lower-case names).
  std::vector<std::string> keep_headers;
  // PEM roots trusted beside the system's for this request (any host).
  std::string extra_roots_pem;
};

struct Response {
  int status = 0;
  int64_t content_length = -1;
  std::string body;
  bool truncated = false;  // more than max_body bytes came
  std::string final_url;
  std::string content_type;
  // The kept headers (Request::keep_headers), lower-case names, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Error codes: "timeout" (whole exchange), "header_timeout", "idle_timeout",
// "aborted" (a sink or `cancel` stopped it), "redirect" (refused by the check; the
// message is the check's), "request" (bad URL or options), "header_too_large",
// "network" (the rest, a refused dial among them).
Result<Response> perform(const Request& req);

// Reads QIRO_TEST_LOOPBACK_CA_FILE; unset: nothing. An unreadable or certificate-less
// file is an error naming the variable. Set once at start-up; apply=false only checks it
// (nothing set, nothing logged).
Status configure_loopback_ca_from_env(bool apply = true);
// Tests and start-up: PEM text of the extra loopback roots ("" removes them).
Status set_loopback_ca(std::string pem);

}  // namespace qirova::outbound
