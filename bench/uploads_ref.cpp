// Uploads against nginx in one run (make bench-ref-uploads): SIZE_MIB (512) of bytes made
// as they are sent, posted to our upload route as a multipart form and PUT to Debian's
// nginx (DAV module, the body to a file), over loopback in three cases: plain HTTP/1.1,
// HTTPS over HTTP/1.1 and HTTPS over HTTP/2 (what a browser does; nginx `listen ... ssl
// http2` with our server's own self-signed certificate). Each case runs PAIRS interleaved
// pairs (who goes first alternates); the servers on SERVER_CPUS, this client on
// CLIENT_CPUS. Each stored file is removed before the next upload. Per side: MB/s and the
// server's CPU per byte (utime+stime of its processes), then "cpu ratio" (ours ÷ nginx's
// CPU per byte) and "ratio" (our speed ÷ nginx's).
//   uploads_ref      (env: SIZE_MIB=512 PAIRS=5 CASES=plain,h1,h2 SERVER_CPUS=0-1 CLIENT_CPUS=2-5)
#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/pin.h"
#include "bench/ref_common.h"
#include "db/schema_accounts.h"
#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/test_server.h"

using namespace qirova;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Side : bench::Tally {
  Side(const char* n, std::string u, std::vector<pid_t> p, std::vector<std::string> h, bool f, fs::path dir,
       long version = CURL_HTTP_VERSION_1_1)
      : Tally{.name = n}, url(std::move(u)), pids(std::move(p)), headers(std::move(h)), form(f), stored_dir(std::move(dir)),
        version(version) {}
  std::string url;
  std::vector<pid_t> pids;
  std::vector<std::string> headers;
  bool form;            // ours: a multipart POST; nginx: a PUT of the bytes
  fs::path stored_dir;  // emptied after each upload
  long version;         // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2TLS
};

bool send_one(Side& s, uint64_t size, double& seconds) {
  bench::MadeBody b;
  for (size_t i = 0; i < b.pattern.size(); ++i) b.pattern[i] = char(i * 131 + 7);
  b.size = size;
  const std::string boundary = "refBoundary0123456789";
  if (s.form) {
    b.head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
    b.tail = "\r\n--" + boundary + "--\r\n";
  }
  CURL* c = curl_easy_init();
  curl_slist* h = curl_slist_append(nullptr, "Expect:");
  for (const auto& x : s.headers) h = curl_slist_append(h, x.c_str());
  if (s.form) h = curl_slist_append(h, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str());
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, s.version);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);  // the same self-signed certificate on both
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  if (s.form) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(b.total()));
  } else {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(b.total()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, bench::made_body_read);
  curl_easy_setopt(c, CURLOPT_READDATA, &b);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L << 20);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* o) {
    static_cast<std::string*>(o)->append(p, sz * n);
    return sz * n;
  });
  auto t0 = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  std::error_code ec;
  for (fs::directory_iterator it(s.stored_dir, ec), end; !ec && it != end; it.increment(ec)) fs::remove(it->path(), ec);
  if (rc != CURLE_OK || status < 200 || status > 299) {
    std::printf("%s: status %ld (%s) %s\n", s.name, status, curl_easy_strerror(rc), out.substr(0, 200).c_str());
    return false;
  }
  return true;
}

bool turn(Side& s, uint64_t size) {
  long t0 = bench::cpu_ticks(s.pids);
  double secs = 0;
  if (!send_one(s, size, secs)) return false;
  s.ticks += bench::cpu_ticks(s.pids) - t0;
  s.bytes += size;
  s.seconds += secs;
  s.rates.push_back(double(size) / 1e6 / secs);
  return true;
}

std::unique_ptr<testutil::Process> start_nginx(const fs::path& work, const fs::path& root, const fs::path& cert_dir,
                                               int workers, int& port, int& tls_port) {
  port = bench::free_loopback_port();
  tls_port = bench::free_loopback_port();
  return bench::start_nginx(work, workers,
                            "  client_max_body_size 0;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                                ";\n    listen 127.0.0.1:" + std::to_string(tls_port) + " ssl http2;\n" +
                                "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " + (cert_dir / "qiro.crt").string() + ";\n" +
                                "    ssl_certificate_key " + (cert_dir / "qiro.key").string() + ";\n" +
                                "    root " + root.string() +
                                ";\n    location /put/ { dav_methods PUT; create_full_put_path on; }\n  }\n");
}

