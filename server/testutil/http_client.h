#pragma once
// A small blocking HTTP client for tests (libcurl underneath): one request per call,
// no redirects followed, no proxy, loopback time-outs.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qirova::testutil {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  // First value of a header (case-insensitive), nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_all(std::string_view name) const;
  long http_version = 0;  // CURL_HTTP_VERSION_* of the answer (2: HTTP/1.1)
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // "http://127.0.0.1:port/path?query"
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};
  std::chrono::milliseconds timeout{60000};  // only catches a hang: a busy machine is slow
  // HTTPS: the only roots trusted (PEM file); "host:port:127.0.0.1" entries make a
  // name reach loopback, so the certificate is checked against that name.
  std::string ca_file{};
  std::vector<std::string> resolve{};
};

Result<HttpResponse> http_do(const HttpRequest& req);
Result<HttpResponse> http_get(const std::string& url,
                              std::vector<std::pair<std::string, std::string>> headers = {});
Result<HttpResponse> http_post(const std::string& url, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace qirova::testutil
