// Answers whose body is made while it is sent (http::BodySource), over HTTP/1.1 (plain and
// TLS) and HTTP/2: a large body arrives whole, the producer waits for a client that does
// not read, a client that leaves ends the producer, and a failing producer ends the answer.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "common/pool.h"
#include "net/server.h"
#include "testutil/fake_https.h"
#include "testutil/process.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace std::chrono_literals;

namespace {

using Cert = testutil::SelfSignedCert;

enum class Proto { Http1, Http1Tls, Http2 };

std::string name(Proto p) { return p == Proto::Http1 ? "HTTP/1.1" : p == Proto::Http1Tls ? "HTTP/1.1 TLS" : "HTTP/2"; }

struct Running {
  WorkerPool pool{4, 64};
  std::unique_ptr<net::HttpServer> server;
  std::string base;
  Running(Proto p, net::Handler h) {
    net::ServerOptions o;
    o.address = "127.0.0.1:0";
    if (p != Proto::Http1) {
      static Cert cert;
      net::TlsOptions to;
      to.alpn = {"h2", "http/1.1"};
      o.tls = *net::TlsContext::create(cert.chain, cert.key, to);
    }
    server = std::make_unique<net::HttpServer>(o, std::move(h), pool);
    EXPECT_TRUE(server->listen());
    server->start();
    base = (p == Proto::Http1 ? "http://" : "https://") + server->bound_address();
  }
  ~Running() { (void)server->shutdown(std::chrono::steady_clock::now() + 5s); }
};

uint8_t byte_at(uint64_t i) { return uint8_t(i * 7 + i / 251); }

// What the test sees of a source from outside.
struct Probe {
  std::atomic<int> pulls{0};
  std::atomic<bool> ended{false};  // destroyed
  void reset() {
    pulls = 0;
    ended = false;
  }
};

// `total` bytes (0: endless) in pieces of `piece`; fails on pull number `fail_at` (0-based).
class Source : public http::BodySource {
 public:
  Source(std::shared_ptr<Probe> p, uint64_t total, size_t piece, int fail_at = -1)
      : p_(std::move(p)), total_(total), piece_(piece), fail_at_(fail_at) {}
  ~Source() override { p_->ended = true; }
  Result<bool> next(std::string& out) override {
    int n = p_->pulls++;
    if (n == fail_at_) return fail("source broke");
    size_t len = total_ ? size_t(std::min<uint64_t>(piece_, total_ - pos_)) : piece_;
    out.resize(len);
    for (size_t i = 0; i < len; ++i) out[i] = char(byte_at(pos_ + i));
    pos_ += len;
    return total_ == 0 || pos_ < total_;
  }

 private:
  std::shared_ptr<Probe> p_;
  uint64_t total_, pos_ = 0;
  size_t piece_;
  int fail_at_;
};

struct Got {
  CURLcode rc = CURLE_OK;
  long status = 0, version = 0;
  uint64_t bytes = 0;
  bool pattern_ok = true;
  std::string headers;
};

// One GET through libcurl; `on_data` may return false to hang up.
Got fetch(Proto p, const std::string& url, std::function<bool(uint64_t seen)> on_data = {}, bool head = false) {
  struct State {
    Got g;
    std::function<bool(uint64_t)> on_data;
  } st;
  st.on_data = std::move(on_data);
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, p == Proto::Http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  if (head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st.g.headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) -> size_t {
    auto& st = *static_cast<State*>(u);
    for (size_t i = 0; i < s * n; ++i)
      if (uint8_t(d[i]) != byte_at(st.g.bytes + i)) st.g.pattern_ok = false;
    st.g.bytes += s * n;
    if (st.on_data && !st.on_data(st.g.bytes)) return 0;
    return s * n;
  });
  st.g.rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &st.g.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &st.g.version);
  curl_easy_cleanup(h);
  return st.g;
}

bool has_header(const std::string& headers, std::string_view line) {
  std::string lower;
  for (char c : headers) lower += char(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(line) != std::string::npos;
}

using testutil::eventually;

class StreamBody : public ::testing::TestWithParam<Proto> {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ::signal(SIGPIPE, SIG_IGN);
  }
};

