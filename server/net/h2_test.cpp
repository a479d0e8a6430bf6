// HTTP/2 behaviour of the network layer from outside, over real TLS connections with
// short limits: streamed uploads with bounded memory, SETTINGS/PING floods, zero-window
// stalls, and GOAWAY when a connection idles or the server shuts down.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nghttp2/nghttp2.h>
#include <boost/json/parse.hpp>

#include "common/log_capture.h"
#include "common/pool.h"
#include "http/file_serve.h"
#include "net/server.h"
#include "testutil/fake_https.h"
#include "testutil/h2_wire.h"
#include "testutil/process.h"
#include "testutil/wait.h"
#include "testutil/sanitizer.h"

using namespace qirova;
using namespace std::chrono_literals;

namespace {

using Cert = testutil::SelfSignedCert;

struct Running {
  WorkerPool pool{4, 64};
  std::unique_ptr<net::HttpServer> server;
  int port = 0;
  Running(net::Handler h, net::ServerOptions o) {
    static Cert cert;
    net::TlsOptions to;
    to.alpn = {"h2", "http/1.1"};
    o.tls = *net::TlsContext::create(cert.chain, cert.key, to);
    o.address = "127.0.0.1:0";
    server = std::make_unique<net::HttpServer>(o, std::move(h), pool);
    EXPECT_TRUE(server->listen());
    server->start();
    auto a = server->bound_address();
    port = std::stoi(a.substr(a.rfind(':') + 1));
  }
  ~Running() { (void)server->shutdown(std::chrono::steady_clock::now() + 2s); }
};

// A TLS connection with ALPN "h2", for frames written by hand.
class RawH2 {
 public:
  explicit RawH2(int port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~RawH2() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  bool write(const std::string& b) {
    size_t off = 0;
    while (off < b.size()) {
      int n = SSL_write(ssl_, b.data() + off, int(b.size() - off));
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // Appends what arrives until `stop` holds for everything read so far, the peer closes
  // (eof) or the wait ends.
  template <class Stop>
  void read_until(std::string& into, std::chrono::milliseconds wait, Stop stop) {
    auto until = std::chrono::steady_clock::now() + wait;
    char buf[16384];
    while (!eof && !stop(into) && std::chrono::steady_clock::now() < until) {
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      }
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) eof = true;
      else into.append(buf, size_t(n));
    }
  }
  bool eof = false;

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};


struct Frame {
  uint8_t type, flags;
  uint32_t stream;
  std::string payload;
};

std::vector<Frame> frames(const std::string& b) {
  std::vector<Frame> out;
  size_t off = 0;
  while (off + 9 <= b.size()) {
    size_t len = (uint8_t(b[off]) << 16) | (uint8_t(b[off + 1]) << 8) | uint8_t(b[off + 2]);
    if (off + 9 + len > b.size()) break;
    uint32_t id = (uint32_t(uint8_t(b[off + 5]) & 0x7f) << 24) | (uint32_t(uint8_t(b[off + 6])) << 16) |
                  (uint32_t(uint8_t(b[off + 7])) << 8) | uint8_t(b[off + 8]);
    out.push_back({uint8_t(b[off + 3]), uint8_t(b[off + 4]), id, b.substr(off + 9, len)});
    off += 9 + len;
  }
  return out;
}

uint32_t be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}

// The GOAWAY error code among the frames (-1: none).
long goaway(const std::string& b) {
  for (const auto& f : frames(b))
    if (f.type == 7 && f.payload.size() >= 8) return long(be32(f.payload, 4));
  return -1;
}


const std::string& kPreface = testutil::kH2Preface;
auto* const frame = &testutil::h2_frame;
auto* const request_block = &testutil::h2_request_block;

long rss_kib() { return testutil::rss_kib(::getpid()); }

void text(http::Ctx& c, std::string body) { c.text(200, "text/plain", std::move(body)); }

class H2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ::signal(SIGPIPE, SIG_IGN);
  }
};

