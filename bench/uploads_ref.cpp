// Uploads against nginx in one run (make bench-ref-uploads): SIZE_MIB (512) of bytes made
// as they are sent, posted to our upload route as a multipart form and PUT to Debian's
// nginx (DAV module, the body to a file), plain HTTP/1.1 over loopback, in PAIRS interleaved
// pairs (who goes first alternates); the servers on SERVER_CPUS, this client on
// CLIENT_CPUS. Each stored file is removed before the next upload. Per side: MB/s and the
// server's CPU per byte (utime+stime of its processes), then "cpu ratio" (ours ÷ nginx's
// CPU per byte) and "ratio" (our speed ÷ nginx's).
//   uploads_ref      (env: SIZE_MIB=512 PAIRS=5 SERVER_CPUS=0-1 CLIENT_CPUS=2-5)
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

// The request body: head, `size` pattern bytes, tail (a form's framing, or nothing).
struct Body {
  std::string head, tail;
  uint64_t size = 0, sent = 0;
  std::vector<char> pattern = std::vector<char>(1 << 16);
  uint64_t total() const { return head.size() + size + tail.size(); }
};

size_t read_body(char* out, size_t size, size_t n, void* p) {
  auto* b = static_cast<Body*>(p);
  size_t cap = size * n, done = 0;
  while (done < cap && b->sent < b->total()) {
    uint64_t at = b->sent;
    size_t k;
    if (at < b->head.size()) {
      k = std::min<size_t>(cap - done, b->head.size() - at);
      std::memcpy(out + done, b->head.data() + at, k);
    } else if (at < b->head.size() + b->size) {
      k = std::min<size_t>({cap - done, b->pattern.size(), size_t(b->head.size() + b->size - at)});
      std::memcpy(out + done, b->pattern.data(), k);
    } else {
      size_t off = at - b->head.size() - b->size;
      k = std::min<size_t>(cap - done, b->tail.size() - off);
      std::memcpy(out + done, b->tail.data() + off, k);
    }
    done += k;
    b->sent += k;
  }
  return done;
}

struct Side {
  const char* name;
  std::string url;
  std::vector<pid_t> pids;
  std::vector<std::string> headers{};
  bool form = false;      // ours: a multipart POST; nginx: a PUT of the bytes
  fs::path stored_dir{};  // emptied after each upload
  uint64_t bytes = 0;
  double seconds = 0;
  long ticks = 0;
  std::vector<double> rates{};
};

