/*
 * Turns the configured server icon into a square PNG under hub/ and keeps the credential row and
 * that folder in step. RefreshIcon drives it: under the icon lock it loads the row, reads the
 * setting, resolves the source with serverIconFile, and has writeIcon store what buildIcon makes.
 * The new file is on disk before the row names it, and old files are pruned after the row has
 * stopped naming them. A build or write failure empties both icon paths and records a reason from
 * reasonOf. Updates are tied to the key id that was loaded, so a rebuild cannot write onto a
 * credential rotated meanwhile.
 */
#include "hub/icon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/file_modes.h"
#include "common/log.h"
#include "db/record.h"
#include "hub/keys.h"
#include "media/decode_budget.h"
#include "media/derivatives.h"
#include "media/image_head.h"
#include "perm/perm.h"

namespace qirova::hub {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kHubPrefix = "/uploads/hub/";

// RefreshIcon holds this for its whole run. The mutex is not recursive, so the helpers called
// below it, clearIcon and pruneIcons among them, must not take it again.
std::mutex& iconLock() {
  static std::mutex mu;
  return mu;
}

Error iconError(std::string_view code, std::string_view cause) {
  return Error{std::string(code), std::string(cause)};
}
Error decodeError(std::string_view cause) { return iconError(kErrIconDecode, "hub icon decode: " + std::string(cause)); }

uint16_t be16(std::string_view d, size_t at) { return uint16_t((uint8_t(d[at]) << 8) | uint8_t(d[at + 1])); }

// The format from the content's signature; "" when it is none of the three.
std::string sniff(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  // The length test comes first because the head may be shorter than three bytes, or empty when
  // the file could not be opened.
  if (head.size() >= 3 && uint8_t(head[0]) == 0xFF && uint8_t(head[1]) == 0xD8 && uint8_t(head[2]) == 0xFF)
    return "image/jpeg";
  return "";
}

// Returns up to n bytes. A file that cannot be opened gives an empty string and a read error gives
// what had arrived, so callers must expect a short head.
std::string readHead(const std::string& path, size_t n) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  out.resize(n);
  size_t got = 0;
  // read may return fewer bytes than asked, so the loop goes on until n bytes, end of file or an
  // error.
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

struct Row {
  std::string key_id, icon_path, prev_icon_path, icon_reason;
};

// Writes the three icon columns together, so path, previous path and reason change as one.
Status updateIcon(db::Db& db, const Row& cred, const std::string& path, const std::string& prev,
                  const std::string& reason) {
  auto n = db.exec(
      "UPDATE hub_credentials SET icon_path = ?, prev_icon_path = ?, icon_reason = ?, updated_at = ? "
      "WHERE id = 1 AND COALESCE(key_id, '') = ?",
      path, prev, reason, db::time_text(time::now()), cred.key_id);
  if (!n) return std::unexpected(n.error());
  // No row matched: the key was rotated or the row removed after cred was loaded. The caller gets
  // an error and the newer row stays as it is.
  if (*n == 0) return std::unexpected(Error{std::string(kErrCredentialReplaced), "hub credential replaced"});
  return {};
}

// Deletes the files in hub/ that are not in keep, leftover temporary files included, so it must
// run under the icon lock or it could delete a file being written. Subfolders are left alone, and
// a missing folder means nothing to do.
void pruneIcons(const std::string& upload_dir, std::initializer_list<std::string> keep) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(upload_dir) / "hub", ec);
  if (ec) return;
  std::vector<std::string> names;
  // Entries may be public paths or bare names. Empty ones, such as a row without a previous icon,
  // are dropped.
  for (const auto& p : keep)
    if (!p.empty()) names.push_back(p.starts_with(kHubPrefix) ? p.substr(kHubPrefix.size()) : p);
  for (const auto& e : it) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    const std::string name = e.path().filename().string();
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    std::error_code rec;
    if (!fs::remove(e.path(), rec) && rec)
      log::warn("qirohub: remove old icon", {{"name", boost::json::value(name)}, {"err", boost::json::value(rec.message())}});
  }
}

