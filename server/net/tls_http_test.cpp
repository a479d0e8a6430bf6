// HTTPS from outside: the real binary with self-signed and supplied certificates,
// checked by real TLS clients (libcurl trusting only the given roots, the openssl
// command, Python for certificates with chosen dates).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "testutil/http_client.h"
#include "testutil/process.h"
#include "testutil/raw_socket.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::testutil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {


std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

int mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The binary in a working directory that outlives restarts.
struct Server {
  fs::path dir;
  int port = free_port(), tls_port = free_port();
  bool repick = true;  // false where a test takes a port on purpose
  Env extra{};
  std::unique_ptr<Process> proc{};

  Env env() const {
    Env e = base_env();
    e.erase("TLS_AUTO");  // the server's own default: self-signed
    e["PORT"] = std::to_string(port);
    e["TLS_PORT"] = std::to_string(tls_port);
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // Starts and waits for "server listening" (false when it ended instead).
  bool start() {
    return start_listening(proc, dir, [&] { return env(); }, [&] {
      if (!repick) return false;
      port = free_port();
      tls_port = free_port();
      return true;
    });
  }
  void stop() {
    if (!proc) return;
    proc->signal(SIGTERM);
    proc->wait_exit(15s);
  }
  std::string out() const { return proc ? proc->out() + proc->err() : ""; }
  fs::path data() const { return dir / "data"; }

  Result<HttpResponse> https(const std::string& path, const std::string& ca, const std::string& host = "localhost",
                             std::vector<std::pair<std::string, std::string>> headers = {}) const {
    HttpRequest r;
    r.url = "https://" + host + ":" + std::to_string(tls_port) + path;
    r.ca_file = ca;
    r.resolve = {host + ":" + std::to_string(tls_port) + ":127.0.0.1"};
    r.headers = std::move(headers);
    return http_do(r);
  }
  // One request on the plain port, on a connection that closes after the answer.
  std::string plain(std::string request) const {
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    return testutil::exchange(port, request);
  }
};

// A certificate pair with chosen validity, made with Python's cryptography package.
void make_cert(const fs::path& crt, const fs::path& key, double hours_left, const std::string& dns = "localhost") {
  std::string py = R"(
import datetime, sys
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
k = ec.generate_private_key(ec.SECP256R1())
now = datetime.datetime.now(datetime.timezone.utc)
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Qirova")])
c = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(k.public_key())
     .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=300))
     .not_valid_after(now + datetime.timedelta(hours=float(sys.argv[3])))
     .add_extension(x509.SubjectAlternativeName([x509.DNSName(sys.argv[4])]), critical=False)
     .sign(k, hashes.SHA256()))
open(sys.argv[1], "wb").write(c.public_bytes(serialization.Encoding.PEM))
open(sys.argv[2], "wb").write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()))
)";
  fs::path script = crt.parent_path() / "mkcert.py";
  std::ofstream(script) << py;
  std::string out = run("python3 " + script.string() + " " + crt.string() + " " + key.string() + " " +
                        std::to_string(hours_left) + " " + dns);
  ASSERT_TRUE(fs::exists(crt)) << out;
}

std::string serial_of(const fs::path& crt) { return run("openssl x509 -noout -serial -in " + crt.string()); }

}  // namespace

