// Automatic certificates from outside: the real binary in mode 2 against a small ACME
// authority on 127.0.0.1 (testutil/fake_acme.py), which validates HTTP-01 on the
// server's PORT and TLS-ALPN-01 on its TLS_PORT and issues from its own root.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <fstream>
#include <thread>

#include "testutil/fake_acme.h"
#include "testutil/fake_https.h"
#include "testutil/http_client.h"
#include "testutil/process.h"
#include "testutil/raw_socket.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::testutil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {


int mode_of(const fs::path& p) {
  // The mask drops the file type bits, so a directory whose st_mode is 040700 compares equal to
  // 0700. A missing file gives -1, which matches no real mode and so fails the caller's
  // comparison.
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Polled every 100 ms: each look may start a Python probe.
template <class F>
bool every_100ms_until(F f, std::chrono::milliseconds limit = kPatience) {
  // The clock is read between calls of f and does not cut one short, so a slow probe can run past
  // the limit.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // A last look after the deadline catches a condition that came true during the final sleep, or
  // while a slow f was still running.
  return f();
}

// One TLS handshake from Python: {"ok", "issuer", "serial"} or {"ok": false, "error"}.
// sni "" sends none; ca "" verifies nothing.
json::object probe(int port, const std::string& sni, const std::string& ca, const fs::path& scratch) {
  // The script prints one JSON line whether the handshake works or not, so a refused connection
  // still reaches the caller as data. Without a CA it switches off both the hostname and the chain
  // check; a failure then comes from the connection or the server, not from missing trust.
  static const char* py = R"(
import json, socket, ssl, sys
port, sni, ca = int(sys.argv[1]), sys.argv[2], sys.argv[3]
from cryptography import x509
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
if ca:
    ctx.load_verify_locations(ca)
else:
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2", "http/1.1"])
try:
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        with ctx.wrap_socket(s, server_hostname=sni or None) as t:
            c = x509.load_der_x509_certificate(t.getpeercert(binary_form=True))
            print(json.dumps({"ok": True, "issuer": c.issuer.rfc4514_string(), "serial": format(c.serial_number, "X"),
                              "alpn": t.selected_alpn_protocol()}))
except Exception as e:
    print(json.dumps({"ok": False, "error": str(e)}))
)";
  fs::path script = scratch / "probe.py";
  // Written once per scratch directory and reused by later probes. The temporary stream closes at
  // the end of the statement, so the text is on disk before Python opens it.
  if (!fs::exists(script)) std::ofstream(script) << py;
  auto out = run_program("/usr/bin/python3", {script.string(), std::to_string(port), sni, ca}, 30s);
  // A program that could not be run, output that is not JSON and a failed handshake all end as an
  // object with "ok" false, so callers may read "ok" without checking first. "issuer", "serial"
  // and "alpn" exist only when it is true.
  if (!out) return {{"ok", false}, {"error", out.error().message}};
  boost::system::error_code ec;
  auto v = json::parse(*out, ec);
  return !ec && v.is_object() ? v.as_object() : json::object{{"ok", false}, {"error", *out}};
}

// Gives the serial in the form probe() reports, so the two can be compared as text. openssl prints
// "serial=0A1B"; the part after '=' loses its line end and leading zeros and becomes "A1B", which
// is what Python's format(n, "X") yields for the same number. A lone "0" is kept, and a failed
// openssl run gives an empty string.
std::string serial_on_disk(const fs::path& crt) {
  auto out = run_program("/usr/bin/openssl", {"x509", "-noout", "-serial", "-in", crt.string()});
  if (!out) return {};
  std::string s = *out;
  auto eq = s.find('=');
  s = eq == std::string::npos ? s : s.substr(eq + 1);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  while (s.size() > 1 && s[0] == '0') s.erase(0, 1);
  return s;
}

// The binary in mode 2 in a working directory that outlives restarts.
struct Server {
  fs::path dir;
  FakeAcme* fake = nullptr;
  // Chosen when the object is built, before the process exists, so that a test can tell the fake
  // authority which ports to validate on ahead of start().
  int port = free_port(), tls_port = free_port();
  bool repick = true;  // false where a test takes a port on purpose
  Env extra{};
  std::unique_ptr<Process> proc{};