// The row is emptied before the files go. If the update fails, the files stay, so the row still
// points at something that exists.
Status clearIcon(db::Db& db, const std::string& upload_dir, const Row& cred, const std::string& reason) {
  if (auto st = updateIcon(db, cred, "", "", reason); !st) return st;
  InvalidateCache();
  pruneIcons(upload_dir, {});
  return {};
}

// LoadCredential also answers nothing when the stored key cannot be opened, so RefreshIcon leaves
// the icon alone in that case too.
Result<std::optional<Row>> loadRow(db::Db& db) {
  auto c = LoadCredential(db);
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::optional<Row>();
  return std::optional<Row>(Row{(*c)->key_id, (*c)->icon_path, (*c)->prev_icon_path, (*c)->icon_reason});
}

}  // namespace

int exifOrientation(std::string_view p) {
  // Fourteen bytes are the 6-byte Exif marker plus the 8-byte TIFF header, which makes the fixed
  // reads at offsets 0 to 7 of t valid.
  if (p.size() < 14 || p.substr(0, 6) != std::string_view("Exif\0\0", 6)) return 0;
  const std::string_view t = p.substr(6);
  bool le;
  if (t.substr(0, 2) == "II") le = true;
  else if (t.substr(0, 2) == "MM") le = false;
  else return 0;
  auto u16 = [&](uint64_t at) -> uint32_t {
    return le ? uint32_t(uint8_t(t[at]) | (uint8_t(t[at + 1]) << 8)) : uint32_t((uint8_t(t[at]) << 8) | uint8_t(t[at + 1]));
  };
  auto u32 = [&](uint64_t at) -> uint64_t {
    return le ? (uint64_t(u16(at)) | (uint64_t(u16(at + 2)) << 16)) : ((uint64_t(u16(at)) << 16) | uint64_t(u16(at + 2)));
  };
  if (u16(2) != 42) return 0;
  // Offsets count from the TIFF header, not from the payload. They are held in 64 bits, so the
  // sums below cannot wrap even for an offset near 4294967295.
  const uint64_t ifd = u32(4);
  if (ifd < 8 || ifd + 2 > t.size()) return 0;
  const uint64_t count = u16(ifd);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t e = ifd + 2 + i * 12;
    // The entry count comes from the file, so each 12-byte entry is checked against the data
    // before it is read.
    if (e + 12 > t.size()) return 0;
    if (u16(e) != 0x0112) continue;
    if (u16(e + 2) != 3 || u32(e + 4) != 1) return 0;
    // A 16-bit value sits in the first two bytes of the 4-byte value field in either byte order.
    // Big-endian 00 06 00 00 therefore reads as 6.
    const uint32_t v = u16(e + 8);
    return v >= 1 && v <= 8 ? int(v) : 0;
  }
  return 0;
}

// Walks the segments from the start marker until an Exif payload gives an orientation. It stops
// with 1 at the scan data, the end marker or a broken segment, so callers never see 0 from here.
int jpegOrientation(std::string_view d) {
  if (d.size() < 4 || uint8_t(d[0]) != 0xFF || uint8_t(d[1]) != 0xD8) return 1;
  uint64_t off = 2;
  while (off + 4 <= d.size()) {
    if (uint8_t(d[off]) != 0xFF) return 1;
    const uint8_t m = uint8_t(d[off + 1]);
    // Extra 0xFF bytes may pad the front of a marker; stepping by one lets the last of them start
    // it.
    if (m == 0xFF) {
      off += 1;
      continue;
    }
    // These markers stand alone without a length field, so reading one would misplace the walk.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      off += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return 1;
    // The length counts its own two bytes but not the marker. A value of 34 means 32 payload bytes
    // from off + 4, with the next marker at off + 36.
    const uint64_t len = be16(d, size_t(off + 2));
    if (len < 2 || off + 2 + len > d.size()) return 1;
    // An APP1 segment without a valid orientation gives 0, and the walk goes on to later segments.
    if (m == 0xE1)
      if (int o = exifOrientation(d.substr(size_t(off + 4), size_t(len - 2))); o != 0) return o;
    off += 2 + len;
  }
  return 1;
}