TEST(Tls, SelfSignedByDefaultWithRedirectAndHsts) {
  TempDir dir;
  Server s{dir.path()};
  s.extra["TLS_DOMAINS"] = " qirova.test, ,chat.qirova.test ";
  ASSERT_TRUE(s.start()) << s.out();
  fs::path crt = s.data() / "qiro.crt", key = s.data() / "qiro.key";
  EXPECT_EQ(mode_of(crt), 0600);  // the data directory is the owner's alone
  EXPECT_EQ(mode_of(key), 0600);
  EXPECT_TRUE(read_file(key).starts_with("-----BEGIN EC PRIVATE KEY-----"));
  std::string text = run("openssl x509 -noout -text -in " + crt.string());
  EXPECT_NE(text.find("Subject: O = Qirova Self-Signed, CN = Qirova"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: O = Qirova Self-Signed, CN = Qirova"), std::string::npos);
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.find("IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:localhost, DNS:qirova.test, DNS:chat.qirova.test"), std::string::npos) << text;
  std::string dates = run("openssl x509 -noout -startdate -enddate -dateopt iso_8601 -in " + crt.string());
  EXPECT_NE(run("openssl x509 -noout -checkend " + std::to_string(364 * 86400) + " -in " + crt.string())
                .find("will not expire"),
            std::string::npos) << dates;
  EXPECT_NE(run("openssl x509 -noout -checkend " + std::to_string(366 * 86400) + " -in " + crt.string())
                .find("will expire"),
            std::string::npos) << dates;
  std::string out = s.out();
  for (const char* line : {"TLS: generated self-signed certificate (valid 1 year)", "HTTP redirect server listening",
                           "starting HTTPS server (self-signed)", "TLS: saved to"})
    EXPECT_NE(out.find(line), std::string::npos) << line;

  // A client trusting only that file verifies the server.
  auto h = s.https("/health", crt.string());
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->status, 200);
  // HSTS on the web client only.
  auto page = s.https("/", crt.string());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->header("Strict-Transport-Security"), "max-age=86400");
  auto ver = s.https("/api/version", crt.string());
  ASSERT_TRUE(ver);
  EXPECT_EQ(ver->status, 200);
  EXPECT_FALSE(ver->header("Strict-Transport-Security"));

  // The plain port only redirects, whatever the method and path.
  std::string tls = std::to_string(s.tls_port), plain = std::to_string(s.port);
  struct Case {
    std::string request, location;
  } cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: host1\r\n\r\n", "https://host1:" + tls + "/a?b=1"},
      {"GET /a?b=1 HTTP/1.1\r\nHost: host1:" + plain + "\r\n\r\n", "https://host1:" + tls + "/a?b=1"},
      {"GET /a?b=1 HTTP/1.1\r\nHost: [::1]:" + plain + "\r\n\r\n", "https://[::1]:" + tls + "/a?b=1"},
      {"GET /a?b=1 HTTP/1.1\r\nHost: [::1]\r\n\r\n", "https://[::1]:" + tls + "/a?b=1"},
      {"POST /api/auth/login HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}", "https://h:" + tls + "/api/auth/login"},
      {"GET /api/ping HTTP/1.1\r\nHost: h\r\n\r\n", "https://h:" + tls + "/api/ping"},
      {"GET /a%20b/%2e%2E?q=%2F&x=%zz HTTP/1.1\r\nHost: h\r\n\r\n", "https://h:" + tls + "/a%20b/%2e%2E?q=%2F&x=%zz"},
  };
  for (const auto& c : cases) {
    std::string a = s.plain(c.request);
    EXPECT_TRUE(a.starts_with("HTTP/1.1 301")) << a;
    EXPECT_NE(a.find("Location: " + c.location + "\r\n"), std::string::npos) << c.request << "\n" << a;
    EXPECT_EQ(a.find("pong"), std::string::npos);
  }
  for (std::string bad : {"GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
                          "GET / HTTP/1.1\r\nHost: evil.test/x\r\n\r\n", "GET / HTTP/1.1\r\nHost: [zz]:80\r\n\r\n"}) {
    std::string a = s.plain(bad);
    EXPECT_TRUE(a.starts_with("HTTP/1.1 400")) << bad << a;
    EXPECT_EQ(a.find("Location"), std::string::npos) << a;
  }

  // Silent peers and plain HTTP on the TLS port do not hold up a real client, and the
  // silent ones are closed by the handshake deadline.
  std::vector<int> silent;
  for (int i = 0; i < 30; ++i) silent.push_back(dial(s.tls_port));
  std::string garbage = testutil::exchange(s.tls_port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(garbage.find("HTTP/1.1 200"), std::string::npos);
  auto again = s.https("/api/ping", crt.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // Answered while the silent peers are still open: it did not wait for their deadline.
  size_t open_still = 0;
  for (int fd : silent) {
    char c;
    if (::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++open_still;
  }
  EXPECT_EQ(open_still, silent.size()) << "the client was served only after the handshake deadline";
  size_t closed = 0;
  for (int fd : silent) {
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    if (::read(fd, &c, 1) == 0) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, 30u);
  s.stop();

  // Restarts: reused; a name added regenerates; a name removed keeps it.
  std::string first = serial_of(crt);
  ASSERT_TRUE(s.start()) << s.out();
  EXPECT_NE(s.out().find("TLS: reusing existing self-signed certificate (expires "), std::string::npos) << s.out();
  s.stop();
  EXPECT_EQ(serial_of(crt), first);
  s.extra["TLS_DOMAINS"] = "qirova.test";
  ASSERT_TRUE(s.start());
  s.stop();
  EXPECT_EQ(serial_of(crt), first);
  s.extra["TLS_DOMAINS"] = "qirova.test,new.qirova.test";
  ASSERT_TRUE(s.start());
  EXPECT_NE(s.out().find("TLS: TLS_DOMAINS changed, regenerating certificate"), std::string::npos);
  s.stop();
  EXPECT_NE(serial_of(crt), first);
  EXPECT_NE(run("openssl x509 -noout -ext subjectAltName -in " + crt.string()).find("DNS:new.qirova.test"),
            std::string::npos);
}

TEST(Tls, StoredCertificatesNearExpiryLegacyNamesAndModes) {
  struct Case {
    double hours_left;
    bool replaced;
  } cases[] = {{23, true}, {25, false}};
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path() / "data");
    Server s{dir.path()};
    make_cert(s.data() / "qiro.crt", s.data() / "qiro.key", c.hours_left);
    std::string before = serial_of(s.data() / "qiro.crt");
    ASSERT_TRUE(s.start()) << s.out();
    EXPECT_EQ(serial_of(s.data() / "qiro.crt") != before, c.replaced) << c.hours_left;
    EXPECT_EQ(s.out().find("existing certificate expired or invalid") != std::string::npos, c.replaced);
  }
  {
    // Only the earlier product's names: renamed, then reused.
    TempDir dir;
    fs::create_directories(dir.path() / "data");
    Server s{dir.path()};
    make_cert(s.data() / "zelto.crt", s.data() / "zelto.key", 24 * 100);
    std::string before = serial_of(s.data() / "zelto.crt");
    ASSERT_TRUE(s.start()) << s.out();
    EXPECT_FALSE(fs::exists(s.data() / "zelto.crt"));
    EXPECT_EQ(serial_of(s.data() / "qiro.crt"), before);
    EXPECT_NE(s.out().find("Migrating: renamed zelto.crt/key"), std::string::npos);
    EXPECT_NE(s.out().find("reusing existing self-signed certificate"), std::string::npos);
  }
  for (auto [given, missing] : {std::pair{"TLS_CERT", "TLS_KEY"}, std::pair{"TLS_KEY", "TLS_CERT"}}) {
    // Half of a supplied pair stops the start, naming the other half (never a silent
    // self-signed certificate instead).
    TempDir dir;
    Server s{dir.path()};
    s.extra[given] = "/nonexistent.pem";
    ASSERT_FALSE(s.start()) << s.out();
    auto st = s.proc->wait_exit(kPatience);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 1);
    EXPECT_NE(s.out().find("\"msg\":\"TLS setup failed\""), std::string::npos) << s.out();
    EXPECT_NE(s.out().find(std::string(given) + " is set but " + missing + " is not"), std::string::npos) << s.out();
    EXPECT_EQ(s.out().find("starting HTTPS server"), std::string::npos);
  }
  {
    // TLS_AUTO=false: plain HTTP, no HSTS.
    TempDir dir;
    Server s{dir.path()};
    s.extra["TLS_AUTO"] = "false";
    ASSERT_TRUE(s.start()) << s.out();
    EXPECT_NE(s.out().find("starting HTTP server (TLS disabled)"), std::string::npos);
    auto r = http_get("http://127.0.0.1:" + std::to_string(s.port) + "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->header("Strict-Transport-Security"));
  }
}

