// Pipelined multipart uploads over TLS whose encrypted bytes reach the server cut where a
// table says: inside a record's header, inside its body, a record's tail in one write with
// the next request's first record, pauses between pieces (reads that find nothing), a body's
// last bytes in the record of the next request's head, a record one byte per write. Every
// upload is answered 2xx with what it sent, and the request behind it on the same
// connection: over HTTP/1.1 with the body streamed to the handler or buffered first, and
// over HTTP/2 the same. A TLS error another connection leaves on the I/O thread is not
// taken for the body's own.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/json/parse.hpp>
#include <signal.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "http/multipart.h"
#include "net/loopback_test.h"
#include "net/server.h"
#include "testutil/accounts.h"
#include "testutil/fake_https.h"
#include "testutil/h2_client.h"
#include "testutil/test_server.h"

using namespace qirova;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBoundary = "----cut-table-7Qx2";
constexpr size_t kFirstFile = 300000, kSecondFile = 250000;

char byte_at(uint64_t i) { return char(i * 131 + i / 977 + 7); }

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = byte_at(i);
  return s;
}

// A form with one file part of n pattern bytes.
std::string form(size_t n) {
  return "--" + std::string(kBoundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         pattern(n) + "\r\n--" + std::string(kBoundary) + "--\r\n";
}

// The server under test: "/upload" hands its body to the handler as it comes, "/upload-buffered"
// reads it whole first; both answer what the form's file part held. "/after" answers at once.
struct Running {
  std::mutex mu;
  std::vector<std::string> failures;  // what the handler's form reads reported
  std::unique_ptr<net::loopback::Running> server;
  int port = 0;

  explicit Running(size_t io_threads = 0) {
    static testutil::SelfSignedCert cert;
    net::ServerOptions o;
    o.io_threads = io_threads;
    net::TlsOptions to;
    to.alpn = {"h2", "http/1.1"};
    o.tls = *net::TlsContext::create(cert.chain, cert.key, to);
    o.body_spec_for = [](std::string_view, std::string_view path) {
      if (path == "/upload") return http::BodySpec{.limit = 0, .mode = http::BodySpec::Mode::Streamed};
      return http::BodySpec{.limit = 4 << 20};
    };
    server = std::make_unique<net::loopback::Running>([this](http::Ctx& c) { handle(c); }, o);
    port = server->port;
  }
  ~Running() { server.reset(); }  // before the failures its handlers write

  // Reads the form (streamed or buffered) in reads of alternating sizes and answers how many
  // bytes its file part had and whether each was the pattern's.
  void handle(http::Ctx& c) {
    if (c.req.path == "/after") return c.text(200, "text/plain", "after");
    auto refuse = [&](std::string why) {
      {
        std::lock_guard lk(mu);
        failures.push_back(c.req.path + ": " + why);
      }
      c.text(400, "text/plain", why);
    };
    auto boundary = http::multipart_boundary(c.req.headers.get_or("Content-Type"));
    if (!boundary) return refuse("not a form");
    std::string_view rest = c.req.body;
    http::ReadFn src = [&](char* buf, size_t n) -> Result<size_t> {
      if (c.req.body_stream) return c.req.body_stream->read(buf, n);
      size_t k = std::min(n, rest.size());
      std::memcpy(buf, rest.data(), k);
      rest.remove_prefix(k);
      return k;
    };
    http::MultipartReader form(src, *boundary);
    std::vector<char> buf(70000);
    uint64_t size = 0;
    bool seen = false, same = true;
    for (;;) {
      auto part = form.next_part();
      if (!part) return refuse(part.error().message);
      if (!*part) break;
      if ((*part)->name != "file") continue;
      seen = true;
      for (size_t k = 0;; ++k) {
        auto n = form.read(buf.data(), k % 2 ? buf.size() : 7);
        if (!n) return refuse(n.error().message);
        if (*n == 0) break;
        for (size_t i = 0; i < *n; ++i) same = same && buf[i] == byte_at(size + i);
        size += *n;
      }
    }
    if (!seen) return refuse("no file part");
    c.text(200, "text/plain", "file " + std::to_string(size) + (same ? " intact" : " damaged"));
  }
};

// The client's TLS records of a run of pipelined requests, made aside: the ciphertext, where
// each record starts, and for every request after the first the record its first byte is in.
struct Wire {
  std::string raw;
  std::vector<size_t> records;  // start offsets in raw
  std::vector<size_t> firsts;   // record index of each later request's first byte
  size_t record_end(size_t r) const { return r + 1 < records.size() ? records[r + 1] : raw.size(); }
};

// Plaintext record sizes, cycled between forced cuts: full ones and odd ones.
constexpr size_t kRecordSizes[] = {16384, 3000, 16384, 777, 16384, 16384, 9000};

// Encrypts the requests with s into records, written aside through a memory BIO. `heads[i]`
// is the length of request i's head. With `span`, one record holds each request's last 200
// bytes and the next request's head; otherwise no record crosses from one request to the next.
Wire encrypt(SSL* s, const std::vector<std::string>& requests, const std::vector<size_t>& heads, bool span) {
  std::string plain;
  std::vector<size_t> starts;
  for (const auto& r : requests) {
    starts.push_back(plain.size());
    plain += r;
  }
  std::set<size_t> forced{0, plain.size()};
  for (size_t i = 1; i < starts.size(); ++i) {
    if (span) {
      forced.insert(starts[i] - 200);
      forced.insert(starts[i] + heads[i]);
    } else {
      forced.insert(starts[i]);
    }
  }
  std::vector<size_t> cuts;  // plaintext record starts
  size_t k = 0;
  for (auto it = forced.begin(); std::next(it) != forced.end(); ++it)
    for (size_t at = *it, end = *std::next(it); at < end;) {
      cuts.push_back(at);
      at += std::min(kRecordSizes[k++ % std::size(kRecordSizes)], end - at);
    }
  BIO* mem = BIO_new(BIO_s_mem());
  BIO* sock = SSL_get_wbio(s);
  BIO_up_ref(sock);
  SSL_set0_wbio(s, mem);
  Wire w;
  for (size_t i = 0; i < cuts.size(); ++i) {
    size_t end = i + 1 < cuts.size() ? cuts[i + 1] : plain.size();
    w.records.push_back(size_t(BIO_ctrl_pending(mem)));
    EXPECT_EQ(SSL_write(s, plain.data() + cuts[i], int(end - cuts[i])), int(end - cuts[i]));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  w.raw.assign(data, size_t(n));
  SSL_set0_wbio(s, sock);  // frees the memory BIO
  for (size_t i = 1; i < starts.size(); ++i)
    w.firsts.push_back(size_t(std::upper_bound(cuts.begin(), cuts.end(), starts[i]) - cuts.begin()) - 1);
  // One write, one record: each starts with an application-data header.
  for (size_t r : w.records) EXPECT_EQ(uint8_t(w.raw[r]), 23);
  return w;
}

// Where the ciphertext is cut into writes, and whether the client pauses before the next one.
struct Cut {
  size_t at;
  bool pause;
};

// Long enough for the server to have read what came and found nothing more (it only makes
// that likely; nothing depends on it).
constexpr auto kPause = 40ms;

// False when the server closed the connection before the last byte (or took none for 30 s).
// The socket may be non-blocking: a full send buffer is waited out.
bool send_cut(int fd, std::string_view raw, std::vector<Cut> cuts) {
  for (auto& c : cuts) c.at = std::min(c.at, raw.size());  // a cut past the end: at the end
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.at < b.at; });
  cuts.push_back({raw.size(), false});
  size_t at = 0;
  for (const auto& c : cuts) {
    while (at < c.at) {
      ssize_t n = ::send(fd, raw.data() + at, c.at - at, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 30000) <= 0) return false;
        continue;
      }
      if (n <= 0) return false;
      at += size_t(n);
    }
    if (c.pause) std::this_thread::sleep_for(kPause);
  }
  return true;
}

