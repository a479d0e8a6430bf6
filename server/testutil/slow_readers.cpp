#include "testutil/slow_readers.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "testutil/h2_wire.h"

namespace qirova::testutil {

namespace {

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
  int fd = -1;
  SSL* ssl = nullptr;
  bool closed = false;
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

SlowReaders::SlowReaders() : ctx_(SSL_CTX_new(TLS_client_method())) {}

SlowReaders::~SlowReaders() {
  close_all();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

Status SlowReaders::open(const SlowReaderOptions& o, size_t n, std::chrono::steady_clock::time_point deadline) {
  const std::string request = first_request(o);
  const std::string alpn = o.h2 ? std::string("\x02h2", 3) : std::string("\x08http/1.1", 9);
  for (size_t i = 0; i < n; ++i) {
    if (std::chrono::steady_clock::now() >= deadline) return fail("slow readers: deadline passed while connecting");
    auto c = std::make_unique<Conn>();
    c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0) return fail(std::string("slow readers: socket: ") + std::strerror(errno));
    if (o.rcvbuf > 0) ::setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);
    timeval tv{10, 0};  // a handshake that hangs fails instead
    ::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(o.port));
    if (::connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return fail(std::string("slow readers: connect: ") + std::strerror(errno));
    c->ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_alpn_protos(c->ssl, reinterpret_cast<const unsigned char*>(alpn.data()), unsigned(alpn.size()));
    SSL_set_tlsext_host_name(c->ssl, "localhost");
    SSL_set_fd(c->ssl, c->fd);
    if (SSL_connect(c->ssl) != 1) return fail("slow readers: TLS handshake failed");
    if (SSL_write(c->ssl, request.data(), int(request.size())) != int(request.size()))
      return fail("slow readers: request not sent");
    ::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL) | O_NONBLOCK);
    conns_.push_back(std::move(c));
  }
  return {};
}

void SlowReaders::nibble(size_t bytes) {
  std::vector<char> buf(bytes ? bytes : 1);
  for (auto& c : conns_) {
    if (c->closed) continue;
    int n = SSL_read(c->ssl, buf.data(), int(buf.size()));
    if (n > 0) {
      received_ += uint64_t(n);
      continue;
    }
    int err = SSL_get_error(c->ssl, n);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) c->closed = true;
  }
}

size_t SlowReaders::closed_by_server() const {
  size_t n = 0;
  for (const auto& c : conns_) n += c->closed ? 1 : 0;
  return n;
}

void SlowReaders::close_all() { conns_.clear(); }

}  // namespace qirova::testutil