// A file answer sends the file the handler opened, over HTTP/2 and HTTP/1.1, whole and as one
// or several ranges: here the handler's name leads out of the folder by the time the answer is
// written (a link swapped in), and none of its bytes go out.
TEST_F(H2, FileAnswersSendTheFileTheHandlerOpened) {
  namespace fs = std::filesystem;
  testutil::TempDir dir;
  const std::string inside = "0123456789abcdef", outside(inside.size(), '~');
  std::ofstream(dir / "outside.bin") << outside;
  const fs::path name = dir / "f.bin";
  Running srv(
      [&](http::Ctx& c) {
        std::ofstream(dir / "next.bin") << inside;
        fs::rename(dir / "next.bin", name);
        if (!http::serve_open_file(c, ::open(name.c_str(), O_RDONLY | O_CLOEXEC), name.string()))
          return c.status_only(500);
        fs::create_symlink(dir / "outside.bin", dir / "link.bin");
        fs::rename(dir / "link.bin", name);
      },
      net::ServerOptions{});
  struct Case {
    long version;
    std::string range, body;  // several ranges: one part's bytes, found in the body
    long status;
  };
  const std::vector<Case> cases = {
      {CURL_HTTP_VERSION_2_0, "", inside, 200},
      {CURL_HTTP_VERSION_2_0, "bytes=2-5", "2345", 206},
      {CURL_HTTP_VERSION_2_0, "bytes=0-1,4-5", "\r\n\r\n45\r\n", 206},
      {CURL_HTTP_VERSION_1_1, "", inside, 200},
      {CURL_HTTP_VERSION_1_1, "bytes=2-5", "2345", 206},
      {CURL_HTTP_VERSION_1_1, "bytes=0-1,4-5", "\r\n\r\n45\r\n", 206},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.range);
    CURL* h = curl_easy_init();
    std::string body, url = "https://127.0.0.1:" + std::to_string(srv.port) + "/f";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, c.version == CURL_HTTP_VERSION_2_0 ? long(CURL_HTTP_VERSION_2TLS) : c.version);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    if (!c.range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, c.range.substr(6).c_str());
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    CURLcode rc = curl_easy_perform(h);
    long status = 0, version = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    curl_easy_cleanup(h);
    ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(status, c.status);
    if (c.range.find(',') == std::string::npos) EXPECT_EQ(body, c.body);
    else EXPECT_NE(body.find(c.body), std::string::npos) << body;  // one of the parts
    EXPECT_EQ(body.find('~'), std::string::npos) << body;
  }
}

TEST_F(H2, StreamedUploadKeepsMemoryBounded) {
  net::ServerOptions o;
  o.body_spec_for = [](std::string_view, std::string_view) {
    return http::BodySpec{uint64_t(1) << 40, http::BodySpec::Mode::Streamed};
  };
  Running srv(
      [](http::Ctx& c) {
        uint64_t total = 0, sum = 0;
        std::vector<char> buf(64 * 1024);
        for (;;) {
          auto n = c.req.body_stream->read(buf.data(), buf.size());
          if (!n) return c.text(500, "text/plain", n.error().message);
          if (*n == 0) break;
          for (size_t i = 0; i < *n; ++i) sum += uint8_t(buf[i]);
          total += *n;
        }
        text(c, c.req.proto + " " + std::to_string(total) + " " + std::to_string(sum));
      },
      o);
  constexpr uint64_t kSize = uint64_t(192) << 20;  // far beyond the stream and connection windows
  struct Src {
    uint64_t sent = 0, sum = 0;
  } src;
  CURL* h = curl_easy_init();
  std::string body;
  std::string url = "https://127.0.0.1:" + std::to_string(srv.port) + "/upload";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(kSize));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(h, CURLOPT_READDATA, &src);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
    auto* st = static_cast<Src*>(u);
    size_t want = std::min<uint64_t>(s * n, kSize - st->sent);
    for (size_t i = 0; i < want; ++i) {
      p[i] = char((st->sent + i) * 7);
      st->sum += uint8_t(p[i]);
    }
    st->sent += want;
    return want;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  long peak = 0;
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak, rss_kib());
      std::this_thread::sleep_for(20ms);
    }
  });
  const long before = rss_kib();
  CURLcode rc = curl_easy_perform(h);
  done = true;
  watch.join();
  long status = 0, version = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  curl_easy_cleanup(h);
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(body, "HTTP/2.0 " + std::to_string(kSize) + " " + std::to_string(src.sum));
  // Client and server share this process: both together stay far below the body size.
  EXPECT_LT(peak - before, testutil::memory_bound_kib(48 * 1024)) << "RSS " << before << " -> peak " << peak << " KiB";
}