bool send_one(Side& s, uint64_t size, double& seconds) {
  Body b;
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
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (s.form) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(b.total()));
  } else {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(b.total()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_body);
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

std::unique_ptr<testutil::Process> start_nginx(const fs::path& work, const fs::path& root, int workers, int& port) {
  port = bench::free_loopback_port();
  fs::create_directories(work / "tmp");
  fs::permissions(work / "tmp", fs::perms::all);
  std::ofstream(work / "nginx.conf") << "worker_processes " << workers << ";\n"
      << "daemon off;\nmaster_process on;\npid " << (work / "nginx.pid").string() << ";\n"
      << "error_log " << (work / "error.log").string() << " warn;\n"
      << "events { worker_connections 1024; }\n"
      << "http {\n  access_log off;\n  client_max_body_size 0;\n"
      << "  client_body_temp_path " << (work / "tmp").string() << ";\n"
      << "  proxy_temp_path " << (work / "tmp").string() << ";\n"
      << "  fastcgi_temp_path " << (work / "tmp").string() << ";\n"
      << "  uwsgi_temp_path " << (work / "tmp").string() << ";\n"
      << "  scgi_temp_path " << (work / "tmp").string() << ";\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string() << ";\n"
      << "    location /put/ { dav_methods PUT; create_full_put_path on; }\n  }\n}\n";
  auto p = testutil::Process::start({.exe = bench::env_or("NGINX", "/usr/sbin/nginx"),
                                     .args = {"-p", work.string(), "-c", (work / "nginx.conf").string()},
                                     .cwd = work,
                                     .env = testutil::base_env()});
  if (!p) return nullptr;
  for (int i = 0; i < 500 && !fs::exists(work / "nginx.pid"); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  return std::move(*p);
}

void report(Side& ours, Side& ref, int pairs, uint64_t size) {
  const double hz = double(::sysconf(_SC_CLK_TCK));
  std::printf("uploads, plain HTTP/1.1, %llu MiB, %d interleaved pairs:\n", (unsigned long long)(size >> 20), pairs);
  double cpb[2];
  int i = 0;
  for (Side* s : {&ours, &ref}) {
    std::sort(s->rates.begin(), s->rates.end());
    cpb[i] = double(s->ticks) / hz * 1e9 / double(s->bytes);
    std::printf("  %-6s %7.0f MB/s (turns %.0f..%.0f), server CPU %.2f s, %.3f ns per byte\n", s->name,
                double(s->bytes) / 1e6 / s->seconds, s->rates.front(), s->rates.back(), double(s->ticks) / hz, cpb[i]);
    ++i;
  }
  std::printf("load average: %s\n", bench::load_average().c_str());
  std::printf("cpu ratio %.2f\n", cpb[0] / cpb[1]);
  std::printf("ratio %.2f\n", (double(ours.bytes) / ours.seconds) / (double(ref.bytes) / ref.seconds));
}

}  // namespace

int main() {
  const uint64_t size = std::stoull(bench::env_or("SIZE_MIB", "512")) << 20;
  const int pairs = std::stoi(bench::env_or("PAIRS", "5"));
  ::setenv("SERVER_CPUS", bench::env_or("SERVER_CPUS", "0-1").c_str(), 1);
  ::setenv("CLIENT_CPUS", bench::env_or("CLIENT_CPUS", "2-5").c_str(), 1);
  const int server_cpus = [] {
    cpu_set_t s;
    bench::pinFromEnv("SERVER_CPUS");
    sched_getaffinity(0, sizeof s, &s);
    return CPU_COUNT(&s);
  }();
  curl_global_init(CURL_GLOBAL_ALL);
  testutil::TempDir work;
  auto srv = testutil::TestServer::start();  // on the server CPUs (children inherit them)
  if (!srv) {
    std::fprintf(stderr, "server: %s\n", srv.error().message.c_str());
    return 1;
  }
  int ng_port = 0;
  fs::create_directories(work / "www" / "put");
  fs::permissions(work.path(), fs::perms(0755));
  fs::permissions(work / "www", fs::perms(0755));
  fs::permissions(work / "www" / "put", fs::perms::all);  // nginx's workers write as their own user
  auto nginx = start_nginx(work / "nginx", work / "www", server_cpus, ng_port);
  bench::pinFromEnv("CLIENT_CPUS");
  if (!nginx) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  auto acct = testutil::sign_up(**srv, "bench1", "10.77.0.1");
  {
    auto d = db::Db::open(((*srv)->data_dir() / "qiro.db").string());
    if (!d || !db::put_server_setting(**d, "max_upload_size_mb", "100000")) return 1;
  }
  Side ours{.name = "ours",
            .url = (*srv)->url("/api/upload"),
            .pids = {(*srv)->process().pid()},
            .headers = {"Authorization: Bearer " + acct.token, "X-Forwarded-For: " + acct.ip},
            .form = true,
            .stored_dir = (*srv)->data_dir() / "uploads"};
  Side ref{.name = "nginx",
           .url = "http://127.0.0.1:" + std::to_string(ng_port) + "/put/big.bin",
           .pids = bench::with_children(nginx->pid()),
           .headers = {},
           .form = false,
           .stored_dir = work / "www" / "put"};
  std::printf("servers on CPUs %s (ours: %d I/O threads; nginx: %zu processes), client on CPUs %s\n",
              bench::env_or("SERVER_CPUS", "").c_str(), server_cpus, ref.pids.size(),
              bench::env_or("CLIENT_CPUS", "").c_str());
  double warm = 0;
  if (!send_one(ours, size, warm) || !send_one(ref, size, warm)) return 1;
  for (int p = 0; p < pairs; ++p) {
    Side& a = p % 2 ? ref : ours;
    Side& b = p % 2 ? ours : ref;
    if (!turn(a, size) || !turn(b, size)) return 1;
  }
  report(ours, ref, pairs, size);
  nginx->signal(SIGTERM);
  nginx->wait_exit(15s);
  return 0;
}