bool run_case(const char* title, Side ours, Side ref, int pairs, uint64_t size) {
  double warm = 0;
  if (!send_one(ours, size, warm) || !send_one(ref, size, warm)) return false;
  for (int p = 0; p < pairs; ++p) {
    Side& a = p % 2 ? ref : ours;
    Side& b = p % 2 ? ours : ref;
    if (!turn(a, size) || !turn(b, size)) return false;
  }
  std::printf("uploads, %s, %llu MiB, %d interleaved pairs:\n", title, (unsigned long long)(size >> 20), pairs);
  bench::print_comparison(ours, ref);
  return true;
}

// Our server, signed up and allowed large uploads; the Authorization and forwarded-address
// headers of its account.
Result<std::unique_ptr<testutil::TestServer>> start_ours(bool tls, std::vector<std::string>& headers) {
  auto srv = testutil::TestServer::start({.tls = tls});  // on the server CPUs (children inherit them)
  if (!srv) return srv;
  auto acct = testutil::sign_up(**srv, "bench1", "10.77.0.1");
  auto d = db::Db::open(((*srv)->data_dir() / "qiro.db").string());
  if (!d || !db::put_server_setting(**d, "max_upload_size_mb", "100000")) return fail("could not raise the upload limit");
  headers = {"Authorization: Bearer " + acct.token, "X-Forwarded-For: " + acct.ip};
  return srv;
}

}  // namespace

int main() {
  const uint64_t size = std::stoull(bench::env_or("SIZE_MIB", "512")) << 20;
  const int pairs = std::stoi(bench::env_or("PAIRS", "5"));
  const std::string cases = "," + bench::env_or("CASES", "plain,h1,h2") + ",";
  const int server_cpus = bench::pin_to_server_cpus();
  curl_global_init(CURL_GLOBAL_ALL);
  testutil::TempDir work;
  std::vector<std::string> plain_h, tls_h;
  auto plain = start_ours(false, plain_h);
  auto tls = start_ours(true, tls_h);  // makes the certificate nginx uses too
  if (!plain || !tls) {
    std::fprintf(stderr, "server: %s\n", (!plain ? plain : tls).error().message.c_str());
    return 1;
  }
  int ng_port = 0, ng_tls = 0;
  fs::create_directories(work / "www" / "put");
  fs::permissions(work.path(), fs::perms(0755));
  fs::permissions(work / "www", fs::perms(0755));
  fs::permissions(work / "www" / "put", fs::perms::all);  // nginx's workers write as their own user
  auto nginx = start_nginx(work / "nginx", work / "www", (*tls)->data_dir(), server_cpus, ng_port, ng_tls);
  bench::pinFromEnv("CLIENT_CPUS");
  if (!nginx) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  std::vector<pid_t> ng_pids = bench::with_children(nginx->pid());
  std::printf("servers on CPUs %s (ours: %d I/O threads; nginx: %zu processes), client on CPUs %s\n",
              bench::env_or("SERVER_CPUS", "").c_str(), server_cpus, ng_pids.size(),
              bench::env_or("CLIENT_CPUS", "").c_str());
  const std::string ng_put = "/put/big.bin";
  const fs::path ng_dir = work / "www" / "put";
  bool ok = true;
  if (cases.find(",plain,") != std::string::npos)
    ok = run_case("plain HTTP/1.1",
                  {"ours", (*plain)->url("/api/upload"), {(*plain)->process().pid()}, plain_h, true,
                   (*plain)->data_dir() / "uploads"},
                  {"nginx", "http://127.0.0.1:" + std::to_string(ng_port) + ng_put, ng_pids, {}, false, ng_dir}, pairs,
                  size) && ok;
  const std::string ng_https = "https://127.0.0.1:" + std::to_string(ng_tls) + ng_put;
  for (auto [key, title, version] : {std::tuple{",h1,", "HTTPS over HTTP/1.1", long(CURL_HTTP_VERSION_1_1)},
                                     std::tuple{",h2,", "HTTPS over HTTP/2", long(CURL_HTTP_VERSION_2TLS)}}) {
    if (cases.find(key) == std::string::npos) continue;
    ok = run_case(title,
                  {"ours", (*tls)->url("/api/upload"), {(*tls)->process().pid()}, tls_h, true,
                   (*tls)->data_dir() / "uploads", version},
                  {"nginx", ng_https, ng_pids, {}, false, ng_dir, version}, pairs, size) && ok;
  }
  if (!ok) {
    for (auto* s : {&*plain, &*tls}) {
      std::string err = (*s)->process().out() + (*s)->process().err();
      std::fprintf(stderr, "our server's output ends:\n%s\n", err.substr(err.size() > 3000 ? err.size() - 3000 : 0).c_str());
    }
  }
  nginx->signal(SIGTERM);
  nginx->wait_exit(15s);
  return ok ? 0 : 1;
}
