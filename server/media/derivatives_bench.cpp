// make bench-derivatives: prepareThemeBackground on a photo-like 6000x4000 JPEG (ms per
// background and the preparing process's peak RSS above its idle RSS), and the
// backfill's cost per row that needs only its size (header reads, no pauses).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "media/backfill.h"
#include "media/theme_background.h"

using namespace qirova::media;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// `field` includes the colon and must start the line. atol skips the blanks after it and stops at
// the unit; a missing field gives 0.
long rss_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// Smooth waves plus noise of 0 to 23 per pixel, so the encoder has both gradients and grain to
// work on. The fixed seed makes the same picture on each run.
Image photo_like(int w, int h) {
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(size_t(w) * h * 4);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgba[(size_t(y) * w + x) * 4];
      const int n = int(rng() % 24);
      p[0] = uint8_t(std::clamp(int(128 + 100 * std::sin(x / 300.0)) + n, 0, 255));
      p[1] = uint8_t(std::clamp(int(128 + 100 * std::cos(y / 200.0)) + n, 0, 255));
      p[2] = uint8_t(std::clamp((x + y) / 30 % 256 + n, 0, 255));
      p[3] = 255;
    }
  return img;
}

// Runs in a fresh process so its peak RSS is the preparation's own.
int prepare_child(const std::string& path, int rounds) {
  // Read before any work. VmHWM, read at the end, is a high-water mark that does not fall again,
  // so the difference covers the costliest round.
  const long idle = rss_kib("VmRSS:");
  const int64_t size = int64_t(fs::file_size(path));
  std::vector<double> ms;
  size_t out_bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    auto bg = prepareThemeBackground(path, size, "image/jpeg", "bench.jpg", [](std::string_view) { return true; });
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    out_bytes = bg.Encoded.size();
  }
  std::sort(ms.begin(), ms.end());
  const long peak = rss_kib("VmHWM:");
  // After the sort the middle element is the median: with 5 rounds, index 2. `rounds` must be at
  // least 1, or there is no element to read.
  std::printf("theme background 6000x4000 -> 2560x1707 JPEG (%zu -> %zu bytes): median %.0f ms, worst %.0f ms over %d\n",
              size_t(size), out_bytes, ms[ms.size() / 2], ms.back(), rounds);
  std::printf("preparing process: idle RSS %ld MiB, peak RSS %ld MiB (+%ld MiB)\n", idle / 1024, peak / 1024,
              (peak - idle) / 1024);
  return 0;
}

// Even rows are JPEGs and odd rows PNGs, all written before the clock starts so that only the
// backfill is timed.
void size_only_rows(const fs::path& dir) {
  const std::string jpg = *encodeJPEG(photo_like(1200, 900), 85);
  const std::string png = *encodePNG(photo_like(800, 600), 0);
  constexpr int kRows = 400;
  for (int i = 0; i < kRows; ++i)
    std::ofstream(dir / ("row" + std::to_string(i) + (i % 2 ? ".png" : ".jpg")), std::ios::binary) << (i % 2 ? png : jpg);
  const auto t0 = Clock::now();
  int64_t sized = 0;
  for (int i = 0; i < kRows; ++i) {
    auto r = BackfillImageDerivatives(dir.string(), "row" + std::to_string(i) + (i % 2 ? ".png" : ".jpg"), false);
    // Counts rows that came back with a width, so rows that could not be read show up as a total
    // below 400.
    sized += r.Width > 0;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kRows;
  std::printf("backfill, size-only rows: %.0f us per row (%lld of %d sized, no decode)\n", us, (long long)sized, kRows);
}

}  // namespace

int main(int argc, char** argv) {
  // main starts this same program again with these arguments to measure preparation in a child
  // process.
  if (argc == 4 && std::string(argv[1]) == "prepare") return prepare_child(argv[2], std::atoi(argv[3]));
  const fs::path dir = fs::temp_directory_path() / ("qirova-derivatives-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path src = dir / "bench.jpg";
  {
    std::ofstream(src, std::ios::binary) << *encodeJPEG(photo_like(6000, 4000), 90);
  }
  // Uses this process's number because "self" would be resolved by whichever process opens the
  // path, such as the shell. The parent waits in system(), so the link stays valid.
  const std::string cmd = "'/proc/" + std::to_string(::getpid()) + "/exe' prepare '" + src.string() + "' 5";
  std::fflush(stdout);
  if (std::system(cmd.c_str()) != 0) std::printf("the preparing process failed\n");
  size_only_rows(dir);
  std::error_code ec;
  // With an error code a failed cleanup does not throw and the results already printed stand.
  fs::remove_all(dir, ec);
  return 0;
}
