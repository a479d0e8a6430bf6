/*
 * Runs one blocking libcurl transfer per call. http_get and http_post fill an HttpRequest and pass
 * it to http_do, which uses a fresh easy handle, so no connection or cookie carries over to the
 * next call. During the transfer the callbacks write body and headers straight into the response;
 * status and HTTP version are read afterwards. A failed transfer gives an error, while an HTTP
 * status such as 404 is a normal result.
 */
#include "testutil/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "common/encoding.h"

namespace qirova::testutil {
namespace {

void global_init() {
  static std::once_flag once;
  // Tests may send from several threads; call_once makes the others wait until the first has
  // finished the setup.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_body(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  // libcurl treats a count other than the one it passed in as a write error and aborts the
  // transfer.
  return size * n;
}

size_t on_header(char* p, size_t size, size_t n, void* ud) {
  auto* res = static_cast<HttpResponse*>(ud);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    res->headers.clear();  // a new status line (after "100 Continue")
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is dropped. Splitting at the first colon
  // keeps later ones, as in "Host: a:80".
  if (colon != std::string_view::npos)
    res->headers.emplace_back(std::string(str::trim(line.substr(0, colon))), std::string(str::trim(line.substr(colon + 1))));
  return size * n;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (str::iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> HttpResponse::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (str::iequals(k, name)) out.push_back(v);
  return out;
}

Result<HttpResponse> http_do(const HttpRequest& req) {
  global_init();
  CURL* c = curl_easy_init();
  if (!c) return fail("curl_easy_init failed");
  HttpResponse res;
  curl_slist* hdrs = nullptr;
  // curl_slist_append copies the text, so the temporary string may go away at once.
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its time-outs, which would be unsuitable in a process
  // with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  if (!req.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
  curl_slist* resolve = nullptr;
  for (const auto& r : req.resolve) resolve = curl_slist_append(resolve, r.c_str());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res);
  if (req.method == "HEAD") {
    // Tells libcurl not to wait for a body, which an answer to HEAD never has.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || req.body) {
    // This replaces only the method word. A GET with a body needs it too, because setting
    // POSTFIELDS would otherwise turn the request into a POST.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // libcurl keeps this pointer without copying, so the body must stay unchanged until the
    // transfer ends. The explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &res.http_version);
  // The handle refers to both lists during the transfer, so they are freed only after it, on
  // success and failure alike.
  curl_slist_free_all(hdrs);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return fail(std::string("http ") + req.method + " " + req.url + ": " + curl_easy_strerror(rc));
  res.status = static_cast<int>(status);
  return res;
}

Result<HttpResponse> http_get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  return http_do(r);
}

Result<HttpResponse> http_post(const std::string& url, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return http_do(r);
}

}  // namespace qirova::testutil