TEST_F(H2, SettingsAndPingFloodsAreCutOff) {
  Running srv([](http::Ctx& c) { text(c, "ok"); }, {});
  for (uint8_t type : {uint8_t(4), uint8_t(6)}) {  // SETTINGS, PING
    SCOPED_TRACE(int(type));
    RawH2 c(srv.port);
    ASSERT_TRUE(c.ok());
    std::string flood = kPreface + frame(4, 0, 0, "");
    for (int i = 0; i < 300; ++i) flood += type == 4 ? frame(4, 0, 0, "") : frame(6, 0, 0, std::string(8, char(i)));
    c.write(flood);
    std::string seen;
    c.read_until(seen, 60s, [](const std::string&) { return false; });
    EXPECT_EQ(goaway(seen), NGHTTP2_ENHANCE_YOUR_CALM);
    EXPECT_TRUE(c.eof) << "the flooding client stays connected";
  }
  // A well-behaved connection is still served.
  RawH2 ok(srv.port);
  ASSERT_TRUE(ok.ok());
  ok.write(kPreface + frame(4, 0, 0, "") + frame(1, 0x5, 1, request_block("GET", "/")));
  std::string seen;
  ok.read_until(seen, 60s, [](const std::string& b) {
    for (const auto& f : frames(b))
      if (f.type == 0 && f.stream == 1 && (f.flags & 1)) return true;
    return false;
  });
  EXPECT_EQ(goaway(seen), -1);
}

TEST_F(H2, StreamStalledOnAClosedWindowIsReset) {
  net::ServerOptions o;
  o.h2_stall_limit = 1500ms;
  Running srv([](http::Ctx& c) { text(c, std::string(200000, 'z')); }, o);
  RawH2 c(srv.port);
  ASSERT_TRUE(c.ok());
  // SETTINGS_INITIAL_WINDOW_SIZE = 0: the answer's DATA can never be sent.
  std::string zero_window("\x00\x04\x00\x00\x00\x00", 6);
  auto t0 = std::chrono::steady_clock::now();
  c.write(kPreface + frame(4, 0, 0, zero_window) + frame(1, 0x5, 1, request_block("GET", "/big")));
  std::string seen;
  auto reset = [](const std::string& b) {
    for (const auto& f : frames(b))
      if (f.type == 3 && f.stream == 1) return true;
    return false;
  };
  c.read_until(seen, 60s, reset);
  ASSERT_TRUE(reset(seen)) << "no RST_STREAM";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
  for (const auto& f : frames(seen))
    if (f.type == 3 && f.stream == 1) { EXPECT_EQ(be32(f.payload, 0), uint32_t(NGHTTP2_CANCEL)); }
  EXPECT_FALSE(c.eof) << "only the stream is reset, not the connection";
}

// Several streams stalled on one connection: each is reset, and the log has one record for
// them (the server's throttled record of cuts), not one per stream; each is counted, the first
// in that record, the rest in the summary at the end of its interval (10 s).
TEST_F(H2, StalledStreamsLogOncePerConnection) {
  auto logs = log::LogCapture::install();
  net::ServerOptions o;
  o.h2_stall_limit = 1500ms;
  Running srv([](http::Ctx& c) { text(c, std::string(200000, 'z')); }, o);
  RawH2 c(srv.port);
  ASSERT_TRUE(c.ok());
  std::string zero_window("\x00\x04\x00\x00\x00\x00", 6);
  std::string out = kPreface + frame(4, 0, 0, zero_window);
  for (uint32_t id : {1u, 3u, 5u}) out += frame(1, 0x5, id, request_block("GET", "/big"));
  c.write(out);
  std::string seen;
  auto resets = [](const std::string& b) {
    int n = 0;
    for (const auto& f : frames(b)) n += f.type == 3;
    return n;
  };
  c.read_until(seen, 60s, [&](const std::string& b) { return resets(b) == 3; });
  ASSERT_EQ(resets(seen), 3);
  int lines = 0;
  for (const auto& l : logs->lines()) lines += l.find("streams stalled on a closed window") != std::string::npos;
  EXPECT_EQ(lines, 1);
  const std::string kind = "[http2] streams stalled on a closed window, reset";
  auto counted = [&] {
    uint64_t n = 0;
    for (const auto& l : logs->lines()) {
      auto v = boost::json::parse(l).as_object();
      auto what = v.if_contains("what");
      if (what && what->is_object() && what->as_object().contains(kind)) n += what->as_object().at(kind).to_number<uint64_t>();
    }
    return n;
  };
  EXPECT_TRUE(testutil::eventually([&] { return counted() == 3; })) << counted();
  log::set_writer(log::stderr_writer());
}