struct CutCase {
  const char* name;
  bool span;  // records as encrypt() makes them with `span`
  std::function<std::vector<Cut>(const Wire&)> cuts;
};

// Records next to a request's start (and every sixth) get pauses; the others go at once, so
// a case stays short.
bool near_start(const Wire& w, size_t r) {
  if (r < 3 || r % 6 == 0) return true;
  return std::any_of(w.firsts.begin(), w.firsts.end(), [&](size_t f) { return r + 2 >= f && r <= f + 2; });
}

const std::vector<CutCase>& cut_cases() {
  static const std::vector<CutCase> cases = {
      {"inside every record's header (1 to 4 bytes of it)", false,
       [](const Wire& w) {
         std::vector<Cut> out;
         for (size_t r = 0; r < w.records.size(); ++r) out.push_back({w.records[r] + 1 + r % 4, near_start(w, r)});
         return out;
       }},
      {"inside every record's body", false,
       [](const Wire& w) {
         std::vector<Cut> out;
         for (size_t r = 0; r < w.records.size(); ++r)
           out.push_back({w.records[r] + 5 + (w.record_end(r) - w.records[r] - 5) / 2, near_start(w, r)});
         return out;
       }},
      {"a record's tail with the next request's first record", false,
       [](const Wire& w) {
         std::vector<Cut> out;
         for (size_t f : w.firsts) {
           out.push_back({(w.records[f - 1] + w.records[f]) / 2, true});
           out.push_back({w.record_end(f) + 3, true});  // and 3 bytes of the record after it
         }
         return out;
       }},
      {"pauses around every request's head", false,
       [](const Wire& w) {
         std::vector<size_t> heads{0};
         heads.insert(heads.end(), w.firsts.begin(), w.firsts.end());
         std::vector<Cut> out;
         for (size_t f : heads)
           for (size_t r = f; r < std::min(f + 3, w.records.size()); ++r) {
             out.push_back({w.records[r], true});
             out.push_back({w.records[r] + 5, true});
             out.push_back({(w.records[r] + w.record_end(r)) / 2, true});
           }
         return out;
       }},
      {"a body's last bytes in the record of the next request's head", true,
       [](const Wire& w) {
         std::vector<Cut> out;
         for (size_t f : w.firsts) {
           out.push_back({w.records[f], true});
           out.push_back({w.record_end(f), true});
         }
         return out;
       }},
      {"a record one byte per write", false,
       [](const Wire& w) {
         // Each later request's first record, and a short record inside the first body.
         std::vector<size_t> picked(w.firsts.begin(), w.firsts.end());
         for (size_t r = 1; r < w.firsts.front(); ++r)
           if (w.record_end(r) - w.records[r] < 4000) {
             picked.push_back(r);
             break;
           }
         std::vector<Cut> out;
         for (size_t r : picked)
           for (size_t at = w.records[r]; at <= w.record_end(r); ++at) out.push_back({at, at == w.records[r]});
         return out;
       }},
  };
  return cases;
}

