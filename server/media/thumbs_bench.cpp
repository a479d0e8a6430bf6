// make bench-thumbs: PNG and GIF thumbnails as the upload makes them (an avatar's
// 128x128 square; a message image's square and 768 preview) against libvips in this
// process on the same files (vips_thumbnail, centre crop, JPEG Q85). CPU per image
// (user + system of the whole process, so libvips' worker threads count), medians of
// interleaved rounds; each case ends with "ratio <libvips CPU / ours>".
#include <sys/resource.h>
#include <unistd.h>

#include <vips/vips.h>

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "media/derivatives.h"

using namespace qirova::media;
namespace fs = std::filesystem;

namespace {

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Seconds and microseconds both become milliseconds: 1 s and 250000 us make 1250.
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A photograph's statistics, roughly: smooth gradients, texture and sensor noise.
Image photo_like(int w, int h, bool alpha) {
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(size_t(w) * size_t(h) * 4);
  // The fixed seed gives each run the same pixels, so timings from different runs measure the same
  // work.
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
      const int n = int(rng() % 24);
      p[0] = uint8_t(std::clamp(int(128 + 100 * std::sin(x / 300.0)) + n, 0, 255));
      p[1] = uint8_t(std::clamp(int(128 + 100 * std::cos(y / 200.0)) + n, 0, 255));
      // At 4000x3000 the ramp ends at 6998 / 30 = 233, so the modulo does not wrap and the
      // gradient has no hard edge.
      p[2] = uint8_t(std::clamp((x + y) / 30 % 256 + n, 0, 255));
      // Alpha is 0 at the centre and reaches 255 half the height away, 1500 pixels at 4000x3000.
      // Pixels farther out are clamped.
      p[3] = alpha ? uint8_t(std::clamp(int(255 * std::hypot(x - w / 2.0, y - h / 2.0) / (h / 2.0)), 0, 255)) : 255;
    }
  img.opaque = !alpha;
  return img;
}

int gif_write(GifFileType* g, const GifByteType* b, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(b), size_t(n));
  return n;
}

std::string gif_like(int w, int h) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gif_write, &err);
  std::vector<GifColorType> colors(256);
  // The index packs three bits of red, three of green and two of blue: 157 is red 5 * 36 = 180,
  // green 3 * 36 = 108 and blue 2 * 85 = 170.
  for (int i = 0; i < 256; ++i) colors[size_t(i)] = {uint8_t((i & 7) * 36), uint8_t(((i >> 3) & 7) * 36), uint8_t((i >> 6) * 85)};
  ColorMapObject* map = GifMakeMapObject(256, colors.data());
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 8, 0, map);
  EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
  std::mt19937 rng(5);
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    // Position picks red and green in 50x40 blocks and the generator picks blue: x 260, y 130 and
    // a draw of 2 give 5 + 24 + 128 = 157. The random top bits keep LZW from collapsing the blocks
    // into long runs.
    for (int x = 0; x < w; ++x)
      line[size_t(x)] = GifPixelType(((x / 50) & 7) + (((y / 40) & 7) << 3) + ((rng() % 4) << 6));
    EGifPutLine(g, line.data(), w);
  }
  GifFreeMapObject(map);
  EGifCloseFile(g, &err);
  return out;
}

// Sorts its own copy, leaving the caller's samples in order. An even count yields the upper middle
// value, so 1, 2, 3, 4 gives 3. It needs at least one sample, which the minimum of one round
// provides.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool vips_thumb(const std::string& in, const std::string& out, int size, bool crop) {
  VipsImage* t = nullptr;
  int rc = crop ? vips_thumbnail(in.c_str(), &t, size, "height", size, "crop", VIPS_INTERESTING_CENTRE, nullptr)
                : vips_thumbnail(in.c_str(), &t, size, "height", size, nullptr);
  // libvips computes pixels on demand, so much of the decoding and shrinking happens during this
  // save. Timing the thumbnail call alone would miss it.
  if (rc == 0) rc = vips_jpegsave(t, out.c_str(), "Q", 85, nullptr);
  if (t) g_object_unref(t);
  return rc == 0;
}