TEST_P(StreamBody, LargeBodyArrivesWholeAndHeadPullsNothing) {
  const Proto p = GetParam();
  constexpr uint64_t kSize = (uint64_t(8) << 20) + 12345;  // several MiB, an odd tail
  auto probe = std::make_shared<Probe>();
  std::atomic<bool> known_length{false};
  Running srv(p, [&](http::Ctx& c) {
    c.stream(200, "application/octet-stream", std::make_shared<Source>(probe, kSize, 60000));
    if (known_length) c.res.source_length = kSize;
  });
  for (bool known : {false, true}) {
    SCOPED_TRACE(name(p) + (known ? " known length" : " chunked"));
    known_length = known;
    probe->reset();
    Got g = fetch(p, srv.base + "/big");
    ASSERT_EQ(g.rc, CURLE_OK) << curl_easy_strerror(g.rc);
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.version, p == Proto::Http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(g.bytes, kSize);
    EXPECT_TRUE(g.pattern_ok);
    if (p != Proto::Http2) {
      EXPECT_EQ(has_header(g.headers, "transfer-encoding: chunked"), !known) << g.headers;
    }
    EXPECT_EQ(has_header(g.headers, "content-length: " + std::to_string(kSize)), known) << g.headers;
    EXPECT_TRUE(eventually([&] { return probe->ended.load(); })) << "the source outlived its answer";
  }
  // HEAD: the header only; the source is dropped unread.
  known_length = false;
  probe->reset();
  Got h = fetch(p, srv.base + "/big", {}, true);
  ASSERT_EQ(h.rc, CURLE_OK) << curl_easy_strerror(h.rc);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.bytes, 0u);
  EXPECT_TRUE(eventually([&] { return probe->ended.load(); }));
  EXPECT_EQ(probe->pulls, 0);
  // The connection serves the next request after a streamed answer.
  Got again = fetch(p, srv.base + "/big");
  EXPECT_EQ(again.bytes, kSize);
}

// An endless body: while the client reads nothing the producer stops (one piece held,
// nothing queued), and once the client hangs up the source is destroyed.
TEST_P(StreamBody, SlowClientHoldsTheProducerAndLeavingEndsIt) {
  const Proto p = GetParam();
  auto probe = std::make_shared<Probe>();
  Running srv(p, [&](http::Ctx& c) { c.stream(200, "application/octet-stream", std::make_shared<Source>(probe, 0, 65536)); });
  bool stood_still = false;
  int later = 0;
  Got g = fetch(p, srv.base + "/endless", [&](uint64_t seen) {
    if (seen < (uint64_t(1) << 20)) return true;
    // Stop reading: the socket buffers and windows fill, then nothing moves. How long they
    // take to fill depends on the machine, so wait until the producer stands still for a
    // second (the deadline stays inside the transfer's own time-out).
    int last = probe->pulls;
    for (auto until = std::chrono::steady_clock::now() + 30s; !stood_still && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1000ms);
      int now = probe->pulls;
      stood_still = now == last;
      last = now;
    }
    later = last;
    return false;  // hang up
  });
  EXPECT_NE(g.rc, CURLE_OK);
  EXPECT_TRUE(stood_still) << "the producer ran ahead of a client that reads nothing";
  // Socket buffers and flow-control windows bound what was produced ahead of the client.
  EXPECT_LT(uint64_t(later) * 65536, g.bytes + (uint64_t(64) << 20));
  EXPECT_TRUE(eventually([&] { return probe->ended.load(); })) << "the source outlived its client";
}

TEST_P(StreamBody, FailingSourceGives500BeforeTheFirstByteAndAbortsAfter) {
  const Proto p = GetParam();
  auto probe = std::make_shared<Probe>();
  std::atomic<int> fail_at{0};
  Running srv(p, [&](http::Ctx& c) { c.stream(200, "text/plain", std::make_shared<Source>(probe, 1 << 20, 1000, fail_at.load())); });
  Got first = fetch(p, srv.base + "/f");
  EXPECT_EQ(first.rc, CURLE_OK) << curl_easy_strerror(first.rc);
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.bytes, 0u);
  fail_at = 3;
  probe->reset();
  Got later = fetch(p, srv.base + "/f");
  EXPECT_EQ(later.status, 200);
  EXPECT_NE(later.rc, CURLE_OK) << "a broken body must not look complete";
  EXPECT_EQ(later.bytes, 3000u);
  EXPECT_TRUE(eventually([&] { return probe->ended.load(); }));
  // The server still answers.
  fail_at = -1;
  EXPECT_EQ(fetch(p, srv.base + "/f").bytes, uint64_t(1) << 20);
}

INSTANTIATE_TEST_SUITE_P(Protocols, StreamBody, ::testing::Values(Proto::Http1, Proto::Http1Tls, Proto::Http2),
                         [](const auto& info) {
                           return info.param == Proto::Http1 ? "Http1" : info.param == Proto::Http1Tls ? "Http1Tls" : "Http2";
                         });

}  // namespace
