// Slow readers of files over TLS against the real binary (make bench-slow-readers): READERS
// HTTP/1.1 connections with a small receive buffer reading a 2 MiB upload 32 bytes at a time,
// then as many HTTP/2 connections with a 65,535-byte window doing the same, then as many
// HTTP/1.1 readers of a 228-byte file. For each: the server's idle RSS, its peak while they
// read, and its RSS 10 s after they closed (growth over idle), with a health check a second
// meanwhile.
// With ADDRESSES (make bench-file-crowd), one crowd instead: READERS such HTTP/1.1 readers of
// the 2 MiB file from each of 127.0.0.2, 127.0.0.3, … (ADDRESSES of them) while another
// client (127.0.0.1) fetches a 10 KiB file 20 times: the statuses of its answers and of the
// readers' (read on until each has one, a minute at most), the RSS as above, and the server's WARNs about file answers it refused and the
// addresses they name. The crowd's cost to the host: the machine's TCP memory (/proc/net/sockstat,
// in pages) before and at its peak, beside the hard limit tcp_mem[2] all sockets share; and a
// FAST_MIB (512; 0: none) HTTPS download from 127.0.0.254 at full speed, FAST_RUNS (3) times each
// alone before the crowd, while the crowd reads, and alone after it ("fast download ratio": the
// median during ÷ the median alone).
// Loopback only; bounded in count (READERS, ADDRESSES, 20 fetches) and time (SECONDS of
// reading per case, the download 120 s at most).
//   slow_readers [readers] [seconds] [addresses]   (default 1000 10, no crowd)
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_status.h"
#include "testutil/process.h"
#include "testutil/raw_socket.h"
#include "testutil/slow_readers.h"

using namespace qirova;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kBig = "/uploads/msg_0a1b2c3d_big.bin";
constexpr const char* kSmall = "/uploads/msg_4e5f6a7b_small.bin";
constexpr const char* kRefusedWarn = "[security] file answers refused for want of memory (503)";
constexpr const char* kFast = "/uploads/msg_8c9d0e1f_fast.bin";
constexpr const char* kFastFrom = "127.0.0.254";

struct Case {
  const char* name;
  const char* path;
  bool h2;
};

struct Server {
  testutil::TempDir dir;
  std::unique_ptr<testutil::Process> proc;
  int tls_port = 0;
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(tls_port) + path; }
  long rss() const { return bench::proc_kib(proc->pid(), "VmRSS"); }
};

double mib(long kib) { return double(kib) / 1024.0; }

// The machine's TCP memory in pages ("TCP: ... mem N" of /proc/net/sockstat), -1 unknown.
long tcp_mem_pages() {
  std::ifstream in("/proc/net/sockstat");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("TCP:")) continue;
    if (auto at = line.find(" mem "); at != std::string::npos) return std::strtol(line.c_str() + at + 5, nullptr, 10);
  }
  return -1;
}

// tcp_mem[2]: the pages past which the kernel refuses TCP memory to every socket.
long tcp_mem_limit_pages() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_mem");
  long low = 0, pressure = 0, high = -1;
  in >> low >> pressure >> high;
  return high;
}

double pages_mib(long pages) { return double(pages) * double(::sysconf(_SC_PAGESIZE)) / double(1 << 20); }

// One whole HTTPS/1.1 download from `from` at full speed: MB/s, 0 when it failed.
double download_mbs(const std::string& url, const char* from) {
  CURL* h = curl_easy_init();
  const std::string iface = std::string("host!") + from;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_INTERFACE, iface.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  const auto t0 = std::chrono::steady_clock::now();
  long status = 0;
  curl_off_t bytes = 0;
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
  }
  curl_easy_cleanup(h);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return status == 200 && secs > 0 ? double(bytes) / 1e6 / secs : 0;
}

size_t env_count(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoul(v, nullptr, 10) : fallback;
}