media::Image applyOrientation(const media::Image& img, int orientation) { return media::upright(img, orientation); }

namespace {

// The s x s window at (x0, y0) averaged over f x f blocks (colours weighted by alpha),
// so the cubic filter after it reads a few taps per pixel instead of dozens.
media::Image boxShrink(const media::Image& img, int x0, int y0, int s, int f) {
  // Rounds down, so up to f - 1 columns and rows at the right and bottom are left out. With s =
  // 1600 and f = 3, n is 533 and one column and one row are dropped.
  const int n = s / f;
  media::Image out;
  out.width = out.height = n;
  out.rgba.resize(size_t(n) * size_t(n) * 4);
  std::vector<uint64_t> acc(size_t(n) * 4);
  for (int oy = 0; oy < n; ++oy) {
    std::fill(acc.begin(), acc.end(), 0);
    for (int dy = 0; dy < f; ++dy) {
      const uint8_t* row = &img.rgba[(size_t(y0 + oy * f + dy) * size_t(img.width) + size_t(x0)) * 4];
      for (int ox = 0; ox < n; ++ox) {
        uint64_t* a = &acc[size_t(ox) * 4];
        const uint8_t* p = row + size_t(ox) * f * 4;
        for (int dx = 0; dx < f; ++dx, p += 4) {
          a[0] += uint64_t(p[0]) * p[3];
          a[1] += uint64_t(p[1]) * p[3];
          a[2] += uint64_t(p[2]) * p[3];
          a[3] += p[3];
        }
      }
    }
    for (int ox = 0; ox < n; ++ox) {
      const uint64_t* a = &acc[size_t(ox) * 4];
      uint8_t* o = &out.rgba[(size_t(oy) * n + ox) * 4];
      const uint64_t alpha = a[3];
      // Dividing by the summed alpha keeps transparent pixels from darkening the colour. For f = 2
      // with one opaque red pixel and three clear ones, red stays 255 while alpha becomes (255 +
      // 2) / 4 = 64. A fully clear block is written as 0.
      for (int k = 0; k < 3; ++k) o[k] = alpha ? uint8_t((a[k] + alpha / 2) / alpha) : 0;
      o[3] = uint8_t((alpha + uint64_t(f) * f / 2) / (uint64_t(f) * f));
    }
  }
  return out;
}

}  // namespace

// Crops the centred square and scales it to the icon's edge. A 300 x 100 image uses the 100 x 100
// window starting at x = 100.
media::Image squareIcon(const media::Image& img) {
  const int s = std::min(img.width, img.height);
  const int x0 = (img.width - s) / 2, y0 = (img.height - s) / 2;
  media::Image out;
  // The box pass starts at s = 1024 and leaves at least 512 pixels per edge, twice the icon, for
  // the final filter. For s = 4096, f is 8 and the small image is 512 wide; for s = 1023, f is 1
  // and the crop is resampled directly.
  if (const int f = s / (kIconEdge * 2); f >= 2) {
    const media::Image small = boxShrink(img, x0, y0, s, f);
    out = media::resample(small, 0, 0, small.width, small.height, kIconEdge, kIconEdge);
  } else {
    out = media::resample(img, x0, y0, s, s, kIconEdge, kIconEdge);
  }
  out.opaque = false;
  return out;
}