// The second upload's chunk sizes, cycled.
const std::vector<size_t> kChunks = {5000, 70000, 1, 3, 16384};

std::string expected_answer(size_t file) { return "file " + std::to_string(file) + " intact"; }

// The final answers in a run of HTTP/1.1 answers (interim ones skipped), up to the first one
// cut short.
struct Answer {
  int status = 0;
  std::string body;
};
std::vector<Answer> final_answers(std::string_view wire) {
  std::vector<Answer> out;
  for (;;) {
    size_t end = wire.find("\r\n\r\n");
    if (end == std::string_view::npos || !wire.starts_with("HTTP/1.1 ")) return out;
    std::string head = str::lower(wire.substr(0, end + 2));
    int status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    if (size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) length = std::stoul(head.substr(cl + 17));
    if (wire.size() < end + 4 + length) return out;
    if (status >= 200) out.push_back({status, std::string(wire.substr(end + 4, length))});
    wire.remove_prefix(end + 4 + length);
  }
}

void expect_no_failures(Running& r) {
  std::lock_guard lk(r.mu);
  for (const auto& f : r.failures) ADD_FAILURE() << "a form read failed: " << f;
}

class TlsUploadCuts : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  std::string path() const { return GetParam(); }
};

// Two uploads (Content-Length with 100-continue, then chunked) and a GET, pipelined.
TEST_P(TlsUploadCuts, Http1) {
  Running r;
  const std::string first = form(kFirstFile), second = form(kSecondFile);
  ASSERT_EQ(first.find("\r\n--" + std::string(kBoundary)), first.size() - kBoundary.size() - 8);
  const std::string type = "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n";
  std::vector<std::string> heads = {
      "POST " + path() + " HTTP/1.1\r\nHost: x\r\n" + type + "Expect: 100-continue\r\nContent-Length: " +
          std::to_string(first.size()) + "\r\n\r\n",
      "POST " + path() + " HTTP/1.1\r\nHost: x\r\n" + type + "Transfer-Encoding: chunked\r\n\r\n",
      "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"};
  const std::vector<std::string> requests = {heads[0] + first, heads[1] + net::loopback::chunked(second, kChunks),
                                             heads[2]};
  for (const auto& c : cut_cases()) {
    SCOPED_TRACE(c.name);
    testutil::TlsSocket t;
    ASSERT_TRUE(t.open(r.port, "http/1.1"));
    auto* s = static_cast<SSL*>(t.ssl());
    int one = 1;
    ::setsockopt(t.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Wire w = encrypt(s, requests, {heads[0].size(), heads[1].size(), heads[2].size()}, c.span);
    EXPECT_TRUE(send_cut(t.fd(), w.raw, c.cuts(w))) << "closed before the last request was sent";
    auto got = final_answers(net::loopback::tls_read_to_end(s));
    std::vector<std::pair<int, std::string>> want = {
        {200, expected_answer(kFirstFile)}, {200, expected_answer(kSecondFile)}, {200, "after"}};
    EXPECT_EQ(got.size(), want.size()) << "answers before the connection closed";
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
      EXPECT_EQ(got[i].status, want[i].first) << "request " << i + 1 << ": " << got[i].body;
      EXPECT_EQ(got[i].body, want[i].second) << "request " << i + 1;
    }
  }
  expect_no_failures(r);
}