struct Speeds {
  std::vector<double> mbs;
  void add(size_t runs, const std::string& url) {
    for (size_t i = 0; i < runs; ++i) mbs.push_back(download_mbs(url, kFastFrom));
  }
  double median() const {
    if (mbs.empty()) return 0;
    std::vector<double> v = mbs;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::string text() const {
    std::string out;
    for (double x : mbs) out += (out.empty() ? "" : " ") + std::to_string(long(x));
    return out;
  }
};

// The binary in its default mode (TLS, self-signed) with the files in its uploads folder.
bool start(Server& s, size_t fast) {
  s.tls_port = testutil::free_port();
  testutil::Env e = testutil::base_env();
  e.erase("TLS_AUTO");  // self-signed
  e["PORT"] = std::to_string(testutil::free_port());
  e["TLS_PORT"] = std::to_string(s.tls_port);
  e["JWT_SECRET"] = "slow-readers-bench-secret-3f81c2a7d95e";
  e["EMAIL_ENABLED"] = "false";
  auto started = testutil::Process::start({.args = {}, .cwd = s.dir.path(), .env = e});
  if (!started) {
    std::fprintf(stderr, "server did not start: %s\n", started.error().message.c_str());
    return false;
  }
  s.proc = std::move(*started);
  if (!s.proc->wait_for("\"msg\":\"server listening\"", 60s)) {
    std::fprintf(stderr, "server did not listen:\n%s\n", s.proc->err().c_str());
    return false;
  }
  const fs::path uploads = s.dir.path() / "data" / "uploads";
  fs::create_directories(uploads);
  std::ofstream(uploads / fs::path(kBig).filename(), std::ios::binary) << std::string(2 << 20, 'q');
  std::ofstream(uploads / fs::path(kSmall).filename(), std::ios::binary) << std::string(10 << 10, 's');
  std::ofstream(uploads / "small.css", std::ios::binary) << std::string(228, 'c');
  if (fast > 0) {
    std::ofstream out(uploads / fs::path(kFast).filename(), std::ios::binary);
    const std::string mib(1 << 20, 'f');
    for (size_t i = 0; i < fast; ++i) out << mib;
  }
  return true;
}

// A few whole downloads, then the server's RSS once the trimmer followed them.
long warm_idle(const Server& s, const char* path, bool h2) {
  for (int i = 0; i < 8; ++i) testutil::fetch_tls(s.url(path), h2);
  std::this_thread::sleep_for(4s);
  return s.rss();
}

// The RSS 10 s after the readers left, with a health check a second meanwhile.
long rss_after(const Server& s) {
  long after = s.rss();
  for (int i = 0; i < 20; ++i) {
    if (i % 2 == 0) testutil::fetch_tls(s.url("/health"), false);
    std::this_thread::sleep_for(500ms);
    after = s.rss();
  }
  return after;
}

void run_case(const Server& s, const Case& c, size_t readers, int seconds) {
  const long idle = warm_idle(s, c.path, c.h2);
  long peak = idle;
  uint64_t got = 0;
  size_t dropped = 0;
  {
    testutil::SlowReaders r;
    auto opened = r.open({.port = s.tls_port, .path = c.path, .h2 = c.h2}, readers,
                         std::chrono::steady_clock::now() + 300s);
    if (!opened) std::fprintf(stderr, "%s: %s (%zu open)\n", c.name, opened.error().message.c_str(), r.size());
    peak = std::max(peak, s.rss());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      r.nibble(32);
      peak = std::max(peak, s.rss());
      std::this_thread::sleep_for(500ms);
    }
    got = r.received();
    dropped = r.closed_by_server();
  }
  const long after = rss_after(s);
  std::printf("%-28s idle %6.1f  peak %6.1f (+%.1f)  10 s after close %6.1f (+%.1f)  [%llu bytes read, %zu dropped]\n",
              c.name, mib(idle), mib(peak), mib(peak - idle), mib(after), mib(after - idle),
              (unsigned long long)got, dropped);
  std::fflush(stdout);
}

