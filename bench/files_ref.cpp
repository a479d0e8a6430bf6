// File downloads against nginx in one run (make bench-ref-files): one file (512 MiB by
// default) uploaded to our server through the upload route and a copy of the same bytes
// served by Debian's nginx (sendfile on), both with the same self-signed certificate.
// Plain HTTP/1.1, then HTTPS over HTTP/1.1 and over HTTP/2 (what a browser does; nginx
// `listen ... ssl http2`): interleaved pairs of downloads, page cache warm,
// the servers on SERVER_CPUS and this client on CLIENT_CPUS. Per case: MB/s and the
// server's CPU per byte (utime+stime of its processes from /proc/PID/stat), then
// "cpu ratio" (ours ÷ nginx's CPU per byte) and "ratio" (our speed ÷ nginx's).
// "small": a SMALL_KIB (16) file over plain HTTP/1.1, then over HTTPS/1.1, by wrk
// (WRK_CONNECTIONS 64, WRK_SECONDS 10, pairs as above): requests/s and the server's CPU per
// request. "idle": IDLE (2000)
// keep-alive connections, plain and HTTPS/1.1, one request of the small file each, then held:
// the server's RSS growth per connection (every process of it, after a warm-up).
// REF_BIN=<another build's qirova>: the reference is that server instead of nginx (on a copy
// of the same data directory), for a change measured against the build before it.
//   files_ref      (env: SIZE_MIB=512 PAIRS=5 REPEAT=2 CASES=plain,h1,h2,small,idle SERVER_CPUS=0-1 CLIENT_CPUS=2-5)
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "bench/pin.h"
#include "bench/proc_status.h"
#include "bench/ref_common.h"
#include "db/schema_accounts.h"
#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/raw_socket.h"
#include "testutil/test_server.h"

using namespace qirova;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using bench::cpu_ticks;
using bench::env_or;
using bench::with_children;

size_t discard(char*, size_t s, size_t n, void* total) {
  *static_cast<uint64_t*>(total) += s * n;
  return s * n;
}

struct Download {
  uint64_t bytes = 0;
  double seconds = 0;
  long status = 0;
};

Download download(const std::string& url, long version) {
  Download d;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d.bytes);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);  // the same self-signed certificate on both
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  auto t0 = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);
  d.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &d.status);
  if (rc != CURLE_OK) std::fprintf(stderr, "%s: %s\n", url.c_str(), curl_easy_strerror(rc));
  curl_easy_cleanup(c);
  return d;
}

// SYSCALLS=1: the servers' system calls over each wrk run of the small case, counted by
// `perf stat` on their tracepoints (root), summed per name for ours and the reference.
const std::vector<std::string> kCounted = {"raw_syscalls:sys_enter", "syscalls:sys_enter_epoll_wait",
                                           "syscalls:sys_enter_epoll_ctl", "syscalls:sys_enter_read",
                                           "syscalls:sys_enter_recvfrom", "syscalls:sys_enter_write",
                                           "syscalls:sys_enter_writev", "syscalls:sys_enter_sendmsg",
                                           "syscalls:sys_enter_sendto", "syscalls:sys_enter_sendfile64",
                                           "syscalls:sys_enter_pread64", "syscalls:sys_enter_futex",
                                           "syscalls:sys_enter_openat", "syscalls:sys_enter_close",
                                           "syscalls:sys_enter_timerfd_settime", "syscalls:sys_enter_getsockopt",
                                           "syscalls:sys_enter_setsockopt", "syscalls:sys_enter_newfstatat",
                                           "syscalls:sys_enter_fadvise64", "syscalls:sys_enter_epoll_pwait"};

std::unique_ptr<testutil::Process> count_syscalls(const std::vector<pid_t>& pids) {
  if (env_or("SYSCALLS", "0") != "1") return nullptr;
  std::vector<std::string> args = {"stat", "-x", ",", "-o", "/dev/stdout"};
  for (const auto& e : kCounted) args.insert(args.end(), {"-e", e});
  std::string list;
  for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
  args.insert(args.end(), {"-p", list});
  auto p = testutil::Process::start({.exe = "/usr/bin/perf", .args = args, .cwd = fs::temp_directory_path(),
                                     .env = testutil::base_env()});
  if (!p) return nullptr;
  std::this_thread::sleep_for(300ms);  // attached before the run starts
  return std::move(*p);
}

