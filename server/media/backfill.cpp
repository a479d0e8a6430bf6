/*
 * Works out the displayed size of a stored image and, when asked, finds or writes a JPEG preview
 * beside it. BackfillImageDerivatives opens and identifies the file, reads its header and hands a
 * Sized to size_and_preview, which sets the size, waits for the decode gate, decodes and passes
 * the scaled pixels to adoptOrWriteDerivative. A missing file or unusable contents end with Retry
 * false, while an existing file that cannot be read, or a gate that gives no slot, sets Retry. The
 * size is set before the preview is tried, so one result can carry both a size and Retry.
 */
#include "media/backfill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "common/encoding.h"
#include "common/log.h"
#include "media/derivatives.h"
#include "media/image_head.h"

namespace qirova::media {

namespace {

// Returns 0 or the errno of the open. No byte is read, so a file that opens but fails on reading
// is only noticed later, through readProbe.
int open_check(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// The format by signature (WebP included, which has no header reader here).
std::string sniff(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  // Sixteen bytes cover the longest test below, which needs 12 for WebP.
  char buf[16];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // An empty file and a failed read look the same here; the caller tells them apart with
  // readProbe.
  if (n <= 0) return "";
  std::string_view h(buf, size_t(n));
  if (h.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) return "image/gif";
  if (h.size() >= 3 && uint8_t(h[0]) == 0xFF && uint8_t(h[1]) == 0xD8 && uint8_t(h[2]) == 0xFF) return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF length, which varies by file, so they are skipped.
  if (h.size() >= 12 && h.starts_with("RIFF") && h.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

// A dot counts as an extension only after the last slash: cat.png gives cat_preview.jpg, while
// a.b/cat gives a.b/cat_preview.jpg.
std::string preview_name_of(const std::string& name) {
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? name
                                                                                                   : name.substr(0, dot);
  return stem + "_preview.jpg";
}

// Whole seconds, with the rest cut off: 300000 ms gives 5m0s and 1500 ms gives 0m1s.
std::string five_minutes_text(std::chrono::milliseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return fmt::format("{}m{}s", s / 60, s % 60);
}

}  // namespace

std::function<int(const std::string&)> g_backfillOpen = open_check;
std::chrono::milliseconds g_backfillDecodeWait{std::chrono::seconds(300)};

int readProbe(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char b;
  const ssize_t n = ::read(fd, &b, 1);
  // The errno is saved before close, which may overwrite it. An empty file reads 0 bytes and so
  // counts as readable.
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

// Zero means reading worked, so the contents are at fault and another pass would not help; ENOENT
// means there is nothing left to read. Another errno, such as EIO or EACCES, is worth a new try.
bool retryableIOFailure(int err) { return err != 0 && err != ENOENT; }

// Runs the decoder and drops the pixels. During a backfill this happens while the decode slot of
// the source image is still held.
bool decodesAsImage(const std::string& path) { return decodeUpload(path, "").has_value(); }

Derived adoptOrWriteDerivative(const std::string& dir, const std::string& derivative, const std::string& source,
                               const Image& img) {
  const std::string path = dir + "/" + derivative;
  struct stat st {};
  // lstat looks at the entry itself, so a dangling symbolic link also counts as present and is
  // unlinked below, which an exclusive create needs.
  if (::lstat(path.c_str(), &st) == 0) {
    if (decodesAsImage(path)) return {derivative, false};
    log::info(fmt::format("[backfill] {} is not a usable image, replacing it", str::quoted(derivative)));
    if (::unlink(path.c_str()) != 0) {
      log::info(fmt::format("[backfill] could not clear the unusable derivative {}: {}", str::quoted(derivative),
                            std::strerror(errno)));
      return {"", true};
    }
  }
  if (auto w = writeDerivedJPEG(path, img); !w) {
    // Another writer may have made it in the meantime (creation is exclusive).
    if (::lstat(path.c_str(), &st) == 0) {
      // The same test as for a file found at the start. One that does not decode is left in place
      // this time and looked at again on the next pass, since its writer may not have finished.
      if (decodesAsImage(path)) return {derivative, false};
      return {"", true};
    }
    log::info(fmt::format("[backfill] could not write {} for {}: {}", str::quoted(derivative), str::quoted(source),
                          w.error().message));
    return {"", true};
  }
  return {derivative, false};
}

namespace {

// What the header stage hands to the preview stage. W and H stay unrotated because the cost and
// scaling sums work on stored pixels.
struct Sized {
  int64_t W = 0, H = 0;  // as stored
  HeadFacts facts;
  std::string mime, head;
  bool head_read = false;
};

// Reads the first 256 KiB into s.head; false when unreadable.
bool read_head(const std::string& path, Sized& s) {
  auto head = imageHead(path);
  if (!head) return false;
  s.head = std::move(*head);
  s.head_read = true;
  return true;
}

// The size of a file whose header read, then a preview when one is wanted and possible.
BackfillResult size_and_preview(const std::string& dir, const std::string& name, bool want_preview, Sized s);

}  // namespace

BackfillResult BackfillImageDerivatives(const std::string& dir, const std::string& name, bool want_preview) {
  BackfillResult out;
  const std::string path = dir + "/" + name;
  if (int err = g_backfillOpen(path); err != 0) {
    // A file that is gone gives an all-zero result without Retry, so the caller is not told to
    // come back for it.
    if (err == ENOENT) return out;
    log::info(fmt::format("[backfill] could not open {}, leaving it for the next pass: {}", str::quoted(name),
                          std::strerror(err)));
    out.Retry = true;
    return out;
  }
  Sized s;
  s.mime = sniff(path);
  // An unknown signature is turned into a failed config, so it takes the same path as a broken
  // header.
  auto cfg = s.mime.empty() ? Result<ImageConfig>(fail("image: unknown format")) : decodeUploadConfig(path, s.mime);
  if (!cfg) {
    // The header error alone does not say whether the disk or the contents failed; reading one
    // byte does.
    if (retryableIOFailure(readProbe(path))) {
      log::info(fmt::format("[backfill] {} could not be read for its header, leaving it for the next pass",
                            str::quoted(name)));
      out.Retry = true;
    }
    return out;
  }
  if (cfg->width < 1 || cfg->height < 1) return out;
  s.W = cfg->width;
  s.H = cfg->height;
  // A JPEG's orientation decides which edge is the width, so without the head no size is reported
  // at all.
  if (s.mime == "image/jpeg" && !read_head(path, s)) {
    out.Retry = true;
    return out;
  }
  s.facts = imageHeadFacts(s.head, s.mime);
  // An orientation that is not settled is replaced by 1, which leaves the image as stored.
  s.facts.orientation = s.facts.settled ? s.facts.orientation : 1;
  return size_and_preview(dir, name, want_preview, std::move(s));
}

namespace {

BackfillResult size_and_preview(const std::string& dir, const std::string& name, bool want_preview, Sized s) {
  BackfillResult out;
  const std::string path = dir + "/" + name;
  // EXIF orientations 5 to 8 turn the image onto its side: 4000x3000 stored with orientation 6 is
  // reported as 3000x4000.
  const bool swap = s.facts.settled && s.facts.orientation >= 5;
  out.Width = swap ? s.H : s.W;
  out.Height = swap ? s.W : s.H;
  // An image of exactly 768x768 already fits and gets no preview.
  if (!s.facts.settled || !want_preview || (out.Width <= 768 && out.Height <= 768)) return out;
  if (s.mime == "image/gif") return out;
  // PNG and WebP heads are read only now, after small images have returned. A failure here still
  // keeps the size set above.
  if ((s.mime == "image/png" || s.mime == "image/webp") && !read_head(path, s)) {
    out.Retry = true;
    return out;
  }
  if (isAnimatedHead(s.head, s.mime)) return out;
  // The first facts for these formats came from an empty head, so they are taken again before the
  // cost is worked out.
  if (s.mime != "image/jpeg") s.facts = imageHeadFacts(s.head, s.mime);
  auto cfg = decodeUploadConfig(path, s.mime);
  const Layout layout = cfg ? cfg->layout : Layout::RGBA;
  const int64_t extra = previewScalerBytes(s.W, s.H);
  auto [need, fits] = decodeNeed(layout, s.W, s.H, extra, s.facts);
  if (!fits) {
    log::info(fmt::format("[backfill] {} is {}x{} at {} bytes per pixel plus {} MB to scale it, past the ceiling; "
                          "sizing it without a preview",
                          str::quoted(name), out.Width, out.Height, decodePixelCost(layout, s.W, s.H, s.facts),
                          extra >> 20));
    return out;
  }
  struct stat st {};
  const int64_t file_bytes = ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
  // The charge also covers four bytes per pixel plus the scaler and the file itself. For a
  // 4000x3000 baseline colour JPEG of 3000000 bytes, need is 122262016, but 48000000 + 74262016 +
  // 3000000 = 125262016 is charged.
  auto slot = admitDecode(std::max(need, s.W * s.H * 4 + extra + file_bytes), g_backfillDecodeWait);
  if (!slot) {
    log::info(fmt::format("[backfill] {} waited {} for a decode slot, leaving it for the next pass: {}",
                          str::quoted(name), five_minutes_text(g_backfillDecodeWait), slot.error().message));
    out.Retry = true;
    return out;
  }
  // Gives the slot back on every return below. It is declared before img and p, so their pixels
  // are freed first and the gate does not count memory as free while it is still in use.
  struct Releaser {
    DecodeGate::Release& f;
    ~Releaser() { f(); }
  } releaser{*slot};
  // The decoder is given the preview size as its target, here 768x576 for a 4000x3000 source.
  auto [pw, ph] = fitWithin(s.W, s.H, 768);
  auto img = g_decodeUpload(path, s.mime, pw, ph);
  out.Decoded = true;
  if (!img) {
    // Three outcomes: a readable file has bad contents, so Decoded stays true and no retry
    // follows; a read error clears Decoded and asks for a retry; a vanished file only clears
    // Decoded.
    const int probe = readProbe(path);
    if (retryableIOFailure(probe)) {
      log::info(fmt::format("[backfill] {} could not be re-opened to decode, leaving it for the next pass: {}",
                            str::quoted(name), img.error().message));
      out.Decoded = false;
      out.Retry = true;
      return out;
    }
    log::info(fmt::format("[backfill] {} read a header but would not decode: {}", str::quoted(name),
                          img.error().message));
    if (probe == ENOENT) out.Decoded = false;
    return out;
  }
  // A JPEG decoded smaller by DCT scaling keeps its full size.
  const bool scaled = s.mime == "image/jpeg" && img->width <= s.W && img->height <= s.H;
  // Otherwise the decoded size replaces the header's, with the same swap of edges as above.
  if (img->width > 0 && img->height > 0 && !scaled) {
    out.Width = swap ? img->height : img->width;
    out.Height = swap ? img->width : img->height;
  }
  // Images with transparency get no preview, as JPEG has no alpha channel.
  if (!img->opaque) return out;
  Image p = scaledPreview(*img, s.facts.orientation);
  if (p.width <= 0) return out;
  auto d = adoptOrWriteDerivative(dir, preview_name_of(name), name, p);
  // When the preview could not be written the name is empty and Retry is true, but the size
  // stands.
  out.Preview = d.name;
  out.Retry = d.retry;
  return out;
}

}  // namespace

}  // namespace qirova::media
