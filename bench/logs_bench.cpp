// make bench-logs: the server-log viewer over a 50 MiB live file (the first page and
// filtered reads), the statistics route with 10,000 upload files, and the metrics route.
// Each figure is over loopback HTTP against the real binary.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "proc_status.h"
#include "testutil/accounts.h"
#include "testutil/test_server.h"

using namespace qirova;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

static double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Times `n` requests; prints p50, p99 and max; false when one failed.
static bool timed(const char* what, int n, const std::function<bool()>& call) {
  std::vector<double> lat;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!call()) return std::fprintf(stderr, "%s: request failed\n", what), false;
    lat.push_back(ms_since(t0));
  }
  std::sort(lat.begin(), lat.end());
  std::printf("%-58s n=%-4d p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", what, n, lat[n / 2],
              lat[std::min(n - 1, n * 99 / 100)], lat[n - 1]);
  return true;
}

// Appends about `bytes` of lines made by `line(i)` to the file.
static void fill(const fs::path& p, size_t bytes, const std::function<std::string(int)>& line) {
  std::ofstream out(p, std::ios::app | std::ios::binary);
  size_t written = 0;
  for (int i = 0; written < bytes; ++i) {
    std::string l = line(i);
    out << l;
    written += l.size();
  }
}

int main() {
  auto s = testutil::TestServer::start();
  if (!s) return std::fprintf(stderr, "%s\n", s.error().message.c_str()), 1;
  auto& srv = **s;
  auto owner = testutil::sign_up(srv, "owner1", "10.5.0.1");
  const fs::path log = srv.data_dir() / "qiro.log";
  const pid_t pid = srv.process().pid();
  auto get = [&](const std::string& path) {
    return [&srv, &owner, path] { return testutil::call_as(srv, "GET", path, owner).status == 200; };
  };

  // 50 MiB of access lines (~110 bytes each) with a raw line every 50.
  auto t = Clock::now();
  fill(log, 50u << 20, [](int i) {
    if (i % 50 == 49) return fmt::format("time=2026-01-02T15:04:05Z level=INFO msg=\"tick {}\"\n", i);
    return fmt::format("[ACCESS] 2026/01/02 - 15:04:05 | {} |      1.25ms |       127.0.0.1 | GET     \"/api/item/{}\"\n",
                       i % 7 == 0 ? 404 : 200, i);
  });
  std::printf("50 MiB log of access lines written in %.1f s\n", ms_since(t) / 1000);
  const long rss0 = bench::proc_kib(pid, "VmHWM");
  bool ok = timed("first page (lines=200)", 100, get("/api/admin/logs?lines=200")) &&
            timed("largest page (lines=2000)", 50, get("/api/admin/logs?lines=2000")) &&
            timed("filtered: grep, no match (8,000 lines read)", 50, get("/api/admin/logs?lines=2000&grep=zz-none")) &&
            timed("filtered: level=error (8,000 lines read)", 50, get("/api/admin/logs?lines=2000&level=error"));

  // Long lines: 8,000 of them pass 16 MiB, so the filtered read covers the whole window.
  std::ofstream(log, std::ios::trunc).close();
  fill(log, 50u << 20, [](int i) { return fmt::format("raw {} {}\n", i, std::string(4000, 'x')); });
  ok = ok && timed("filtered over the 16 MiB window (4 KiB lines)", 20,
                   get("/api/admin/logs?lines=2000&grep=zz-none"));
  const long rss1 = bench::proc_kib(pid, "VmHWM");
  std::printf("server peak RSS %ld -> %ld KiB over the log reads (+%ld KiB)\n", rss0, rss1, rss1 - rss0);
  std::ofstream(log, std::ios::trunc).close();

  // 10,000 upload files in 100 folders.
  t = Clock::now();
  for (int d = 0; d < 100; ++d) {
    fs::path dir = srv.data_dir() / "uploads" / fmt::format("b{:02}", d);
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) std::ofstream(dir / fmt::format("f{:03}.bin", f)) << std::string(512, 'u');
  }
  std::printf("10,000 upload files written in %.1f s\n", ms_since(t) / 1000);
  ok = ok && timed("GET /api/admin/stats (10,000 upload files)", 50, get("/api/admin/stats")) &&
       timed("GET /api/admin/system-metrics", 500, get("/api/admin/system-metrics")) &&
       timed("GET /api/ping (loopback request floor)", 500, [&] { return srv.get("/api/ping")->status == 200; });
  return ok ? 0 : 1;
}