TEST(Tls, SuppliedChainsAndLoadFailures) {
  TempDir dir;
  fs::path d = dir.path();
  // A root, an intermediate, and one EC and one RSA leaf under it.
  std::string cmds =
      "cd " + d.string() + " && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key -out root.crt "
      "-subj /CN=Test-Root -days 30 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout int.key -out int.csr -subj /CN=Test-Int && "
      "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign\\n' > int.ext && "
      "openssl x509 -req -in int.csr -CA root.crt -CAkey root.key -CAcreateserial -out int.crt -days 30 -extfile int.ext && "
      "printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > leaf.ext && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.csr -subj /CN=localhost && "
      "openssl x509 -req -in ec.csr -CA int.crt -CAkey int.key -CAcreateserial -out ec.crt -days 30 -extfile leaf.ext && "
      "openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj /CN=localhost && "
      "openssl x509 -req -in rsa.csr -CA int.crt -CAkey int.key -CAcreateserial -out rsa.crt -days 30 -extfile leaf.ext && "
      "cat ec.crt int.crt > ec-chain.crt && cat rsa.crt int.crt > rsa-chain.crt && "
      "openssl pkcs8 -topk8 -nocrypt -in ec.key -out ec-pk8.key && openssl pkey -in ec.key -out ec-sec1.key -traditional";
  std::string made = run(cmds);
  ASSERT_TRUE(fs::exists(d / "rsa-chain.crt")) << made;
  struct Case {
    std::string crt, key;
  } cases[] = {{"ec-chain.crt", "ec-sec1.key"}, {"ec-chain.crt", "ec-pk8.key"}, {"rsa-chain.crt", "rsa.key"}};
  for (const auto& c : cases) {
    TempDir work;
    Server s{work.path()};
    s.extra["TLS_CERT"] = (d / c.crt).string();
    s.extra["TLS_KEY"] = (d / c.key).string();
    ASSERT_TRUE(s.start()) << s.out();
    auto r = s.https("/health", (d / "root.crt").string());
    ASSERT_TRUE(r) << c.crt << " " << c.key << ": " << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(s.out().find("TLS: loaded certificate from " + (d / c.crt).string()), std::string::npos);
    EXPECT_NE(s.out().find("starting HTTPS server (manual certificate)"), std::string::npos);
    EXPECT_FALSE(fs::exists(s.data() / "qiro.crt"));
  }
  for (const auto& c : std::vector<Case>{{"missing.crt", "ec.key"}, {"ec-chain.crt", "rsa.key"}}) {
    TempDir work;
    Server s{work.path()};
    s.extra["TLS_CERT"] = (d / c.crt).string();
    s.extra["TLS_KEY"] = (d / c.key).string();
    EXPECT_FALSE(s.start());
    auto st = s.proc->wait_exit(testutil::kPatience);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1);
    EXPECT_NE(s.out().find("TLS setup failed"), std::string::npos) << s.out();
    EXPECT_NE(s.out().find("failed to load TLS cert/key"), std::string::npos) << s.out();
  }
}