// A header block that goes on over CONTINUATION frames ends at the header-list cap
// (64 KiB): five 16 KiB frames are answered with GOAWAY ENHANCE_YOUR_CALM, whether the
// fields are ones the library takes or ones it rejects (and so never reports one by one).
TEST_F(H2, HeaderBlockOverContinuationsEndsAtTheCap) {
  Running srv([](http::Ctx& c) { text(c, "ok"); }, {});
  for (const char* name : {"x-pad", "X-PAD"}) {
    std::string block = request_block("GET", "/");
    for (int i = 0; block.size() < 5 * 16384; ++i) {
      // A literal field without indexing, new name: 1,000 bytes of value (7-bit prefix: 127 + 873).
      block += '\0';
      block += char(std::strlen(name));
      block += name;
      block += "\x7f\xe9\x06";
      block += std::string(1000, 'a');
    }
    RawH2 c(srv.port);
    ASSERT_TRUE(c.ok());
    std::string out = kPreface + frame(4, 0, 0, "") + frame(1, 0x1, 1, block.substr(0, 16384));
    for (int i = 1; i < 5; ++i) out += frame(9, 0, 1, block.substr(size_t(i) * 16384, 16384));
    c.write(out);
    std::string seen;
    c.read_until(seen, 60s, [](const std::string& b) { return goaway(b) != -1; });
    EXPECT_EQ(goaway(seen), NGHTTP2_ENHANCE_YOUR_CALM) << name;
  }
}

TEST_F(H2, IdleConnectionGetsGoaway) {
  net::ServerOptions o;
  o.idle_timeout = 1500ms;
  Running srv([](http::Ctx& c) { text(c, "ok"); }, o);
  RawH2 c(srv.port);
  ASSERT_TRUE(c.ok());
  auto t0 = std::chrono::steady_clock::now();
  c.write(kPreface + frame(4, 0, 0, ""));
  std::string seen;
  c.read_until(seen, 60s, [](const std::string& b) { return goaway(b) != -1; });
  EXPECT_EQ(goaway(seen), NGHTTP2_NO_ERROR);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
}

TEST_F(H2, ShutdownSendsGoawayAndLetsOpenStreamsFinish) {
  std::atomic<bool> entered{false}, release{false};
  // The handler is held until the client has the GOAWAY, so the order checked below is
  // the server's, not the scheduler's.
  auto srv = std::make_unique<Running>(
      [&](http::Ctx& c) {
        entered = true;
        (void)testutil::eventually([&] { return release.load(); });
        text(c, "finished");
      },
      net::ServerOptions{});
  RawH2 c(srv->port);
  ASSERT_TRUE(c.ok());
  c.write(kPreface + frame(4, 0, 0, "") + frame(1, 0x5, 1, request_block("GET", "/slow")));
  ASSERT_TRUE(testutil::eventually([&] { return entered.load(); }));
  std::thread stopper([&] { EXPECT_TRUE(srv->server->shutdown(std::chrono::steady_clock::now() + 60s)); });
  std::string seen;
  c.read_until(seen, 60s, [](const std::string& b) { return goaway(b) != -1; });
  release = true;
  c.read_until(seen, 60s, [](const std::string& b) {
    for (const auto& f : frames(b))
      if (f.type == 0 && f.stream == 1 && (f.flags & 1)) return true;
    return false;
  });
  stopper.join();
  EXPECT_EQ(goaway(seen), NGHTTP2_NO_ERROR);
  bool goaway_first = false, finished = false;
  for (const auto& f : frames(seen)) {
    if (f.type == 7 && !finished) goaway_first = true;
    if (f.type == 0 && f.stream == 1 && f.payload.find("finished") != std::string::npos) finished = true;
  }
  EXPECT_TRUE(goaway_first) << "GOAWAY before the stream's answer";
  EXPECT_TRUE(finished) << "the open stream got its whole answer";
}

}  // namespace

