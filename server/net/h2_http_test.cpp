// HTTP/2 from outside: the real binary with its self-signed certificate, reached by libcurl
// (HTTP/2 over TLS, HTTP/1.1, prior knowledge on the plain port) and by a raw HTTP/2 client
// that misbehaves on purpose (rapid reset, CONTINUATION flood).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "auth/jwt.h"
#include "common/timeutil.h"
#include "db/sqlite.h"
#include "testutil/h2_wire.h"
#include "testutil/process.h"
#include "testutil/wait.h"
#include "testutil/raw_socket.h"
#include "testutil/sanitizer.h"

using namespace qirova;
using namespace qirova::testutil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One server process, started once for the suite, is driven over loopback by two kinds of client.
// Client wraps a libcurl handle and turns each request into an Answer, while RawTls carries bytes
// and frames built by hand and goaway_code reads the server's verdict out of the reply. The server
// is given this secret as JWT_SECRET, and the tests sign tokens with it for user u1, whom
// SetUpTestSuite writes straight into the database, so no login is needed. Because the tests share
// the process, the memory checks compare its RSS before and after an attack, not an absolute
// figure.
const std::string kSecret = "http2-test-secret-2f0c9a7e51b34d68";


// What one transfer left behind. `error` stays empty when curl succeeded, and `status` is 0 when
// no response arrived, so a failed transfer cannot pass for an answer.
struct Answer {
  long status = 0;
  long version = 0;  // CURL_HTTP_VERSION_*
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  // Connections curl had to open for this transfer: 0 means that it reused one already open.
  long new_connections = 0;
  std::string error;
};

// Must return the full byte count: curl takes any other number as a write error and aborts the
// transfer.
size_t collect(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}
size_t collect_header(char* p, size_t s, size_t n, void* u) {
  std::string line(p, s * n);
  // curl hands over one line per call, including the status line and the blank line that ends the
  // headers; having no colon, they are skipped. Splitting at the first colon keeps later ones in
  // the value, and a repeated name keeps its last value.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon), v = line.substr(colon + 1);
    // The cast matters because std::tolower is undefined for negative char values.
    for (auto& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(u))[k] = v;
  }
  return s * n;
}

// One client whose handle keeps its connection between requests.
class Client {
 public:
  explicit Client(long version) : h_(curl_easy_init()), version_(version) {}
  ~Client() { curl_easy_cleanup(h_); }
  Answer get(const std::string& url, std::vector<std::string> headers = {}, const std::string* post = nullptr,
             bool head = false) {
    Answer a;
    // Clears the options of the previous request but keeps the handle's open connections, which is
    // what lets a second get() run on the same connection.
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, version_);
    // The server's certificate is self-signed, so verification would fail every request.
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &a.headers);
    if (head) curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
    if (post) {
      // curl keeps only the pointer, so the caller's string must live until the transfer is over.
      // The explicit size below stops curl from measuring the body with strlen.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, post->data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post->size()));
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    CURLcode rc = curl_easy_perform(h_);
    // curl does not copy the list either, so it is freed only after the transfer; the next get()
    // resets the handle before using it again.
    curl_slist_free_all(list);
    if (rc != CURLE_OK) a.error = curl_easy_strerror(rc);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_getinfo(h_, CURLINFO_HTTP_VERSION, &a.version);
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &a.new_connections);
    return a;
  }

 private:
  CURL* h_;
  long version_;
};