TEST(Tls, TakenPorts) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(blocker, 1);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin_port);
  {
    // The plain port taken: one warning naming PORT and the redirect that is lost; HTTPS goes on.
    TempDir work;
    Server s{work.path()};
    s.repick = false;
    s.port = taken;
    ASSERT_TRUE(s.start()) << s.out();
    const std::string warning = "PORT " + std::to_string(taken) +
                                " could not be opened: HTTPS serves on, but plain-HTTP clients get no redirect to HTTPS";
    EXPECT_TRUE(s.proc->wait_for(warning, testutil::kPatience)) << s.out();
    auto r = s.https("/health", (s.data() / "qiro.crt").string());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    std::vector<std::string> records;
    std::istringstream lines(s.out());
    for (std::string l; std::getline(lines, l);)
      if (l.find("PORT " + std::to_string(taken)) != std::string::npos) records.push_back(l);
    ASSERT_EQ(records.size(), 1u) << s.out();
    EXPECT_NE(records[0].find("\"level\":\"WARN\""), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("is in use"), std::string::npos) << records[0];
  }
  {
    TempDir work;
    Server s{work.path()};
    s.repick = false;
    s.tls_port = taken;
    EXPECT_FALSE(s.start());
    auto st = s.proc->wait_exit(testutil::kPatience);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1);
    EXPECT_NE(s.out().find("server failed"), std::string::npos) << s.out();
  }
  {
    // A port lost to another process between the pick and the bind: the fixture picks again.
    TempDir work;
    Server s{work.path()};
    s.tls_port = taken;
    ASSERT_TRUE(s.start()) << s.out();
    EXPECT_NE(s.tls_port, taken);
    auto r = s.https("/health", (s.data() / "qiro.crt").string());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
  }
  ::close(blocker);
}