namespace {

// The header fields of every HEADERS frame among `b`, per stream, decoded in order with one
// table as the connection's are.
std::map<uint32_t, std::map<std::string, std::string>> answered_fields(const std::string& b) {
  std::map<uint32_t, std::map<std::string, std::string>> out;
  nghttp2_hd_inflater* inf;
  nghttp2_hd_inflate_new(&inf);
  for (const auto& f : frames(b)) {
    if (f.type != 1) continue;
    auto* in = reinterpret_cast<const uint8_t*>(f.payload.data());
    size_t left = f.payload.size();
    for (int guard = 0; guard < 1000; ++guard) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t used = nghttp2_hd_inflate_hd2(inf, &nv, &flags, in, left, 1);
      if (used < 0) break;
      in += used;
      left -= size_t(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        out[f.stream][std::string(reinterpret_cast<char*>(nv.name), nv.namelen)] =
            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inf);
        break;
      }
      if (used == 0 && left == 0) break;
    }
  }
  nghttp2_hd_inflate_del(inf);
  return out;
}

}  // namespace

// Streams whose body is still to come count against their client's address as connections
// reading a body do: the one over the cap is answered 503 with Retry-After before its
// handler runs, the others are read on, and a body that ends gives its place back.
TEST_F(H2, StreamsWithABodyToComeCountAgainstTheAddress) {
  net::ServerOptions o;
  o.max_unfinished_per_client = 3;
  o.body_spec_for = [](std::string_view, std::string_view) {
    return http::BodySpec{.limit = 0, .mode = http::BodySpec::Mode::Streamed};
  };
  std::atomic<int> handlers{0};
  Running srv(
      [&](http::Ctx& c) {
        ++handlers;
        std::string body;
        char buf[256];
        for (;;) {
          auto n = c.req.body_stream->read(buf, sizeof buf);
          if (!n || *n == 0) break;
          body.append(buf, *n);
        }
        text(c, body);
      },
      o);
  RawH2 c(srv.port);
  ASSERT_TRUE(c.ok());
  std::string out = kPreface + frame(4, 0, 0, "");
  for (uint32_t id : {1u, 3u, 5u, 7u}) out += frame(1, 0x4, id, request_block("POST", "/up"));  // END_HEADERS only
  c.write(out);
  std::string seen;
  auto headers_of = [](uint32_t id) {
    return [id](const std::string& b) {
      for (const auto& f : frames(b))
        if (f.type == 1 && f.stream == id) return true;
      return false;
    };
  };
  c.read_until(seen, 60s, headers_of(7));
  auto fields = answered_fields(seen);
  EXPECT_EQ(fields[7][":status"], "503");
  EXPECT_EQ(fields[7]["retry-after"], "5");
  for (uint32_t id : {1u, 3u, 5u}) EXPECT_FALSE(fields.contains(id)) << id;
  EXPECT_TRUE(testutil::eventually([&] { return handlers.load() == 3; })) << "the refused stream ran no handler";
  // Stream 1's body ends: it is answered, and a new stream with a body fits again.
  c.write(frame(0, 0x1, 1, "done") + frame(1, 0x4, 9, request_block("POST", "/up")) + frame(0, 0x1, 9, "nine"));
  c.read_until(seen, 60s, [&](const std::string& b) { return headers_of(1)(b) && headers_of(9)(b); });
  fields = answered_fields(seen);
  EXPECT_EQ(fields[1][":status"], "200");
  EXPECT_EQ(fields[9][":status"], "200");
  EXPECT_FALSE(c.eof);
}