// A TLS connection made by hand (ALPN of our choosing), for clients that must misbehave.
class RawTls {
 public:
  // A failed connect or handshake leaves ok_ false, and a failed connect also leaves ssl_ null, so
  // callers check ok() before anything else.
  RawTls(int port, const char* alpn) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx_);
    // ALPN names go on the wire with a length byte in front: "h2" becomes the three bytes 02 68
    // 32.
    std::string wire(1, char(std::strlen(alpn)));
    wire += alpn;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), unsigned(wire.size()));
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~RawTls() {
    // SSL_set_fd does not pass ownership of the socket to the SSL object, so it is closed
    // separately.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }
  bool write(const std::string& b) {
    size_t off = 0;
    // False means the connection is gone, which the attacking tests take as the signal to stop
    // sending.
    while (off < b.size()) {
      int n = SSL_write(ssl_, b.data() + off, int(b.size() - off));
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // What arrives within `wait`; stops at end of stream (eof set).
  std::string read(std::chrono::milliseconds wait, bool& eof) {
    std::string out;
    eof = false;
    auto until = std::chrono::steady_clock::now() + wait;
    char buf[16384];
    while (std::chrono::steady_clock::now() < until) {
      // Bytes already decrypted inside the SSL object are invisible to poll, which could otherwise
      // wait while data is ready.
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        // The deadline can pass between the loop's check and this call; a negative timeout would
        // make poll wait without limit, so it is at least 1 ms.
        if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
      }
      int n = SSL_read(ssl_, buf, sizeof buf);
      // Errors such as a connection reset count as the end of the stream too, not just an orderly
      // close.
      if (n <= 0) {
        eof = true;
        break;
      }
      out.append(buf, size_t(n));
    }
    return out;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};


std::string request_block(const std::string& path) { return h2_request_block("GET", path); }

const std::string& kPreface = kH2Preface;
auto* const frame = &h2_frame;

// The first GOAWAY frame's error code in `bytes` (-1: none).
int goaway_code(const std::string& b) {
  size_t off = 0;
  // Each frame is a 9-byte header (24-bit length, type, flags, 4-byte stream id) and its payload.
  // Length bytes 00 00 08 give 8, so the next frame starts 17 bytes on. A frame cut short ends the
  // walk.
  while (off + 9 <= b.size()) {
    size_t len = (uint8_t(b[off]) << 16) | (uint8_t(b[off + 1]) << 8) | uint8_t(b[off + 2]);
    if (off + 9 + len > b.size()) break;
    // Type 7 is GOAWAY. Its payload starts with the 4-byte last stream id, so the error code sits
    // 13 bytes into the frame; 00 00 00 0b reads as 11, ENHANCE_YOUR_CALM.
    if (uint8_t(b[off + 3]) == 7 && len >= 8) {
      const auto* p = reinterpret_cast<const uint8_t*>(b.data() + off + 9 + 4);
      return int(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
    }
    off += 9 + len;
  }
  return -1;
}


class Http2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ::signal(SIGPIPE, SIG_IGN);  // the misbehaving clients write into connections the server closed
    dir_ = new TempDir();
    port_ = free_port();
    tls_port_ = free_port();
    Env e = base_env();
    e.erase("TLS_AUTO");  // self-signed
    e["PORT"] = std::to_string(port_);
    e["TLS_PORT"] = std::to_string(tls_port_);
    e["JWT_SECRET"] = kSecret;
    e["EMAIL_ENABLED"] = "false";
    auto p = Process::start({.args = {}, .cwd = dir_->path(), .env = e});
    ASSERT_TRUE(p);
    proc_ = p->release();
    // The insert below needs the users table, which the server creates in this fresh directory, so
    // the database is opened only after the server reports that it listens.
    ASSERT_TRUE(proc_->wait_for("\"msg\":\"server listening\"", testutil::kPatience)) << proc_->out() << proc_->err();
    auto db = db::Db::open((dir_->path() / "data" / "qiro.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec(
        "INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
        "signed_privacy_version, created_at) VALUES ('u1', 'alice', 'x', 'Alice', 'member', 'offline', '2026-10-16', "
        "'2026-10-16', ?)",
        time::format_rfc3339(time::now())));
  }
  static void TearDownTestSuite() {
    // The process is stopped and waited for before its working directory is deleted.
    proc_->signal(SIGTERM);
    proc_->wait_exit(15s);
    delete proc_;
    delete dir_;
  }
  static std::string https(const std::string& path) { return "https://127.0.0.1:" + std::to_string(tls_port_) + path; }

  static inline TempDir* dir_ = nullptr;
  static inline Process* proc_ = nullptr;
  static inline int port_ = 0, tls_port_ = 0;
};

TEST_F(Http2, SameAnswersAsHttp1) {
  Client h2(CURL_HTTP_VERSION_2TLS), h1(CURL_HTTP_VERSION_1_1);
  for (const char* path : {"/api/ping", "/api/version", "/"}) {
    SCOPED_TRACE(path);
    auto a = h2.get(https(path));
    auto b = h1.get(https(path));
    EXPECT_EQ(a.error, "");
    // With this setting curl falls back to HTTP/1.1 when ALPN does not choose h2, so only the
    // reported version proves that HTTP/2 was used.
    EXPECT_EQ(a.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(b.version, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(a.headers["content-type"], b.headers["content-type"]);
  }
  auto health = h2.get(https("/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.version, CURL_HTTP_VERSION_2_0);
  // Signed in with a bearer token.
  auto me = h2.get(https("/api/me"), {"Authorization: Bearer " + *auth::GenerateAccessToken("u1", kSecret, 600)});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("alice"), std::string::npos);
  // The trailing-slash redirect keeps its Location.
  auto slash = h2.get(https("/api/ping/"));
  // The redirect itself is seen because curl does not follow it unless told to.
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.headers["location"], "/api/ping");
  // HEAD: the length of the body that GET would send, no body.
  auto head = h2.get(https("/"), {}, nullptr, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-length"], std::to_string(h1.get(https("/")).body.size()));
}

TEST_F(Http2, RangesAndOversizedBodies) {
  Client h2(CURL_HTTP_VERSION_2TLS);
  auto whole = h2.get(https("/"));
  auto part = h2.get(https("/"), {"Range: bytes=0-9"});
  EXPECT_EQ(part.status, 206);
  // Range ends are inclusive: 0-9 is ten bytes.
  EXPECT_EQ(part.body, whole.body.substr(0, 10));
  Client h1(CURL_HTTP_VERSION_1_1);
  auto multi = h2.get(https("/"), {"Range: bytes=0-1,4-5"});
  auto multi1 = h1.get(https("/"), {"Range: bytes=0-1,4-5"});
  EXPECT_EQ(multi.status, multi1.status);
  // The first 20 characters are exactly "multipart/byteranges"; the boundary after them may differ
  // between two answers.
  EXPECT_EQ(multi.headers["content-type"].substr(0, 20), multi1.headers["content-type"].substr(0, 20));
  EXPECT_EQ(multi.body.size(), multi1.body.size());
  // Past the route's limit (1 MiB by default): the JSON 413, and the connection serves on.
  std::string big(2 << 20, 'x');
  auto too_big = h2.get(https("/api/auth/login"), {"Content-Type: application/json"}, &big);
  EXPECT_EQ(too_big.status, 413) << too_big.error;
  EXPECT_NE(too_big.body.find("PAYLOAD_TOO_LARGE"), std::string::npos) << too_big.body;
  auto next = h2.get(https("/api/ping"));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.new_connections, 0) << "the connection was not kept";
}

TEST_F(Http2, WebSocketStaysOnHttp1AndPlainPortRefusesH2) {
  RawTls h1(tls_port_, "http/1.1");
  ASSERT_TRUE(h1.ok());
  EXPECT_EQ(h1.alpn(), "http/1.1");
  std::string token = *auth::GenerateAccessToken("u1", kSecret, 600);
  ASSERT_TRUE(h1.write("GET /ws?token=" + token + "&p=B3 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n"));
  bool eof = false;
  std::string got;
  // A 101 leaves the connection open, so waiting for its end would use up the whole patience;
  // short reads stop at the blank line after the headers.
  for (auto end = std::chrono::steady_clock::now() + testutil::kPatience;
       !eof && got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end;)
    got += h1.read(100ms, eof);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got.substr(0, 200);
  RawTls both(tls_port_, "h2");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both.alpn(), "h2");

  Client prior(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  auto a = prior.get("http://127.0.0.1:" + std::to_string(port_) + "/api/ping");
  // Either a refusal in HTTP/1.1 or a failed transfer passes, as long as it is neither HTTP/2 nor
  // a 200.
  EXPECT_NE(a.version, CURL_HTTP_VERSION_2_0);
  EXPECT_NE(a.status, 200);
}

TEST_F(Http2, RapidResetIsCutOffWhileOthersAreServed) {
  const long before = rss_kib(proc_->pid());
  std::atomic<bool> done{false};
  std::atomic<int> pings{0}, failures{0};
  std::thread other([&] {
    Client c(CURL_HTTP_VERSION_2TLS);
    // At least 20 answers, and on until the attack is over (bounded).
    for (int i = 0; i < 200 && (i < 20 || !done); ++i) {
      auto a = c.get(https("/api/ping"));
      (a.status == 200 ? pings : failures)++;
    }
  });
  RawTls attacker(tls_port_, "h2");
  ASSERT_TRUE(attacker.ok());
  std::string block = request_block("/api/ping");
  // A SETTINGS frame, here empty, has to follow the client preface before other frames.
  std::string burst = kPreface + frame(4, 0, 0, "");
  bool eof = false;
  std::string seen;
  // The explicit length keeps the leading zero bytes, at which a plain literal would end.
  const std::string rst = std::string("\0\0\0\x08", 4);  // CANCEL
  for (uint32_t i = 0; i < 10000 && !eof; ++i) {
    // Client streams use odd, rising ids: 1, 3, 5, up to 19999 for the last round.
    uint32_t id = 1 + 2 * i;
    burst += frame(1, 0x4, id, block) + frame(3, 0, id, rst);  // HEADERS (END_HEADERS), RST_STREAM
    // Frames go out in batches of just over 32 KiB, and the last round flushes what remains. The
    // short read after each batch collects a GOAWAY and notices the close early.
    if (burst.size() > 32768 || i == 9999) {
      if (!attacker.write(burst)) break;
      burst.clear();
      seen += attacker.read(1ms, eof);
    }
  }
  seen += attacker.read(testutil::kPatience, eof);  // returns at the close
  EXPECT_EQ(goaway_code(seen), NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_TRUE(eof) << "the attacker stays connected";
  // Set only after the attacker has been cut off, so the other client's pings span the attack
  // unless it reaches its 200 requests first.
  done = true;
  other.join();
  EXPECT_GT(pings.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  const long after = rss_kib(proc_->pid());
  EXPECT_LT(after - before, testutil::memory_bound_kib(32 * 1024)) << "RSS grew from " << before << " to " << after << " KiB";
}

TEST_F(Http2, ContinuationFloodClosesTheConnection) {
  const long before = rss_kib(proc_->pid());
  RawTls attacker(tls_port_, "h2");
  ASSERT_TRUE(attacker.ok());
  std::string block = request_block("/api/ping");
  // One header field with a 1 MiB value, never ending, spread over CONTINUATION frames.
  std::string junk(16384, 'a');
  // The HEADERS frame has no flags, so without END_HEADERS its block stays open and only
  // CONTINUATION frames on stream 1 may follow.
  ASSERT_TRUE(attacker.write(kPreface + frame(4, 0, 0, "") + frame(1, 0, 1, block)));
  bool eof = false;
  std::string seen;
  // 64 frames of 16,384 bytes make 1 MiB. None sets END_HEADERS, so the server has to give up on
  // the block before it is complete.
  for (int i = 0; i < 64 && !eof; ++i) {
    if (!attacker.write(frame(9, 0, 1, junk))) break;
    seen += attacker.read(1ms, eof);
  }
  seen += attacker.read(testutil::kPatience, eof);  // returns at the close
  EXPECT_TRUE(eof);
  EXPECT_EQ(goaway_code(seen), NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_LT(rss_kib(proc_->pid()) - before, testutil::memory_bound_kib(16 * 1024));
}

}  // namespace