TEST(Tls, GatewayOverWssGetsHelloFirst) {
  TempDir dir;
  Server s{dir.path()};
  ASSERT_TRUE(s.start()) << s.out();
  std::string ca = (s.data() / "qiro.crt").string();
  auto post = [&](const std::string& path, const std::string& body, const std::string& token) {
    HttpRequest r;
    r.method = "POST";
    r.url = "https://localhost:" + std::to_string(s.tls_port) + path;
    r.ca_file = ca;
    r.resolve = {"localhost:" + std::to_string(s.tls_port) + ":127.0.0.1"};
    r.headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    r.body = body;
    return http_do(r);
  };
  auto reg = post("/api/auth/register", R"({"username":"wssuser","password":"secret123"})", "");
  ASSERT_TRUE(reg && reg->status == 201) << (reg ? reg->body : reg.error().message);
  auto tpos = reg->body.find("\"access_token\":\"");
  ASSERT_NE(tpos, std::string::npos);
  tpos += 16;
  std::string token = reg->body.substr(tpos, reg->body.find('"', tpos) - tpos);
  auto me = s.https("/api/legal/me", ca, "localhost", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(me && me->status == 200);
  auto field = [&](const std::string& key) {
    auto p = me->body.find("\"" + key + "\":\"", me->body.find("current_versions"));
    p += key.size() + 4;
    return me->body.substr(p, me->body.find('"', p) - p);
  };
  auto signed_up = post("/api/legal/sign",
                        R"({"eula_version":")" + field("eula") + R"(","privacy_version":")" + field("privacy") +
                            R"(","source":"web"})",
                        token);
  ASSERT_TRUE(signed_up && signed_up->status == 200) << (signed_up ? signed_up->body : "");

  // A plain WebSocket client over TLS (Python's ssl), trusting only the server's file.
  std::string py = R"(
import base64, os, socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[1])
t = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=10), server_hostname="localhost")
key = base64.b64encode(os.urandom(16)).decode()
t.sendall(("GET /ws?token=%s&p=B3 HTTP/1.1\r\nHost: localhost:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (sys.argv[3], sys.argv[2], key)).encode())
buf = b""
while b"\r\n\r\n" not in buf:
    buf += t.recv(4096)
head, rest = buf.split(b"\r\n\r\n", 1)
print(head.split(b"\r\n")[0].decode())
def need(n):
    global rest
    while len(rest) < n:
        rest += t.recv(65536)
need(2)
n, off = rest[1] & 0x7f, 2
if n == 126:
    need(4); n, off = int.from_bytes(rest[2:4], "big"), 4
elif n == 127:
    need(10); n, off = int.from_bytes(rest[2:10], "big"), 10
need(off + n)
print(rest[off:off + n].decode(errors="replace").split("\n")[0][:300])
)";
  fs::path script = dir.path() / "wss.py";
  std::ofstream(script) << py;
  std::string out = run("python3 " + script.string() + " " + ca + " " + std::to_string(s.tls_port) + " " + token);
  EXPECT_NE(out.find("HTTP/1.1 101"), std::string::npos) << out;
  EXPECT_NE(out.find("\"op\":\"HELLO\""), std::string::npos) << out;
}