// Runs the cheap checks first: file size, signature, then the dimensions from the header. Pixels
// are decoded only after those pass and the memory is admitted. Each failure carries a code that
// reasonOf can map.
Result<std::string> buildIcon(const std::string& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(decodeError(std::strerror(errno)));
  // Anything that is not a regular file is refused with the same code as an oversized one.
  if (!S_ISREG(st.st_mode) || st.st_size > kIconMaxFileBytes)
    return std::unexpected(iconError(kErrIconTooLarge, "hub icon too large"));
  // Without this test an unreadable file would give an empty head and be reported as an
  // unsupported format.
  if (::access(source.c_str(), R_OK) != 0) return std::unexpected(decodeError(std::strerror(errno)));
  const std::string mime = sniff(readHead(source, 16));
  if (mime.empty()) return std::unexpected(iconError(kErrIconUnsupported, "hub icon: unsupported format"));
  auto cfg = media::decodeUploadConfig(source, mime);
  if (!cfg) return std::unexpected(decodeError(cfg.error().message));
  // Dividing avoids multiplying two untested dimensions. For width 4097 the limit is 16777216 /
  // 4097 = 4095, so a height of 4096 is refused, while 4096 x 4096 just passes.
  if (cfg->width < 1 || cfg->height < 1 || cfg->height > kIconMaxPixels / cfg->width)
    return std::unexpected(iconError(kErrIconTooLarge, "hub icon too large"));
  std::string head;
  int orientation = 0;
  if (mime == "image/jpeg") {
    // A JPEG needs the longer head because other segments may come before the one with the
    // orientation.
    head = readHead(source, media::kHeadBytes);
    orientation = jpegOrientation(head);
  } else {
    head = readHead(source, 4096);
  }
  // The decode waits for its share of the process-wide decode memory.
  const auto facts = media::imageHeadFacts(head, mime);
  // Memory beyond the decode itself: a second full-size RGBA image when the picture must be
  // turned, plus two icon-sized buffers. A 4000 x 3000 JPEG with orientation 6 adds 48000000 +
  // 524288 bytes.
  const int64_t extra = (orientation >= 2 ? cfg->width * cfg->height * 4 : 0) + int64_t(kIconEdge) * kIconEdge * 4 * 2;
  auto [need, fits] = media::decodeNeed(cfg->layout, cfg->width, cfg->height, extra, facts);
  if (!fits) return std::unexpected(iconError(kErrIconTooLarge, "hub icon too large"));
  auto admitted = media::admitDecode(need, std::chrono::seconds(30));
  if (!admitted) return std::unexpected(decodeError(admitted.error().message));
  // Gives the admitted memory back on each return below. It is declared before the images, so it
  // is destroyed after them and the share is freed once their pixels are gone.
  struct Release {
    media::DecodeGate::Release fn;
    ~Release() {
      if (fn) fn();
    }
  } release{*admitted};
  // A JPEG may come out DCT-scaled while both edges stay at least the icon's.
  auto img = media::decodeUpload(source, mime, kIconEdge, kIconEdge);
  if (!img) return std::unexpected(decodeError(img.error().message));
  media::Image square = squareIcon(orientation >= 2 ? applyOrientation(*img, orientation) : *img);
  auto png = media::encodePNG(square, 128 * 1024, 9);
  if (!png) return std::unexpected(decodeError(png.error().message));
  if (png->size() > kIconMaxPNGBytes) return std::unexpected(iconError(kErrIconTooLarge, "hub icon too large"));
  return png;
}

// Only a bare name passes, so "/uploads/sub/x.png" and a generated "/uploads/hub/..." path both
// give an empty string, which RefreshIcon treats as no icon.
std::string serverIconFile(const std::string& upload_dir, std::string_view value) {
  if (!value.starts_with("/uploads/")) return {};
  const std::string_view name = value.substr(9);
  // The explicit length 3 keeps the NUL in the search set. A NUL inside the name would otherwise
  // cut the path short when it reaches a C call.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return {};
  return (fs::path(upload_dir) / std::string(name)).string();
}

