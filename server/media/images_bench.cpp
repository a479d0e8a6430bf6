// make bench-images: generateImageDerivatives on a photo-like 4000x3000 JPEG (q90), as
// an avatar (thumbnail only) and as a message (thumbnail and preview), on one thread and
// with 8 concurrent callers: images/s, p99 ms and the process's peak RSS.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "media/derivatives.h"

using namespace qirova::media;
namespace fs = std::filesystem;

namespace {

// Linux reports this in KiB. It is a high-water mark for the whole process and never falls, so
// each run's figure includes the runs before it.
long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

std::string photo_like(int w, int h) {
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(size_t(w) * h * 4);
  // The fixed seed gives the same noise, and so the same source picture, each time.
  std::mt19937 rng(42);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgba[(size_t(y) * w + x) * 4];
      int n = int(rng() % 24);
      p[0] = uint8_t(std::clamp(int(128 + 100 * std::sin(x / 300.0)) + n, 0, 255));
      p[1] = uint8_t(std::clamp(int(128 + 100 * std::cos(y / 200.0)) + n, 0, 255));
      // Blue is the channel that needs the clamp: at the far corner of 4000x3000 it is 6998 / 30 =
      // 233, and noise of 23 makes 256. Red and green stay at 251 or below.
      p[2] = uint8_t(std::clamp((x + y) / 30 % 256 + n, 0, 255));
      p[3] = 255;
    }
  return *encodeJPEG(img, 90);
}

void run(const fs::path& dir, const std::string& purpose, int callers, int per_caller) {
  std::vector<double> ms;
  std::mutex mu;
  // Shared by the callers so that no two use the same file name. It restarts at 0 in each run, and
  // copy_file refuses an existing target, so the clean-up at the end must leave only the source.
  std::atomic<int> seq{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < callers; ++c)
    ts.emplace_back([&] {
      for (int i = 0; i < per_caller; ++i) {
        std::string stem = "bench_" + std::to_string(seq++);
        fs::copy_file(dir / "src.jpg", dir / (stem + ".jpg"));
        // The copy is outside the per-image time but inside the total behind images/s.
        auto a = std::chrono::steady_clock::now();
        auto r = generateImageDerivatives({.dir = dir.string(), .name = stem + ".jpg", .stem = stem,
                                           .mime = "image/jpeg", .purpose = purpose});
        double d = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
        if (r.Thumb.empty()) std::fprintf(stderr, "no thumbnail!\n");
        std::lock_guard lk(mu);
        ms.push_back(d);
      }
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::sort(ms.begin(), ms.end());
  // Nearest-rank index: 40 samples give ceil(39.6) - 1 = 39, the slowest one, and 10 samples
  // likewise give the last.
  double p99 = ms[std::min(ms.size() - 1, size_t(std::ceil(ms.size() * 0.99)) - 1)];
  std::printf("%-6s %d caller(s): %5.1f images/s, p99 %6.0f ms, peak RSS %ld MiB\n", purpose.c_str(), callers,
              double(ms.size()) / secs, p99, peak_rss_mib());
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "src.jpg") fs::remove(e.path());
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("qirova-images-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the size read next is complete.
  std::ofstream(dir / "src.jpg", std::ios::binary) << photo_like(4000, 3000);
  std::printf("source: 4000x3000 JPEG q90, %ju bytes; idle peak RSS %ld MiB\n", uintmax_t(fs::file_size(dir / "src.jpg")),
              peak_rss_mib());
  run(dir, "avatar", 1, 10);
  run(dir, "avatar", 8, 5);
  run(dir, "msg", 1, 10);
  run(dir, "msg", 8, 5);
  fs::remove_all(dir);
  return 0;
}
