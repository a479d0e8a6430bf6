// Directory icon (make bench-hub-icon): buildIcon on a photo-like 4096 x 4096 JPEG
// (quality 90, EXIF orientation 6) and a 4096 x 4096 RGBA PNG; ms per icon and the
// growth of the process's peak RSS over the inputs already in memory.
//   hub_icon_bench [runs=3]
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/proc_status.h"
#include "hub/icon.h"
#include "media/image_codec.h"

using namespace qirova;

namespace {

// The seed is fixed, so each run encodes the same pixels. The opaque flag has to agree with the
// alpha bytes written here.
media::Image photo(bool alpha) {
  media::Image img;
  img.width = img.height = 4096;
  img.rgba.resize(size_t(4096) * 4096 * 4);
  uint32_t seed = 12345;
  for (int y = 0; y < 4096; ++y)
    for (int x = 0; x < 4096; ++x) {
      seed = seed * 1664525u + 1013904223u;
      uint8_t* p = &img.rgba[(size_t(y) * 4096 + x) * 4];
      // The top four bits give 0 to 15, so noise runs from -8 to 7. At x = 0 the red value can be
      // -8; the clamp makes it 0, where a bare cast to uint8_t would wrap to 248.
      const int noise = int(seed >> 28) - 8;
      p[0] = uint8_t(std::clamp(x / 16 + noise, 0, 255));
      p[1] = uint8_t(std::clamp(y / 16 + noise, 0, 255));
      p[2] = uint8_t(std::clamp((x + y) / 32 + noise, 0, 255));
      p[3] = alpha ? uint8_t(128 + (x * 127) / 4095) : 255;
    }
  img.opaque = !alpha;
  return img;
}

std::string exif6() {
  // The lengths are spelled out because both literals contain zero bytes; built from a plain
  // pointer, each string would end at its first one.
  std::string t("MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00\x00\x00\x00\x00", 26);
  std::string payload = std::string("Exif\0\0", 6) + t;
  // A JPEG segment's length counts its own two bytes but not the marker: 6 + 26 + 2 = 34, stored
  // high byte first as 0 and 34.
  const size_t len = payload.size() + 2;
  return std::string("\xFF\xE1", 2) + char(len >> 8) + char(len & 0xFF) + payload;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  auto dir = std::filesystem::temp_directory_path() / ("qirova-hub-icon-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto jpeg = media::encodeJPEG(photo(false), 90);
    auto png = media::encodePNG(photo(true), 0, 1);
    if (!jpeg || !png) return std::fprintf(stderr, "fixtures failed\n"), 1;
    // The segment goes in straight after the two-byte start-of-image marker, ahead of the
    // encoder's own segments.
    std::ofstream(dir / "photo.jpg", std::ios::binary) << jpeg->substr(0, 2) + exif6() + jpeg->substr(2);
    std::ofstream(dir / "alpha.png", std::ios::binary) << *png;
    std::printf("fixtures: JPEG %.1f MiB, PNG %.1f MiB\n", double(jpeg->size()) / 1048576, double(png->size()) / 1048576);
  }
  for (const char* name : {"photo.jpg", "alpha.png"}) {
    // Freed fixture memory goes back first; writing 5 to clear_refs resets the peak to the current RSS.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    // The temporary stream above is closed by the end of its statement, so the peak has been reset
    // before this baseline is read.
    const long before = bench::proc_kib(::getpid(), "VmRSS:");
    double best = 1e9, total = 0;
    size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = hub::buildIcon((dir / name).string());
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!r) return std::fprintf(stderr, "%s: %s\n", name, r.error().message.c_str()), 1;
      bytes = r->size();
      best = std::min(best, ms);
      total += ms;
    }
    // Read once after all the runs, so it is the highest peak among them, not an average.
    const long peak = bench::proc_kib(::getpid(), "VmHWM:");
    std::printf("%s: %.0f ms per icon (best %.0f ms, %d runs), icon %zu bytes, peak RSS %.1f MiB above the RSS before\n",
                name, total / runs, best, runs, bytes, double(peak - before) / 1024);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
