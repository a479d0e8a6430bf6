// App catalogue under reloads (make bench-app-catalogue), against the real binary on
// port 0: an extra app of 200 files / 45 MiB is copied into qiroIO/apps, then
//  - the time of one reload (POST /api/io-apps/reload, answered once the new map is in),
//  - the content hash of that folder alone (the reload's hashing share),
//  - GET /api/io-apps latency idle, and while reloads run back to back.
//   app_catalogue_bench [reloads=20] [readers=4]
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "bench/load_common.h"
#include "io/manifest.h"

using namespace qirova;
using namespace qirova::bench;
namespace fs = std::filesystem;

namespace {

// Counts the manifest and the index page too, so the loop below writes 198 blobs beside those two.
constexpr int kFiles = 200;
constexpr size_t kTotalBytes = 45u << 20;

// The assets folder has to exist first, since an ofstream creates files but not directories. A
// fixed seed gives the same bytes on each run, so hash and reload times can be compared between
// runs.
void write_bulk_app(const fs::path& dir) {
  fs::create_directories(dir / "assets");
  std::ofstream(dir / "manifest.json") << R"({"id":"bulk","name":"Bulk","version":"1.0.0","entry":"index.html"})";
  std::ofstream(dir / "index.html") << "<!doctype html><title>bulk</title>";
  std::mt19937_64 rng(72);
  // 47,185,920 / 200 gives 235,929 bytes per blob, so 198 blobs come to about 44.6 MiB.
  std::string buf(kTotalBytes / kFiles, '\0');
  for (int i = 0; i < kFiles - 2; ++i) {
    // Fills whole 8-byte words only: 29,491 words cover 235,928 bytes, and the last byte of the
    // buffer stays zero.
    for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(buf.data() + k, &v, 8);
    }
    // The temporary stream is flushed and closed at the end of the statement, so each blob is
    // written out before the next begins.
    std::ofstream(dir / "assets" / ("blob" + std::to_string(i) + ".bin"), std::ios::binary) << buf;
  }
}

struct Stats {
  double p50, p99, max;
  size_t n;
};
// Sorts its own copy, so the caller's samples keep their order. The list must not be empty: size()
// - 1 would wrap and back() would have no element. A quantile is the element at q * n rounded
// down: with 200 samples p50 is index 100 and p99 index 198; with 3 samples the median is index 1.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
  return {at(0.50), at(0.99), v.back(), v.size()};
}

// GET /api/io-apps without a token (a public route); -1 on anything but 200.
double list_once(LoadServer& s) {
  testutil::HttpRequest req;
  req.method = "GET";
  req.url = s.server->url("/api/io-apps");
  req.timeout = 10s;
  auto t = Clock::now();
  auto r = testutil::http_do(req);
  // Taken before the body is searched, so the search below doesn't count as latency.
  double ms = ms_since(t);
  // A 200 whose body lacks the bulk app also gives -1, so a list that loses the app during a
  // reload counts as a failure.
  return r && r->status == 200 && r->body.find("\"bulk\"") != std::string::npos ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int reloads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  int readers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  LoadServer s;
  if (!s.start()) return 1;
  s.user("own", "owner");
  fs::path bulk = s.server->data_dir() / "qiroIO" / "apps" / "bulk";
  write_bulk_app(bulk);
  auto first = s.call("own", "POST", "/api/io-apps/reload");
  if (first.status != 200) return std::fprintf(stderr, "reload: %d %s\n", first.status, first.body.c_str()), 1;
  if (list_once(s) < 0) return std::fprintf(stderr, "the bulk app is not listed\n"), 1;
  std::printf("extra app: %d files, %.1f MiB\n", kFiles, double(kTotalBytes) / (1 << 20));

  // Hashed in this process, not in the server; only the time is kept.
  std::vector<double> hash_ms;
  for (int i = 0; i < 3; ++i) {
    auto t = Clock::now();
    (void)io::ComputeContentHash(bulk.string());
    hash_ms.push_back(ms_since(t));
  }
  auto h = stats(hash_ms);
  std::printf("content hash of the extra app alone (in process): median %.1f ms\n", h.p50);

  std::vector<double> idle;
  for (int i = 0; i < 200; ++i) {
    double ms = list_once(s);
    if (ms < 0) return std::fprintf(stderr, "idle list failed\n"), 1;
    idle.push_back(ms);
  }
  auto id = stats(idle);
  std::printf("GET /api/io-apps idle: p50 %.2f ms, p99 %.2f ms, max %.2f ms (n=%zu)\n", id.p50, id.p99, id.max, id.n);

  // These two are shared between the threads, hence atomic. The sample vectors need no lock:
  // reload_ms has one writer, each reader fills its own per[k], and main reads them only after the
  // joins.
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<double> reload_ms;
  std::thread reloader([&] {
    for (int i = 0; i < reloads; ++i) {
      auto t = Clock::now();
      auto r = s.call("own", "POST", "/api/io-apps/reload");
      reload_ms.push_back(ms_since(t));
      if (r.status != 200) ++failures;
    }
    // Tells the readers to stop; a request already in flight still finishes and is counted.
    done = true;
  });
  std::vector<std::vector<double>> per(readers);
  std::vector<std::thread> threads;
  for (int k = 0; k < readers; ++k)
    threads.emplace_back([&, k] {
      // Bounded in count as well as by the reloads' end.
      for (int i = 0; i < 20000 && !done; ++i) {
        double ms = list_once(s);
        if (ms < 0) ++failures;
        else per[k].push_back(ms);
      }
    });
  reloader.join();
  for (auto& t : threads) t.join();
  std::vector<double> during;
  for (auto& v : per) during.insert(during.end(), v.begin(), v.end());
  auto r = stats(reload_ms);
  std::printf("reload (POST /api/io-apps/reload, %d back to back): median %.1f ms, max %.1f ms\n", reloads, r.p50,
              r.max);
  // stats() can't take an empty list, which is what remains if every read failed.
  if (during.empty()) return std::fprintf(stderr, "no list answered during reloads\n"), 1;
  auto d = stats(during);
  std::printf("GET /api/io-apps during reloads (%d readers): p50 %.2f ms, p99 %.2f ms, max %.2f ms (n=%zu)\n", readers,
              d.p50, d.p99, d.max, d.n);
  std::printf("failed requests: %d\n", failures.load());
  // The target needs both the p99 and zero failures, but the exit code follows the failures alone:
  // a p99 of 6 ms prints "NOT met" and still returns 0.
  std::printf("target list p99 < 5 ms during reloads: %s\n", d.p99 < 5.0 && failures == 0 ? "met" : "NOT met");
  return failures == 0 ? 0 : 1;
}