Result<std::string> writeIcon(const std::string& upload_dir, const std::string& source) {
  auto png = buildIcon(source);
  if (!png) return std::unexpected(png.error());
  // The name comes from the content: the same PNG gets the same name, and a changed icon gets a
  // new path.
  const std::string name = crypto::sha256_hex(*png).substr(0, 32) + ".png";
  const fs::path dir = fs::path(upload_dir) / "hub";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create icon folder: " + ec.message());
  ::chmod(dir.c_str(), files::private_mode(0755));
  const fs::path final_path = dir / name;
  struct stat st {};
  // A file with this digest name and the same size is taken as already written; one of another
  // size is replaced by the rename below.
  if (::stat(final_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) == png->size())
    return std::string(kHubPrefix) + name;
  // Written beside the target so that the rename stays on one file system and replaces the name in
  // one step. Readers of the final name do not meet a half-written file.
  const fs::path tmp = dir / (".tmp-" + enc::hex(crypto::random_bytes(8)));
  int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("create icon file: " + std::string(std::strerror(errno)));
  std::string why;
  for (size_t done = 0; done < png->size() && why.empty();) {
    ssize_t n = ::write(fd, png->data() + done, png->size() - done);
    if (n <= 0) why = std::string("write icon file: ") + std::strerror(errno);
    else done += size_t(n);
  }
  // Data is flushed before the rename, so that a crash does not leave the final name on unwritten
  // content.
  if (why.empty() && ::fsync(fd) != 0) why = std::string("sync icon file: ") + std::strerror(errno);
  // Close runs even after an earlier failure, so the descriptor is not leaked, and its own error
  // is appended to the first.
  if (::close(fd) != 0) why += (why.empty() ? "" : "; ") + std::string("close icon file: ") + std::strerror(errno);
  if (why.empty() && ::chmod(tmp.c_str(), files::private_mode(0644)) != 0) why = std::string("chmod icon file: ") + std::strerror(errno);
  if (why.empty() && ::rename(tmp.c_str(), final_path.c_str()) != 0)
    why = std::string("rename icon file: ") + std::strerror(errno);
  if (!why.empty()) {
    ::unlink(tmp.c_str());
    return fail(why);
  }
  return std::string(kHubPrefix) + name;
}

std::string reasonOf(const Error& e) {
  if (e.code == kErrIconUnsupported) return "unsupported_format";
  if (e.code == kErrIconDecode) return "decode_failed";
  if (e.code == kErrIconTooLarge) return "too_large";
  // Errors without one of the three icon codes end here, such as those from creating the folder or
  // writing the file.
  return "write_failed";
}

Status RefreshIcon(db::Db& db, const std::string& upload_dir) {
  std::lock_guard lk(iconLock());
  auto cred = loadRow(db);
  if (!cred) return std::unexpected(cred.error());
  if (!*cred) return {};
  const Row& c = **cred;
  // Read under the lock, so when several rebuilds queue up, the last one sees the latest setting
  // committed before its turn.
  auto value = db.scalar_text("SELECT value FROM server_settings WHERE \"key\" = 'server_icon'");
  if (!value) return std::unexpected(value.error());
  const std::string source = serverIconFile(upload_dir, value->value_or(""));
  if (source.empty()) return clearIcon(db, upload_dir, c, "none");
  auto path = writeIcon(upload_dir, source);
  if (!path) {
    // A failure to clear is only logged, because the caller should get the error that stopped the
    // build.
    if (auto st = clearIcon(db, upload_dir, c, reasonOf(path.error())); !st)
      log::warn("qirohub: clear icon", {{"err", boost::json::value(st.error().message)}});
    return std::unexpected(path.error());
  }
  // An unchanged icon must not shift the generations, or the current path would also become the
  // previous one and the older file would be pruned.
  if (*path == c.icon_path) {
    if (!c.icon_reason.empty())
      if (auto st = updateIcon(db, c, c.icon_path, c.prev_icon_path, ""); !st) return st;
    InvalidateCache();
    pruneIcons(upload_dir, {c.icon_path, c.prev_icon_path});
    return {};
  }
  // The current icon becomes the previous one. With B current and A previous, a new C leaves C and
  // B in the row, and A is pruned below.
  if (auto st = updateIcon(db, c, *path, c.icon_path, ""); !st) return st;
  InvalidateCache();
  pruneIcons(upload_dir, {*path, c.icon_path});
  return {};
}

void OnServerIconWritten(const std::string& upload_dir) {
  db::Db* db = perm::Database();
  // With no database bound there is no row to update, so the call does nothing.
  if (!db) return;
  if (auto st = RefreshIcon(*db, upload_dir); !st)
    log::warn("qirohub: refresh icon", {{"err", boost::json::value(st.error().message)}});
}

}  // namespace qirova::hub