std::string statuses_text(const std::map<int, size_t>& by) {
  std::ostringstream out;
  for (const auto& [status, n] : by) out << (out.tellp() > 0 ? ", " : "") << n << " × " << (status ? std::to_string(status) : "none yet");
  return out.str();
}

// The server's WARNs about refused file answers: how many, the refusals they count, which of
// the addresses they name, and the first few lines themselves.
void report_refusal_log(const Server& s, size_t addresses) {
  const std::string log = s.proc->out() + s.proc->err();
  size_t lines = 0;
  uint64_t refused = 0;
  std::map<std::string, bool> named;
  for (size_t a = 0; a <= addresses; ++a) named["127.0.0." + std::to_string(a + 1)] = false;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(kRefusedWarn) == std::string::npos) continue;
    if (++lines <= 4) std::printf("  %.400s\n", line.c_str());
    if (auto at = line.find("\"refused\":"); at != std::string::npos) refused += std::strtoull(line.c_str() + at + 10, nullptr, 10);
    for (auto& [addr, seen] : named) seen = seen || line.find("\"" + addr + "\"") != std::string::npos;
  }
  std::printf("log: %zu \"%s\" WARN line(s) counting %llu refusals; addresses named:", lines, kRefusedWarn,
              (unsigned long long)refused);
  for (const auto& [addr, seen] : named)
    if (seen) std::printf(" %s", addr.c_str());
  std::printf("%s\n", lines ? "" : " (none)");
}