  Env env() const {
    Env e = base_env();
    e.erase("TLS_AUTO");
    e["PORT"] = std::to_string(port);
    e["TLS_PORT"] = std::to_string(tls_port);
    e["ACME_DOMAIN"] = "acme.test";
    e["ACME_DIRECTORY_URL"] = fake->directory_url();
    e["ACME_CA_FILE"] = fake->ca_file().string();
    // Applied last, so a test can replace an entry set above, as the unreachable authority test
    // does with ACME_DIRECTORY_URL.
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  bool start() {
    // The environment goes in as a callable and not as a finished map: it is rebuilt from the
    // current port members when called, so ports picked by the second callback reach the next
    // attempt.
    return start_listening(proc, dir, [&] { return env(); }, [&] {
      if (!repick) return false;
      port = free_port();
      tls_port = free_port();
      return true;
    });
  }
  // Does nothing before the first start. The Process object is kept after the exit, so out() can
  // still read its output and start() can be called again on the same directory.
  void stop() {
    if (!proc) return;
    proc->signal(SIGTERM);
    proc->wait_exit(testutil::kPatience);
  }
  // Standard output comes first and standard error after it, not interleaved. Tests can look for a
  // line here but cannot conclude anything about the order of lines from different streams.
  std::string out() const { return proc ? proc->out() + proc->err() : ""; }
  fs::path certs() const { return dir / "data" / "certs"; }
  // A verified handshake for acme.test that trusts only the issuing root.
  json::object verified() const { return probe(tls_port, "acme.test", fake->issuer_root().string(), dir); }
  bool serves_certificate(std::chrono::milliseconds limit = testutil::kPatience) const {
    return every_100ms_until([&] { return verified().at("ok").as_bool(); }, limit);
  }
  std::string plain(std::string request) const {
    // The header goes right behind the request line: "GET /x HTTP/1.1\r\nHost: ..." becomes "GET
    // /x HTTP/1.1\r\nConnection: close\r\nHost: ...". The request must therefore contain at least
    // one "\r\n".
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    return testutil::exchange(port, request);
  }
  Result<HttpResponse> https(const std::string& path) const {
    HttpRequest r;
    r.url = "https://acme.test:" + std::to_string(tls_port) + path;
    r.ca_file = fake->issuer_root().string();
    // Points the name at the loopback address while the URL keeps acme.test, the name the
    // certificate has to match.
    r.resolve = {"acme.test:" + std::to_string(tls_port) + ":127.0.0.1"};
    return http_do(r);
  }
};

std::unique_ptr<FakeAcme> start_fake() {
  auto f = FakeAcme::start();
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. The null pointer returned on failure is what the caller's ASSERT_TRUE(fake) stops on.
  EXPECT_TRUE(f) << (f ? "" : f.error().message);
  return f ? std::move(*f) : nullptr;
}

}  // namespace