struct Case {
  std::string what, file, mime, purpose;
};

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) {
    std::fprintf(stderr, "libvips did not start\n");
    return 1;
  }
  vips_cache_set_max(0);  // every round does the whole work
  // Text that is not a number reads as 0 and is raised to one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::string tmpl = (fs::temp_directory_path() / "qirova-thumbs-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  // Returns the bare name, because the cases join it with dir later. The temporary stream closes
  // at the end of its statement, so the file is complete before anything reads it.
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return name;
  };
  std::printf("make bench-thumbs: %d interleaved rounds per case, CPU ms per image (median), %ld CPUs, libvips %s\n",
              rounds, sysconf(_SC_NPROCESSORS_ONLN), vips_version_string());
  std::vector<Case> cases;
  {
    // The inputs are encoded before the first clock reading, so their cost stays out of the
    // results.
    const std::string rgb = put("photo.png", *encodePNG(photo_like(4000, 3000, false), 0));
    const std::string rgba = put("alpha.png", *encodePNG(photo_like(4000, 3000, true), 0));
    const std::string gif = put("paint.gif", gif_like(4000, 3000));
    cases = {{"4000x3000 PNG, avatar thumbnail", rgb, "image/png", "avatar"},
             {"4000x3000 PNG, message thumbnail + preview", rgb, "image/png", "msg"},
             {"4000x3000 PNG with alpha, avatar thumbnail", rgba, "image/png", "avatar"},
             {"4000x3000 GIF, avatar thumbnail", gif, "image/gif", "avatar"}};
  }
  // Runs on across the cases, so stems do not repeat: with 7 rounds the second case starts at s8.
  int n = 0;
  for (const auto& c : cases) {
    const bool msg = c.purpose == "msg";
    std::vector<double> ours, whole, ref;
    // The three methods take turns within a round, so a slow spell of the machine tends to touch
    // them all instead of skewing one.
    for (int r = 0; r < rounds; ++r) {
      const std::string stem = "s" + std::to_string(++n);
      double t0 = cpu_ms();
      auto d = generateImageDerivatives(
          {.dir = dir.string(), .name = c.file, .stem = stem, .mime = c.mime, .purpose = c.purpose,
           .wait = std::chrono::seconds(30), .cancelled = {}});
      ours.push_back(cpu_ms() - t0);
      // Missing output is reported but its time still enters the median, so a case with this
      // message has no meaningful ratio.
      if (d.Thumb.empty() || (msg && d.Preview.empty())) std::fprintf(stderr, "%s: no derivatives\n", c.what.c_str());
      // The whole-image path it replaces: decode everything, then scale.
      t0 = cpu_ms();
      auto img = decodeUpload((dir / c.file).string(), c.mime);
      if (img) {
        (void)writeDerivedJPEG((dir / (stem + "_w_thumb.jpg")).string(), squareThumb(*img, 1));
        if (msg) (void)writeDerivedJPEG((dir / (stem + "_w_preview.jpg")).string(), scaledPreview(*img, 1));
      }
      whole.push_back(cpu_ms() - t0);
      t0 = cpu_ms();
      bool ok = vips_thumb((dir / c.file).string(), (dir / (stem + "_v_thumb.jpg")).string(), 128, true);
      // The message case opens and decodes the file a second time for the preview, and that cost
      // counts towards libvips. It is skipped when the thumbnail has failed.
      if (msg) ok = ok && vips_thumb((dir / c.file).string(), (dir / (stem + "_v_preview.jpg")).string(), 768, false);
      ref.push_back(cpu_ms() - t0);
      if (!ok) std::fprintf(stderr, "%s: libvips failed: %s\n", c.what.c_str(), vips_error_buffer());
      // Clears the round's output after the last reading, so deletion is not timed. The underscore
      // keeps s1 from matching the files of s10.
      for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(stem + "_", 0) == 0) fs::remove(e.path());
    }
    // A ratio above 1 means ours used less CPU: 90 ms against 60 ms prints 1.50.
    std::printf("%s\n  ours (rows reduced while decoding) %8.1f ms\n  ours (whole image, before)        %8.1f ms\n"
                "  libvips                           %8.1f ms\nratio %.2f\n",
                c.what.c_str(), median(ours), median(whole), median(ref), median(ref) / median(ours));
    std::fflush(stdout);
  }
  std::error_code ec;
  // With an error code this does not throw, so a directory that cannot be removed does not fail a
  // finished run.
  fs::remove_all(dir, ec);
  vips_shutdown();
  return 0;
}