// ADDRESSES × READERS slow readers of the 2 MiB file, and 20 fetches of the 10 KiB one by
// another client meanwhile.
void run_crowd(const Server& s, size_t readers, int seconds, size_t addresses, size_t fast) {
  warm_idle(s, kSmall, false);
  const long idle = warm_idle(s, kBig, false);
  long peak = idle;
  const size_t fast_runs = fast ? std::max<size_t>(env_count("FAST_RUNS", 3), 1) : 0;
  Speeds alone, during;
  alone.add(fast_runs, s.url(kFast));
  const long tcp_idle = tcp_mem_pages();
  long tcp_peak = tcp_idle;
  std::atomic<bool> fast_done{fast == 0};
  std::thread fast_download;
  std::vector<std::map<int, size_t>> readers_by(addresses);
  std::map<int, size_t> small_by;
  size_t dropped = 0;
  {
    std::vector<std::unique_ptr<testutil::SlowReaders>> crowd;  // one per address
    for (size_t a = 0; a < addresses; ++a) {
      const std::string from = "127.0.0." + std::to_string(a + 2);
      auto& r = *crowd.emplace_back(std::make_unique<testutil::SlowReaders>());
      auto opened = r.open({.port = s.tls_port, .path = kBig, .from = from}, readers,
                           std::chrono::steady_clock::now() + 300s);
      peak = std::max(peak, s.rss());
      tcp_peak = std::max(tcp_peak, tcp_mem_pages());
      if (!opened) {
        std::fprintf(stderr, "%s: %s (%zu open)\n", from.c_str(), opened.error().message.c_str(), r.size());
        break;
      }
    }
    // Every reader is in: the fast download runs while they read.
    if (fast) fast_download = std::thread([&] {
      during.add(fast_runs, s.url(kFast));
      fast_done = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    size_t fetched = 0;
    while (std::chrono::steady_clock::now() < end || fetched < 20 || !fast_done) {
      tcp_peak = std::max(tcp_peak, tcp_mem_pages());
      for (auto& r : crowd) r->nibble(32);
      if (fetched < 20) {
        ++small_by[int(testutil::fetch_tls(s.url(kSmall), false))];
        ++fetched;
      }
      peak = std::max(peak, s.rss());
      std::this_thread::sleep_for(500ms);
    }
    // A reader whose window stayed shut may see its status line late (the sender's probes
    // back off): read on until every reader has one, for a minute at most.
    auto waiting = [&] {
      size_t n = 0;
      for (auto& r : crowd) n += r->statuses()[0];
      return n;
    };
    const auto late = std::chrono::steady_clock::now() + 60s;
    while (waiting() > 0 && std::chrono::steady_clock::now() < late) {
      for (auto& r : crowd) r->nibble(32);
      peak = std::max(peak, s.rss());
      std::this_thread::sleep_for(500ms);
    }
    if (fast_download.joinable()) fast_download.join();
    tcp_peak = std::max(tcp_peak, tcp_mem_pages());
    for (size_t a = 0; a < crowd.size(); ++a) {
      readers_by[a] = crowd[a]->statuses();
      dropped += crowd[a]->closed_by_server();
    }
  }
  const long after = rss_after(s);
  alone.add(fast_runs, s.url(kFast));
  std::printf("%zu addresses × %zu TLS slow readers of a 2 MiB file, %d s of reading\n", addresses, readers, seconds);
  for (size_t a = 0; a < addresses; ++a)
    std::printf("  127.0.0.%zu readers' answers: %s\n", a + 2, statuses_text(readers_by[a]).c_str());
  std::printf("  %zu readers closed by the server\n", dropped);
  std::printf("small answered 200 in %zu of 20 (%s)\n", small_by[200], statuses_text(small_by).c_str());
  std::printf("server RSS MiB: idle %.1f  peak %.1f (+%.1f)  10 s after close %.1f (+%.1f)\n", mib(idle), mib(peak),
              mib(peak - idle), mib(after), mib(after - idle));
  report_refusal_log(s, addresses);
  const long limit = tcp_mem_limit_pages();
  std::printf("machine TCP memory: idle %ld pages (%.0f MiB), peak %ld pages (%.0f MiB) = %.1f%% of tcp_mem[2] %ld pages (%.0f MiB)\n",
              tcp_idle, pages_mib(tcp_idle), tcp_peak, pages_mib(tcp_peak), limit > 0 ? 100.0 * double(tcp_peak) / double(limit) : 0.0,
              limit, pages_mib(limit));
  if (fast) {
    std::printf("fast download of %zu MiB from %s, MB/s: alone %s (before, then after), during the crowd %s; "
                "fast download ratio %.2f (median %.0f ÷ %.0f)\n",
                fast, kFastFrom, alone.text().c_str(), during.text().c_str(),
                alone.median() > 0 ? during.median() / alone.median() : 0.0, during.median(), alone.median());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t readers = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const size_t addresses = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
  if (readers == 0 || readers > 20000 || seconds <= 0 || seconds > 600 || addresses > 50) {
    std::fprintf(stderr, "usage: slow_readers [readers 1..20000] [seconds 1..600] [addresses 1..50]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const rlim_t files = bench::raise_open_files();
  const size_t sockets = readers * std::max<size_t>(addresses, 1);
  if (files < sockets + 64) {
    std::fprintf(stderr, "open file limit %lu is below %zu readers\n", (unsigned long)files, sockets);
    return 2;
  }
  std::printf("open file limit %lu (client and server each) for %zu readers\n", (unsigned long)files, sockets);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  Server s;
  const size_t fast = addresses > 0 ? env_count("FAST_MIB", 512) : 0;
  if (!start(s, fast)) return 1;
  if (addresses > 0) {
    run_crowd(s, readers, seconds, addresses, fast);
  } else {
    const Case cases[] = {{"2 MiB, HTTP/1.1", kBig, false},
                          {"2 MiB, HTTP/2 window 65535", kBig, true},
                          {"228 B, HTTP/1.1", "/uploads/small.css", false}};
    std::printf("%zu readers per case, %d s of reading, server RSS in MiB (growth over idle)\n", readers, seconds);
    for (const auto& c : cases) run_case(s, c, readers, seconds);
  }
  s.proc->signal(SIGTERM);
  s.proc->wait_exit(15s);
  return 0;
}