TEST(Acme, ObtainsServesRedirectsAndRestartsFromTheCache) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  TempDir dir;
  Server s{dir.path(), fake.get()};
  s.extra["TLS_CERT"] = (dir.path() / "missing.crt").string();  // mode 2 wins: never opened
  s.extra["TLS_KEY"] = (dir.path() / "missing.key").string();
  // Must come before start(): the order begins on the manager's thread soon after the listeners
  // open, and the authority has to know by then where to validate.
  fake->control({{"http_port", s.port}, {"tls_port", s.tls_port}});
  ASSERT_TRUE(s.start()) << s.out();
  ASSERT_TRUE(s.serves_certificate()) << s.out() << json::serialize(s.verified());
  // Kept as the reference for the rest of the test: its serial must match the file in the cache
  // now and the certificate served after the restart.
  auto seen = s.verified();
  EXPECT_EQ(seen.at("issuer").as_string(), "CN=Fake ACME Intermediate");
  EXPECT_EQ(seen.at("alpn").as_string(), "h2");
  std::string out = s.out();
  for (const char* line : {"TLS: Let's Encrypt enabled for acme.test", "TLS: cert cache in data/certs/",
                           "HTTP challenge server listening", "starting HTTPS server (Let's Encrypt)",
                           "TLS: certificate obtained for acme.test (expires "})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // Ports other than 80 and 443 are warned about: a public authority validates on those.
  const std::string ports = "\"level\":\"WARN\",\"msg\":\"TLS: ACME_DOMAIN is set but the server listens on PORT " +
                            std::to_string(s.port) + " and TLS_PORT " + std::to_string(s.tls_port) + ":";
  EXPECT_NE(out.find(ports), std::string::npos) << out;
  EXPECT_NE(out.find("set PORT=80 TLS_PORT=443"), std::string::npos);
  EXPECT_EQ(out.find("BEGIN"), std::string::npos) << "no key or certificate text in the log";
  EXPECT_EQ(mode_of(s.certs()), 0700);
  EXPECT_EQ(mode_of(s.certs() / "account.key"), 0600);
  EXPECT_EQ(mode_of(s.certs() / "acme.test.key"), 0600);
  EXPECT_TRUE(fs::exists(s.certs() / "acme.test.crt"));
  EXPECT_EQ(serial_on_disk(s.certs() / "acme.test.crt"), std::string(seen.at("serial").as_string()));

  // HSTS on the web client only.
  auto page = s.https("/");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
  auto ver = s.https("/api/version");
  ASSERT_TRUE(ver);
  EXPECT_EQ(ver->status, 200);
  EXPECT_FALSE(ver->header("Strict-Transport-Security"));
  // One host only: another name, no name, or a validation handshake with nothing pending.
  for (const char* sni : {"other.test", ""}) EXPECT_FALSE(probe(s.tls_port, sni, "", dir.path()).at("ok").as_bool()) << sni;
  auto v = run_program("/usr/bin/openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(s.tls_port),
                                            "-servername", "acme.test", "-alpn", "acme-tls/1"}, 20s);
  EXPECT_FALSE(v) << "an acme-tls/1 handshake with no pending challenge is refused";

  // The plain port.
  struct Case {
    std::string request, status, expect;
  } cases[] = {
      {"GET /x?y=1 HTTP/1.1\r\nHost: acme.test:80\r\n\r\n", "302", "Location: https://acme.test:443/x?y=1\r\n"},
      {"GET /x?y=1 HTTP/1.1\r\nHost: acme.test\r\n\r\n", "302", "Location: https://acme.test/x?y=1\r\n"},
      {"HEAD /x HTTP/1.1\r\nHost: acme.test\r\n\r\n", "302", "Location: https://acme.test/x\r\n"},
      {"POST /x HTTP/1.1\r\nHost: acme.test\r\nContent-Length: 2\r\n\r\n{}", "400", "Use HTTPS"},
      {"GET /.well-known/acme-challenge/unknown HTTP/1.1\r\nHost: acme.test\r\n\r\n", "404", ""},
      {"GET /x HTTP/1.1\r\nHost: a b\r\n\r\n", "400", ""},
  };
  for (const auto& c : cases) {
    std::string a = s.plain(c.request);
    EXPECT_TRUE(a.starts_with("HTTP/1.1 " + c.status)) << c.request << a;
    EXPECT_NE(a.find(c.expect), std::string::npos) << c.request << a;
  }
  s.stop();

  // Restart: the same certificate and account, no new order, no new account.
  std::string account = read_file(s.certs() / "account.key");
  // Counted while the server is down, so a difference later can come only from the restarted
  // process.
  auto before = fake->stats();
  ASSERT_TRUE(s.start()) << s.out();
  // One look without polling: the cached certificate is installed before the ordering thread
  // starts, so it has to be there as soon as start() returns.
  auto again = s.verified();
  ASSERT_TRUE(again.at("ok").as_bool()) << json::serialize(again);
  EXPECT_EQ(again.at("serial"), seen.at("serial"));
  // Gives an order begun by mistake time to reach the authority and show up in the counters.
  std::this_thread::sleep_for(500ms);
  auto after = fake->stats();
  EXPECT_EQ(after.at("orders"), before.at("orders"));
  EXPECT_EQ(after.at("new_account"), before.at("new_account"));
  EXPECT_EQ(read_file(s.certs() / "account.key"), account);
  s.stop();
}

