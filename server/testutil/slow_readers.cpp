#include "testutil/slow_readers.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>

#include "testutil/h2_client.h"
#include "testutil/h2_wire.h"

namespace qirova::testutil {

namespace {

constexpr size_t kStatusLine = 12;  // "HTTP/1.1 200"

std::string first_request(const SlowReaderOptions& o) {
  if (!o.h2) return "GET " + o.path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::string settings;
  settings += char(0);
  settings += char(4);  // SETTINGS_INITIAL_WINDOW_SIZE
  for (int shift = 24; shift >= 0; shift -= 8) settings += char(o.h2_window >> shift);
  return kH2Preface + h2_frame(4, 0, 0, settings) + h2_frame(1, 0x5, 1, h2_request_block("GET", o.path));
}

}  // namespace

long fetch_tls(const std::string& url, bool h2) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return status;
}

struct SlowReaders::Conn {
  TlsSocket tls;
  bool closed = false;
  std::string head;  // the answer's first bytes, up to its status code
};


SlowReaders::SlowReaders() = default;

SlowReaders::~SlowReaders() { close_all(); }

Status SlowReaders::open(const SlowReaderOptions& o, size_t n, std::chrono::steady_clock::time_point deadline) {
  const std::string request = first_request(o);
  for (size_t i = 0; i < n; ++i) {
    if (std::chrono::steady_clock::now() >= deadline) return fail("slow readers: deadline passed while connecting");
    auto c = std::make_unique<Conn>();
    if (auto opened = c->tls.open(o.port, o.h2 ? "h2" : "http/1.1", o.rcvbuf, o.from); !opened)
      return fail("slow readers: " + opened.error().message);
    auto* ssl = static_cast<SSL*>(c->tls.ssl());
    if (SSL_write(ssl, request.data(), int(request.size())) != int(request.size()))
      return fail("slow readers: request not sent");
    c->tls.set_nonblocking();
    conns_.push_back(std::move(c));
  }
  return {};
}

void SlowReaders::nibble(size_t bytes) {
  std::vector<char> buf(bytes ? bytes : 1);
  for (auto& c : conns_) {
    if (c->closed) continue;
    auto* ssl = static_cast<SSL*>(c->tls.ssl());
    int n = SSL_read(ssl, buf.data(), int(buf.size()));
    if (n > 0) {
      received_ += uint64_t(n);
      if (c->head.size() < kStatusLine) c->head.append(buf.data(), std::min(size_t(n), kStatusLine - c->head.size()));
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) c->closed = true;
  }
}

size_t SlowReaders::closed_by_server() const {
  size_t n = 0;
  for (const auto& c : conns_) n += c->closed ? 1 : 0;
  return n;
}

std::map<int, size_t> SlowReaders::statuses() const {
  std::map<int, size_t> by;
  for (const auto& c : conns_) {
    int status = 0;
    if (c->head.size() == kStatusLine && c->head.starts_with("HTTP/1.1 ")) status = std::atoi(c->head.c_str() + 9);
    ++by[status];
  }
  return by;
}

void SlowReaders::close_all() { conns_.clear(); }

}  // namespace qirova::testutil
