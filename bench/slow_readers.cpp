// Slow readers of files over TLS against the real binary (make bench-slow-readers): READERS
// HTTP/1.1 connections with a small receive buffer reading a 2 MiB upload 32 bytes at a time,
// then as many HTTP/2 connections with a 65,535-byte window doing the same, then as many
// HTTP/1.1 readers of a 228-byte file. For each: the server's idle RSS, its peak while they
// read, and its RSS 10 s after they closed (growth over idle), with a health check a second
// meanwhile. Loopback only; bounded in
// count (READERS) and time (SECONDS of reading per case).
//   slow_readers [readers] [seconds]   (default 1000 10)
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/proc_status.h"
#include "testutil/process.h"
#include "testutil/raw_socket.h"
#include "testutil/slow_readers.h"

using namespace qirova;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Case {
  const char* name;
  const char* path;
  bool h2;
};

}  // namespace

int main(int argc, char** argv) {
  const size_t readers = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  if (readers == 0 || readers > 20000 || seconds <= 0 || seconds > 600) {
    std::fprintf(stderr, "usage: slow_readers [readers 1..20000] [seconds 1..600]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < readers + 64) {
    std::fprintf(stderr, "open file limit %lu is below %zu readers\n", (unsigned long)rl.rlim_cur, readers);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  testutil::TempDir dir;
  const int tls_port = testutil::free_port();
  testutil::Env e = testutil::base_env();
  e.erase("TLS_AUTO");  // self-signed
  e["PORT"] = std::to_string(testutil::free_port());
  e["TLS_PORT"] = std::to_string(tls_port);
  e["JWT_SECRET"] = "slow-readers-bench-secret-3f81c2a7d95e";
  e["EMAIL_ENABLED"] = "false";
  auto started = testutil::Process::start({.args = {}, .cwd = dir.path(), .env = e});
  if (!started) {
    std::fprintf(stderr, "server did not start: %s\n", started.error().message.c_str());
    return 1;
  }
  auto& proc = **started;
  if (!proc.wait_for("\"msg\":\"server listening\"", 60s)) {
    std::fprintf(stderr, "server did not listen:\n%s\n", proc.err().c_str());
    return 1;
  }
  const fs::path uploads = dir.path() / "data" / "uploads";
  fs::create_directories(uploads);
  std::ofstream(uploads / "msg_0a1b2c3d_big.bin", std::ios::binary) << std::string(2 << 20, 'q');
  std::ofstream(uploads / "small.css", std::ios::binary) << std::string(228, 'c');
  auto rss = [&] { return bench::proc_kib(proc.pid(), "VmRSS"); };

  const Case cases[] = {{"2 MiB, HTTP/1.1", "/uploads/msg_0a1b2c3d_big.bin", false},
                        {"2 MiB, HTTP/2 window 65535", "/uploads/msg_0a1b2c3d_big.bin", true},
                        {"228 B, HTTP/1.1", "/uploads/small.css", false}};
  std::printf("%zu readers per case, %d s of reading, server RSS in MiB (growth over idle)\n", readers, seconds);
  for (const auto& c : cases) {
    const std::string url = "https://127.0.0.1:" + std::to_string(tls_port) + c.path;
    for (int i = 0; i < 8; ++i) testutil::fetch_tls(url, c.h2);
    std::this_thread::sleep_for(4s);  // the trimmer follows the warm-up
    const long idle = rss();
    long peak = idle;
    uint64_t got = 0;
    size_t dropped = 0;
    {
      testutil::SlowReaders r;
      auto opened = r.open({.port = tls_port, .path = c.path, .h2 = c.h2}, readers,
                           std::chrono::steady_clock::now() + 300s);
      if (!opened) std::fprintf(stderr, "%s: %s (%zu open)\n", c.name, opened.error().message.c_str(), r.size());
      peak = std::max(peak, rss());
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (std::chrono::steady_clock::now() < end) {
        r.nibble(32);
        peak = std::max(peak, rss());
        std::this_thread::sleep_for(500ms);
      }
      got = r.received();
      dropped = r.closed_by_server();
    }
    // Ordinary traffic goes on meanwhile: a health check every second.
    const std::string health = "https://127.0.0.1:" + std::to_string(tls_port) + "/health";
    long after = rss();
    for (int i = 0; i < 20; ++i) {
      if (i % 2 == 0) testutil::fetch_tls(health, false);
      std::this_thread::sleep_for(500ms);
      after = rss();
    }
    auto mib = [](long kib) { return double(kib) / 1024.0; };
    std::printf("%-28s idle %6.1f  peak %6.1f (+%.1f)  10 s after close %6.1f (+%.1f)  [%llu bytes read, %zu dropped]\n",
                c.name, mib(idle), mib(peak), mib(peak - idle), mib(after), mib(after - idle),
                (unsigned long long)got, dropped);
    std::fflush(stdout);
  }
  proc.signal(SIGTERM);
  proc.wait_exit(15s);
  return 0;
}