// In each round one of the two validation ports is replaced by a port picked with free_port() and
// never opened, so just the other type can succeed. With "http" closed the manager's first try,
// HTTP-01, fails and it has to switch to TLS-ALPN-01 by itself.
TEST(Acme, EitherChallengeTypeIsEnough) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  for (std::string closed : {"tls", "http"}) {
    TempDir dir;
    Server s{dir.path(), fake.get()};
    int dead = free_port();
    fake->control({{"http_port", closed == "http" ? dead : s.port}, {"tls_port", closed == "tls" ? dead : s.tls_port}});
    // One authority serves both rounds, so its list may already hold entries from the first. The
    // count taken here proves that the entry examined below is new.
    size_t validations = fake->stats().at("validations").as_array().size();
    ASSERT_TRUE(s.start()) << s.out();
    EXPECT_TRUE(s.serves_certificate()) << closed << s.out();
    auto list = fake->stats().at("validations").as_array();
    ASSERT_GT(list.size(), validations);
    // The last entry is the one that counts, since a failed attempt of the other type may stand
    // before it.
    const auto& last = list.back().as_object();
    EXPECT_TRUE(last.at("ok").as_bool());
    EXPECT_EQ(last.at("type").as_string(), closed == "tls" ? "http-01" : "tls-alpn-01") << closed;
    s.stop();
  }
}

TEST(Acme, CertificateNearItsEndIsRenewedAndSwappedIn) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  TempDir dir;
  Server s{dir.path(), fake.get()};
  // First a 90-day certificate with 2 days left.
  fake->control({{"http_port", s.port}, {"tls_port", s.tls_port}, {"validity", json::array{88 * 86400, 2 * 86400}}});
  ASSERT_TRUE(s.start()) << s.out();
  ASSERT_TRUE(s.serves_certificate()) << s.out();
  std::string old_serial = serial_on_disk(s.certs() / "acme.test.crt");
  s.stop();
  fake->control({{"http_port", s.port}, {"tls_port", s.tls_port}});
  ASSERT_TRUE(s.start()) << s.out();
  // Served at once while the renewal runs, then replaced without a restart.
  ASSERT_TRUE(every_100ms_until([&] { return serial_on_disk(s.certs() / "acme.test.crt") != old_serial; })) << s.out();
  // The manager writes the files before it passes the certificate on, so the disk can be ahead of
  // the listener for a moment. That is why the served serial gets a wait of its own.
  std::string fresh = serial_on_disk(s.certs() / "acme.test.crt");
  EXPECT_TRUE(every_100ms_until([&] { return s.verified().at("serial").as_string() == fresh; }));
  s.stop();
}

TEST(Acme, UnreachableAuthorityLeavesTheServerRunning) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  TempDir dir;
  Server s{dir.path(), fake.get()};
  // A port from free_port() with nothing started on it, so the very first request for the
  // directory fails and no challenge is ever reached.
  s.extra["ACME_DIRECTORY_URL"] = "https://127.0.0.1:" + std::to_string(free_port()) + "/dir";
  ASSERT_TRUE(s.start()) << s.out();
  // An error record naming the domain, and when the next try comes.
  EXPECT_TRUE(s.proc->wait_for("\"level\":\"ERROR\",\"msg\":\"TLS: certificate order failed for acme.test: ",
                               testutil::kPatience))
      << s.out();
  // This is the one-minute default of backoff_first. The failure is not a challenge failure, so
  // the manager goes straight to the back-off without trying the other type.
  EXPECT_TRUE(s.proc->wait_for("; next try in 60 s", testutil::kPatience)) << s.out();
  std::string a = s.plain("GET /x HTTP/1.1\r\nHost: acme.test\r\n\r\n");
  EXPECT_TRUE(a.starts_with("HTTP/1.1 302")) << a;
  EXPECT_FALSE(probe(s.tls_port, "acme.test", "", dir.path()).at("ok").as_bool()) << "no certificate yet";
  EXPECT_TRUE(s.proc->running());
  s.stop();
}