// Adds what `perf stat -x,` printed (count,unit,event,...) to `into`.
void add_syscalls(testutil::Process& perf, std::vector<double>& into) {
  perf.signal(SIGINT);
  perf.wait_exit(10s);
  std::istringstream in(perf.out() + perf.err());
  into.resize(kCounted.size());
  for (std::string line; std::getline(in, line);) {
    for (size_t i = 0; i < kCounted.size(); ++i)
      if (line.find("," + kCounted[i] + ",") != std::string::npos) into[i] += std::atof(line.c_str());
  }
}

struct Side : bench::Tally {
  Side(const char* n, std::string u, std::vector<pid_t> p, long v = CURL_HTTP_VERSION_1_1)
      : Tally{.name = n}, url(std::move(u)), pids(std::move(p)), version(v) {}
  std::string url;
  std::vector<pid_t> pids;
  long version;  // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2TLS
  std::vector<double> calls;  // SYSCALLS=1: the server's system calls, by kCounted's names
};

// One measured turn: REPEAT downloads in a row, the server's CPU around them.
bool turn(Side& s, int repeat, uint64_t size) {
  auto perf = count_syscalls(s.pids);
  long t0 = cpu_ticks(s.pids);
  uint64_t bytes = 0;
  double secs = 0;
  for (int i = 0; i < repeat; ++i) {
    Download d = download(s.url, s.version);
    if (d.status != 200 || d.bytes != size) {
      std::printf("%s: status %ld, %llu bytes of %llu\n", s.name, d.status, (unsigned long long)d.bytes,
                  (unsigned long long)size);
      return false;
    }
    bytes += d.bytes;
    secs += d.seconds;
  }
  s.ticks += cpu_ticks(s.pids) - t0;
  if (perf) add_syscalls(*perf, s.calls);
  s.bytes += bytes;
  s.seconds += secs;
  s.rates.push_back(double(bytes) / 1e6 / secs);
  return true;
}

bool run_case(const char* title, Side ours, Side ref, int pairs, int repeat, uint64_t size) {
  // Warm both (page cache, connections' first-use costs) before measuring.
  for (Side* s : {&ours, &ref}) {
    Download d = download(s->url, s->version);
    if (d.status != 200 || d.bytes != size) {
      std::printf("%s: warm-up download from %s failed: status %ld, %llu bytes\n", title, s->name, d.status,
                  (unsigned long long)d.bytes);
      return false;
    }
  }
  for (int p = 0; p < pairs; ++p) {
    // Alternate who goes first, so neither always follows the other.
    Side& a = p % 2 ? ref : ours;
    Side& b = p % 2 ? ours : ref;
    if (!turn(a, repeat, size) || !turn(b, repeat, size)) return false;
  }
  std::printf("%s, %llu MiB, %d pairs of %d downloads each, page cache warm:\n", title,
              (unsigned long long)(size >> 20), pairs, repeat);
  bench::print_comparison(ours, ref);
  for (size_t i = 0; i < kCounted.size() && !ours.calls.empty() && !ref.calls.empty(); ++i)
    std::printf("  %-34s ours %8.2f  %-6s %8.2f per MiB\n", kCounted[i].c_str(), ours.calls[i] * 1048576.0 / double(ours.bytes),
                ref.name, ref.calls[i] * 1048576.0 / double(ref.bytes));
  return true;
}