// Two uploads (with and without content-length) and a GET on one HTTP/2 connection.
TEST_P(TlsUploadCuts, Http2) {
  Running r;
  const std::string first = form(kFirstFile), second = form(kSecondFile);
  const std::string type = "multipart/form-data; boundary=" + std::string(kBoundary);
  auto post = [&](const std::string& body, bool length) {
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", "POST"}, {":scheme", "https"}, {":authority", "x"}, {":path", path()}, {"content-type", type}};
    if (length) h.emplace_back("content-length", std::to_string(body.size()));
    return h;
  };
  for (const auto& c : cut_cases()) {
    SCOPED_TRACE(c.name);
    testutil::H2Connection h;
    ASSERT_TRUE(h.open(r.port));
    // The server's windows first, so every body goes out at once.
    ASSERT_TRUE(testutil::pump_until({&h}, [&] { return h.send_room() >= int32_t(1 << 20) && !h.wants_write(); },
                                     std::chrono::steady_clock::now() + 30s));
    int one = 1;
    ::setsockopt(h.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::string> requests;
    std::vector<size_t> heads;
    h.submit(post(first, true), first, first.size());
    requests.push_back(h.take_frames());
    h.submit(post(second, false), second, second.size());
    requests.push_back(h.take_frames());
    h.submit({{":method", "GET"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/after"}}, "", 0);
    requests.push_back(h.take_frames());
    for (const auto& q : requests) {  // each starts with its HEADERS frame
      ASSERT_GE(q.size(), 9u);
      ASSERT_EQ(q[3], 1);
      heads.push_back(9 + (size_t(uint8_t(q[0])) << 16 | size_t(uint8_t(q[1])) << 8 | size_t(uint8_t(q[2]))));
    }
    Wire w = encrypt(static_cast<SSL*>(h.ssl()), requests, heads, c.span);
    EXPECT_TRUE(send_cut(h.fd(), w.raw, c.cuts(w))) << "closed before the last request was sent";
    EXPECT_TRUE(testutil::pump_until({&h}, [&] { return h.all_done(); }, std::chrono::steady_clock::now() + 60s))
        << "streams never answered";
    const auto& st = h.streams();
    std::vector<std::pair<int, std::string>> want = {
        {200, expected_answer(kFirstFile)}, {200, expected_answer(kSecondFile)}, {200, "after"}};
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(st[i].status, want[i].first) << "stream " << i + 1 << ": " << st[i].answer;
      EXPECT_EQ(st[i].answer, want[i].second) << "stream " << i + 1;
    }
  }
  expect_no_failures(r);
}

// The TLS library keeps its errors per thread: an HTTP/2 connection that ends without the
// close alert leaves one on its I/O thread. An upload whose body is read on the same thread
// right after is not failed by it (one I/O thread; the upload waits halfway while the other
// connection ends).
TEST(TlsUploadErrors, AnotherConnectionsErrorOnTheSameThread) {
  ::signal(SIGPIPE, SIG_IGN);
  Running r(1);
  const std::string file = form(kFirstFile);
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                           std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(file.size()) + "\r\n\r\n";
  const std::string after = "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testutil::TlsSocket t;
    ASSERT_TRUE(t.open(r.port, "http/1.1"));
    auto* s = static_cast<SSL*>(t.ssl());
    int one = 1;
    ::setsockopt(t.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Wire w = encrypt(s, {head + file, after}, {head.size(), after.size()}, false);
    const size_t half = w.records[w.records.size() / 2] + 100;
    ASSERT_TRUE(send_cut(t.fd(), std::string_view(w.raw).substr(0, half), {}));
    std::this_thread::sleep_for(kPause);
    {
      testutil::H2Connection h;
      ASSERT_TRUE(h.open(r.port));
      ASSERT_TRUE(testutil::pump_until({&h}, [&] { return h.send_room() >= int32_t(1 << 20) && !h.wants_write(); },
                                       std::chrono::steady_clock::now() + 30s));
      ::shutdown(h.fd(), SHUT_WR);  // the end of its stream without the alert (a FIN, not a reset)
      std::this_thread::sleep_for(kPause);
    }
    std::this_thread::sleep_for(kPause);
    EXPECT_TRUE(send_cut(t.fd(), std::string_view(w.raw).substr(half), {{0, false}}));
    auto got = final_answers(net::loopback::tls_read_to_end(s));
    EXPECT_EQ(got.size(), 2u) << "answers before the connection closed";
    if (got.size() != 2) continue;
    EXPECT_EQ(got[0].status, 200) << got[0].body;
    EXPECT_EQ(got[0].body, expected_answer(kFirstFile));
    EXPECT_EQ(got[1].body, "after");
  }
  expect_no_failures(r);
}

// The upload route of the real binary over TLS (its self-signed mode), each upload pipelined
// and cut as the table says: answered 200 and stored byte for byte.
TEST(TlsUploadBinary, UploadRouteOverEveryCut) {
  ::signal(SIGPIPE, SIG_IGN);
  auto started = testutil::TestServer::start({.tls = true});
  ASSERT_TRUE(started) << started.error().message;
  auto& srv = **started;
  const std::string first = form(kFirstFile), second = form(kSecondFile);
  int n = 0;
  for (const auto& c : cut_cases()) {
    SCOPED_TRACE(c.name);
    ++n;  // an account and address per case: no upload limit of one carries into the next
    auto who = testutil::sign_up(srv, "cutter" + std::to_string(n), "10.7.0." + std::to_string(n));
    ASSERT_FALSE(who.token.empty());
    const std::string post = "POST /api/upload?context=dm HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + who.ip +
                             "\r\nAuthorization: Bearer " + who.token +
                             "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n";
    std::vector<std::string> heads = {
        post + "Expect: 100-continue\r\nContent-Length: " + std::to_string(first.size()) + "\r\n\r\n",
        post + "Transfer-Encoding: chunked\r\n\r\n", "GET /api/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"};
    testutil::TlsSocket t;
    ASSERT_TRUE(t.open(srv.port(), "http/1.1"));
    auto* s = static_cast<SSL*>(t.ssl());
    int one = 1;
    ::setsockopt(t.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Wire w = encrypt(s, {heads[0] + first, heads[1] + net::loopback::chunked(second, kChunks), heads[2]},
                     {heads[0].size(), heads[1].size(), heads[2].size()}, c.span);
    EXPECT_TRUE(send_cut(t.fd(), w.raw, c.cuts(w))) << "closed before the last request was sent";
    auto got = final_answers(net::loopback::tls_read_to_end(s));
    EXPECT_EQ(got.size(), 3u) << "answers before the connection closed";
    const size_t sizes[] = {kFirstFile, kSecondFile};
    for (size_t i = 0; i < std::min<size_t>(got.size(), 2); ++i) {
      EXPECT_EQ(got[i].status, 200) << "upload " << i + 1 << ": " << got[i].body;
      boost::system::error_code ec;
      auto v = boost::json::parse(got[i].body, ec);
      const auto* url = ec || !v.is_object() ? nullptr : v.as_object().if_contains("url");
      if (got[i].status != 200 || !url || !url->is_string() || !url->as_string().starts_with("/uploads/")) {
        ADD_FAILURE() << "upload " << i + 1 << " answered " << got[i].body;
        continue;
      }
      const auto stored = srv.data_dir() / "uploads" / std::string(url->as_string()).substr(9);
      EXPECT_TRUE(testutil::read_file(stored.string()) == pattern(sizes[i]))
          << "upload " << i + 1 << " stored other bytes";
    }
    if (got.size() == 3) {
      EXPECT_EQ(got[2].status, 200) << got[2].body;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BodyModes, TlsUploadCuts, ::testing::Values("/upload", "/upload-buffered"),
                         [](const auto& info) { return std::string(info.param) == "/upload" ? "Streamed" : "Buffered"; });

}  // namespace