// Drops the file from the page cache. A file's cached form depends on how it was written
// (an upload's pieces against one large copy) and costs sendfile very differently; dropped
// and then read back by the same warm-up, both files are cached alike.
void evict(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void write_random(const fs::path& p, uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 g(42);
  std::vector<uint64_t> block(1 << 17);
  for (uint64_t done = 0; done < size;) {
    for (auto& v : block) v = g();
    uint64_t n = std::min<uint64_t>(block.size() * 8, size - done);
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
    done += n;
  }
}

// Posts the file to /api/upload as a form; the stored file's URL path.
std::string upload(const testutil::TestServer& srv, const testutil::Account& a, const fs::path& file) {
  CURL* c = curl_easy_init();
  std::string url = srv.url("/api/upload"), out;
  curl_slist* h = nullptr;
  h = curl_slist_append(h, ("Authorization: Bearer " + a.token).c_str());
  h = curl_slist_append(h, ("X-Forwarded-For: " + a.ip).c_str());
  curl_mime* form = curl_mime_init(c);
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "file");
  curl_mime_filedata(part, file.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* o) {
    static_cast<std::string*>(o)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_mime_free(form);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK || status != 200) {
    std::fprintf(stderr, "upload: %ld %s %s\n", status, curl_easy_strerror(rc), out.c_str());
    return "";
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  if (ec || !v.is_object() || !v.as_object().contains("url")) return "";
  return std::string(v.at("url").as_string());
}

std::unique_ptr<testutil::Process> start_nginx(const fs::path& work, const fs::path& root, const fs::path& crt,
                                               const fs::path& key, int workers, int& port, int& tls_port) {
  port = bench::free_loopback_port();
  tls_port = bench::free_loopback_port();
  std::ostringstream rules;
  rules << "  sendfile on;\n  tcp_nopush on;\n  types { application/octet-stream bin; }\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    listen 127.0.0.1:" << tls_port << " ssl http2;\n"
        << "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " << crt.string() << ";\n    ssl_certificate_key " << key.string() << ";\n"
        << "    root " << root.string() << ";\n  }\n";
  return bench::start_nginx(work, workers, rules.str(), 8192);
}


// ---- small files by wrk ----

// One wrk run against url: requests done and the servers' CPU ticks over it; 0 requests when
// wrk failed. With SYSCALLS=1 the servers' system calls are added to `calls`.
std::pair<long, long> wrk_run(const std::string& url, const std::vector<pid_t>& pids, const std::string& seconds,
                              std::vector<double>* calls = nullptr) {
  const std::string conns = env_or("WRK_CONNECTIONS", "64");
  auto perf = calls ? count_syscalls(pids) : nullptr;
  long t0 = cpu_ticks(pids);
  auto p = testutil::Process::start({.exe = env_or("WRK", "/usr/bin/wrk"),
                                     .args = {"-t2", "-c" + conns, "-d" + seconds + "s", url},
                                     .cwd = fs::temp_directory_path(),
                                     .env = testutil::base_env()});
  if (!p || !(*p)->wait_exit(std::chrono::seconds(std::stoi(seconds) + 60))) return {0, 0};
  long ticks = cpu_ticks(pids) - t0;
  if (perf) add_syscalls(*perf, *calls);
  std::string out = (*p)->out();
  auto at = out.find(" requests in ");
  if (at == std::string::npos) return {0, 0};
  auto start = out.rfind('\n', at);
  return {std::stol(out.substr(start == std::string::npos ? 0 : start + 1, at)), ticks};
}

// Pairs of wrk runs, ours and nginx in turn: requests/s and CPU per request of each.
void small_case(const std::string& ours_url, const std::vector<pid_t>& ours, const std::string& ref_url,
                const std::vector<pid_t>& ref, int pairs, const char* ref_name) {
  const std::string seconds = env_or("WRK_SECONDS", "10");
  wrk_run(ours_url, ours, "2");  // warm-up
  wrk_run(ref_url, ref, "2");
  long req[2] = {0, 0}, ticks[2] = {0, 0};
  std::vector<double> calls[2];
  for (int p = 0; p < pairs; ++p) {
    for (int k = 0; k < 2; ++k) {
      int side = p % 2 ? 1 - k : k;
      auto [n, t] = side == 0 ? wrk_run(ours_url, ours, seconds, &calls[0]) : wrk_run(ref_url, ref, seconds, &calls[1]);
      if (n == 0) std::printf("wrk failed against %s\n", side == 0 ? "ours" : ref_name);
      req[side] += n;
      ticks[side] += t;
    }
  }
  const double hz = double(::sysconf(_SC_CLK_TCK)), secs = double(pairs) * std::stod(seconds);
  double us[2];
  for (int side = 0; side < 2; ++side) {
    us[side] = req[side] ? double(ticks[side]) / hz * 1e6 / double(req[side]) : 0;
    std::printf("  %-6s %10.0f requests/s, server CPU %.1f us per request\n", side == 0 ? "ours" : ref_name,
                double(req[side]) / secs, us[side]);
  }
  for (size_t i = 0; i < kCounted.size() && !calls[0].empty() && !calls[1].empty(); ++i)
    std::printf("  %-34s ours %6.2f  %-6s %6.2f per request\n", kCounted[i].c_str(),
                req[0] ? calls[0][i] / double(req[0]) : 0.0, ref_name, req[1] ? calls[1][i] / double(req[1]) : 0.0);
  std::printf("  load average %s\n  cpu ratio %.2f (ours ÷ %s per request)\n  ratio %.2f (our rate ÷ %s's)\n",
              bench::load_average().c_str(), us[1] > 0 ? us[0] / us[1] : 0.0, ref_name,
              req[1] ? double(req[0]) / double(req[1]) : 0.0, ref_name);
}

// ---- idle keep-alive connections ----

struct IdleConn {
  IdleConn() = default;
  IdleConn(const IdleConn&) = delete;
  IdleConn& operator=(const IdleConn&) = delete;
  int fd = -1;
  SSL* ssl = nullptr;
  ~IdleConn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

bool idle_io(IdleConn& c, bool write, char* buf, size_t n) {
  while (n > 0) {
    long k = c.ssl ? (write ? SSL_write(c.ssl, buf, int(n)) : SSL_read(c.ssl, buf, int(n)))
                   : (write ? ::send(c.fd, buf, n, MSG_NOSIGNAL) : ::recv(c.fd, buf, n, 0));
    if (k <= 0) return false;
    if (!write) return true;  // a read returns what came
    buf += k;
    n -= size_t(k);
  }
  return true;
}

// Connects from 127.0.0.<1 + i / 500> (our server holds a share of TLS connections per
// address), sends one GET of path and reads the whole answer; the connection stays open.
bool idle_open(IdleConn& c, int port, SSL_CTX* tls, const std::string& path, size_t i) {
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + uint32_t(i / 500));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(port));
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (c.fd < 0 || ::bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return false;
  if (tls) {
    c.ssl = SSL_new(tls);
    SSL_set_fd(c.ssl, c.fd);
    if (SSL_connect(c.ssl) != 1) return false;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (!idle_io(c, true, req.data(), req.size())) return false;
  std::string got;
  char buf[16384];
  size_t want = std::string::npos;
  while (want == std::string::npos || got.size() < want) {
    long k = c.ssl ? SSL_read(c.ssl, buf, sizeof buf) : ::recv(c.fd, buf, sizeof buf, 0);
    if (k <= 0) return false;
    got.append(buf, size_t(k));
    auto end = got.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      auto cl = got.find("Content-Length: ");
      if (!got.starts_with("HTTP/1.1 200") || cl == std::string::npos || cl > end) return false;
      want = end + 4 + std::stoul(got.substr(cl + 16));
    }
  }
  return true;
}

long rss_kib(const std::vector<pid_t>& pids) {
  long sum = 0;
  for (pid_t p : pids) sum += std::max(0L, bench::proc_kib(p, "VmRSS"));
  return sum;
}

// The RSS growth per connection of `count` idle connections after a warm-up of 200; -1 when
// a connection failed.
double idle_kib_each(int port, SSL_CTX* tls, const std::string& path, const std::vector<pid_t>& pids, size_t count) {
  {
    std::vector<IdleConn> warm(200);
    for (size_t i = 0; i < warm.size(); ++i)
      if (!idle_open(warm[i], port, tls, path, i)) return -1;
  }
  std::this_thread::sleep_for(2s);
  const long before = rss_kib(pids);
  std::vector<IdleConn> held(count);
  for (size_t i = 0; i < count; ++i)
    if (!idle_open(held[i], port, tls, path, i)) {
      std::printf("  connection %zu failed\n", i);
      return -1;
    }
  std::this_thread::sleep_for(2s);
  return double(rss_kib(pids) - before) / double(count);
}

void idle_case(const char* title, int ours_port, const std::vector<pid_t>& ours, const std::string& ours_path,
               int ref_port, const std::vector<pid_t>& ref, const std::string& ref_path, const char* ref_name,
               SSL_CTX* tls, size_t count) {
  double o = idle_kib_each(ours_port, tls, ours_path, ours, count);
  double r = idle_kib_each(ref_port, tls, ref_path, ref, count);
  std::printf("%s, %zu idle keep-alive connections after one request each:\n", title, count);
  std::printf("  ours  %.1f KiB per connection\n  %-5s %.1f KiB per connection\n  memory ratio %.2f (ours ÷ %s)\n", o,
              ref_name, r, r > 0 ? o / r : 0.0, ref_name);
}
}  // namespace

int main() {
  const uint64_t size = std::stoull(env_or("SIZE_MIB", "512")) << 20;
  const int pairs = std::stoi(env_or("PAIRS", "5"));
  const int repeat = std::stoi(env_or("REPEAT", "2"));
  const int server_cpus = bench::pin_to_server_cpus();
  curl_global_init(CURL_GLOBAL_ALL);
  testutil::TempDir work;
  fs::path file = work / "big.bin";
  write_random(file, size);

  // Our server on the server CPUs (children inherit the affinity), plain first.
  auto srv = testutil::TestServer::start();
  if (!srv) {
    std::fprintf(stderr, "server: %s\n", srv.error().message.c_str());
    return 1;
  }
  bench::pinFromEnv("CLIENT_CPUS");
  auto acct = testutil::sign_up(**srv, "bench1", "10.77.0.1");
  {
    auto d = db::Db::open(((*srv)->data_dir() / "qiro.db").string());
    if (!d || !db::put_server_setting(**d, "max_upload_size_mb", "100000")) return 1;
  }
  std::string path = upload(**srv, acct, file);
  if (path.empty()) return 1;
  fs::path small_file = work / "small.bin";
  write_random(small_file, std::stoull(env_or("SMALL_KIB", "16")) << 10);
  std::string small_path = upload(**srv, acct, small_file);
  if (small_path.empty()) return 1;
  fs::path stored = (*srv)->data_dir() / "uploads" / fs::path(path).filename();
  // nginx's workers run as an unprivileged user: the copy and its folders are readable.
  fs::create_directories(work / "www");
  fs::copy_file(stored, work / "www" / "big.bin");
  fs::copy_file(small_file, work / "www" / "small.bin");
  fs::permissions(work / "www" / "small.bin", fs::perms(0644));
  fs::permissions(work.path(), fs::perms(0755));
  fs::permissions(work / "www", fs::perms(0755));
  fs::permissions(work / "www" / "big.bin", fs::perms(0644));
  fs::remove(file);
  evict(stored);
  evict(work / "www" / "big.bin");

  // HTTPS needs the certificate our server makes for itself: start it once with TLS, so
  // nginx gets the same one, and again in each case.
  auto start_server = [&](bool tls, int& port, const std::string& exe,
                          const fs::path& dir) -> std::unique_ptr<testutil::Process> {
    bench::pinFromEnv("SERVER_CPUS");
    testutil::Env e = testutil::base_env();
    e["PORT"] = "0";
    if (tls) {
      e.erase("TLS_AUTO");
      e["TLS_PORT"] = "0";
    } else {
      e["TLS_AUTO"] = "false";
    }
    auto p = testutil::Process::start({.exe = exe, .args = {}, .cwd = dir, .env = e});
    bench::pinFromEnv("CLIENT_CPUS");
    if (!p) return nullptr;
    if (!(*p)->wait_for("\"msg\":\"server listening\"", 30s)) return nullptr;
    // Its own record, not the redirect listener's ("HTTP redirect server listening").
    std::string out = (*p)->out() + (*p)->err();
    port = testutil::TestServer::parse_listening_port(out.substr(out.find("\"msg\":\"server listening\"")));
    return std::move(*p);
  };
  auto start_ours = [&](bool tls, int& port) { return start_server(tls, port, "", (*srv)->dir()); };
  auto stop = [](testutil::Process& p) {
    p.signal(SIGTERM);
    p.wait_exit(15s);
  };
  stop((*srv)->process());

  int tls_port = 0, plain_port = 0;
  auto ours = start_ours(true, tls_port);  // makes the certificate
  if (!ours) return 1;
  stop(*ours);
  bench::pinFromEnv("SERVER_CPUS");
  int ng_port = 0, ng_tls = 0;
  auto nginx = start_nginx(work / "nginx", work / "www", (*srv)->data_dir() / "qiro.crt",
                           (*srv)->data_dir() / "qiro.key", server_cpus, ng_port, ng_tls);
  bench::pinFromEnv("CLIENT_CPUS");
  if (!nginx) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  std::vector<pid_t> ng_pids = with_children(nginx->pid());
  // Another build as the reference: nginx's place in every case, on its own copy of the data.
  const std::string ref_bin = env_or("REF_BIN", "");
  std::unique_ptr<testutil::Process> ref_srv;
  if (!ref_bin.empty()) {
    fs::copy((*srv)->dir(), work / "ref", fs::copy_options::recursive);
    // Its copies are cached as a copy writes them: dropped, so both read back alike (evict).
    for (const auto& e : fs::recursive_directory_iterator(work / "ref"))
      if (e.is_regular_file()) evict(e.path());
    evict(stored);
  }
  auto ref_start = [&](bool tls) {
    if (ref_bin.empty()) return true;
    if (ref_srv) stop(*ref_srv);
    bench::pinFromEnv("SERVER_CPUS");
    ref_srv = start_server(tls, tls ? ng_tls : ng_port, ref_bin, work / "ref");
    bench::pinFromEnv("CLIENT_CPUS");
    if (!ref_srv) return false;
    ng_pids = {ref_srv->pid()};
    return true;
  };
  const char* ref_name = ref_bin.empty() ? "nginx" : "ref";
  const std::string big = ref_bin.empty() ? "/big.bin" : path, small_ref = ref_bin.empty() ? "/small.bin" : small_path;
  std::printf("servers on CPUs %s (ours: %d I/O threads; nginx: %zu processes), client on CPUs %s\n",
              env_or("SERVER_CPUS", "").c_str(), server_cpus, ng_pids.size(), env_or("CLIENT_CPUS", "").c_str());

  const std::string cases = "," + env_or("CASES", "plain,h1,h2,small,idle") + ",";
  bool ok = true;
  if (cases.find(",plain,") != std::string::npos) {
    ours = start_ours(false, plain_port);
    if (!ours || !ref_start(false)) return 1;
    ok = run_case("plain HTTP/1.1", {"ours", "http://127.0.0.1:" + std::to_string(plain_port) + path, {ours->pid()}},
                  {ref_name, "http://127.0.0.1:" + std::to_string(ng_port) + big, ng_pids}, pairs, repeat, size);
    stop(*ours);
  }
  for (auto [key, title, version] : {std::tuple{",h1,", "HTTPS over HTTP/1.1", long(CURL_HTTP_VERSION_1_1)},
                                     std::tuple{",h2,", "HTTPS over HTTP/2", long(CURL_HTTP_VERSION_2TLS)}}) {
    if (cases.find(key) == std::string::npos) continue;
    ours = start_ours(true, tls_port);
    if (!ours || !ref_start(true)) return 1;
    ok = run_case(title, {"ours", "https://127.0.0.1:" + std::to_string(tls_port) + path, {ours->pid()}, version},
                  {ref_name, "https://127.0.0.1:" + std::to_string(ng_tls) + big, ng_pids, version}, pairs, repeat,
                  size) &&
         ok;
    stop(*ours);
  }
  if (cases.find(",small,") != std::string::npos) {
    for (bool secure : {false, true}) {
      ours = start_ours(secure, secure ? tls_port : plain_port);
      if (!ours || !ref_start(secure)) return 1;
      std::printf("%s KiB file, %s, wrk with %s connections, %d pairs:\n", env_or("SMALL_KIB", "16").c_str(),
                  secure ? "HTTPS/1.1" : "plain HTTP/1.1", env_or("WRK_CONNECTIONS", "64").c_str(), pairs);
      const std::string scheme = secure ? "https://127.0.0.1:" : "http://127.0.0.1:";
      small_case(scheme + std::to_string(secure ? tls_port : plain_port) + small_path, {ours->pid()},
                 scheme + std::to_string(secure ? ng_tls : ng_port) + small_ref, ng_pids, pairs, ref_name);
      stop(*ours);
    }
  }
  if (cases.find(",idle,") != std::string::npos) {
    const size_t count = std::stoul(env_or("IDLE", "2000"));
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
    SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
    for (bool secure : {false, true}) {
      ours = start_ours(secure, secure ? tls_port : plain_port);
      if (!ours || !ref_start(secure)) return 1;
      idle_case(secure ? "HTTPS/1.1" : "plain HTTP/1.1", secure ? tls_port : plain_port, {ours->pid()}, small_path,
                secure ? ng_tls : ng_port, ng_pids, small_ref, ref_name, secure ? tls : nullptr, count);
      stop(*ours);
    }
    SSL_CTX_free(tls);
  }
  if (ref_srv) stop(*ref_srv);
  stop(*nginx);
  return ok ? 0 : 1;
}
