/*
 * Turns a file on disk into an answer, and opens files so that a name cannot lead out of a given
 * folder. serve_open_file takes over a descriptor, checks the conditional headers, then the Range
 * header, and records in the response what to send. The descriptor stays in Ctx::values under
 * kOpenFileKey, where answer_file picks it up at sending time, so the bytes come from the file
 * that was examined even if its path has since been replaced. Without one, answer_file opens the
 * path itself.
 */
#include "http/file_serve.h"

#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ctime>

#include <boost/json/string.hpp>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "http/mime.h"

namespace qirova::http {

std::optional<std::string> real_path(const std::string& p) {
  // c_str() would end at the NUL, and a shorter name than the one given would be resolved.
  if (p.find('\0') != std::string::npos) return std::nullopt;
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

namespace {

// Without openat2: each folder on the way opened without following a link, then the file.
int open_walking(int dir, std::string_view rel) {
  int cur = dir;
  // Closes the folder just left, but never `dir`, which belongs to the caller.
  auto step_done = [&](int next) {
    if (cur != dir) ::close(cur);
    cur = next;
  };
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string part(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    const bool last = slash == std::string_view::npos;
    // Refused even where it would stay inside, as in "a/../b"; openat2 with RESOLVE_BENEATH allows
    // that one.
    if (part == "..") {
      step_done(-1);
      errno = EXDEV;
      return -1;
    }
    if (!last && (part.empty() || part == ".")) {
      start = slash + 1;
      continue;
    }
    // O_PATH is enough for a folder that only serves as the base of the next openat. O_NONBLOCK
    // keeps the open from waiting for a writer when the last name is a FIFO.
    const int flags = last ? O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK
                           : O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    // An empty last part, from a trailing slash, opens the folder itself, which serve_open_file
    // then turns down as no regular file.
    int next = ::openat(cur, part.empty() ? "." : part.c_str(), flags);
    // The close in step_done may overwrite errno, so it is kept for the caller.
    const int err = errno;
    step_done(next);
    if (last || next < 0) {
      errno = err;
      return next;
    }
    start = slash + 1;
  }
}

}  // namespace

int open_beneath(int dir, std::string_view rel, bool with_openat2) {
  if (rel.find('\0') != std::string_view::npos) {
    errno = ENOENT;
    return -1;
  }
  if (rel.starts_with('/')) {  // an absolute name is outside whatever folder
    errno = EXDEV;
    return -1;
  }
  if (with_openat2) {
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const std::string path(rel);
    long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    // Only a kernel without the call leads to the walk. Any other error is the answer, since a
    // retry could not make a refused path acceptable.
    if (fd >= 0 || errno != ENOSYS) return int(fd);
  }
  return open_walking(dir, rel);
}

bool has_dot_dot_segment(std::string_view path) {
  size_t start = 0;
  // Runs one past the end so that the last segment is compared too: "a/.." is found, "a/..b" is
  // not.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}
namespace {

constexpr size_t kMaxRanges = 16;

std::optional<uint64_t> to_u64(std::string_view s) {
  s = str::trim(s);
  // 19 digits reach at most 9999999999999999999, which fits in 64 bits, so the loop cannot
  // overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string content_range(const ByteRange& r, uint64_t size) {
  // The last byte is inclusive: start 800 and length 200 of 1000 give "bytes 800-999/1000". A zero
  // length would wrap, but parse_ranges yields none.
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// The Range header applies unless If-Range names another version of the file.
bool if_range_holds(const Ctx& ctx, int64_t mtime) {
  auto ir = ctx.req.headers.get("If-Range");
  if (!ir) return true;
  auto t = parse_http_date(*ir);
  return t && *t == mtime;  // an entity tag never matches: we send none
}

void answer_not_modified(Ctx& ctx) {
  auto& h = ctx.res.headers;
  h.remove("Content-Type");
  h.remove("Content-Length");
  ctx.status_only(304);
}

}  // namespace

std::string http_date(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<int64_t> parse_http_date(std::string_view s) {
  std::string text(str::trim(s));
  if (text.size() > 64) return std::nullopt;
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // Cleared for each form, so a failed attempt leaves no fields behind for the next one.
    struct tm tm {};
    const char* end = strptime(text.c_str(), fmt, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

RangeVerdict parse_ranges(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  out.clear();
  // A malformed item refuses the whole header, ranges read before it included.
  auto malformed = [&out] {
    out.clear();
    return RangeVerdict::Unsatisfiable;
  };
  if (!str::starts_with_ci(header, "bytes=")) return RangeVerdict::Unsatisfiable;
  bool any_overlap = false;
  for (std::string_view item : str::split(header.substr(6), ',')) {
    item = str::trim(item);
    if (item.empty()) continue;
    auto dash = item.find('-');
    if (dash == std::string_view::npos) return malformed();
    std::string_view a = str::trim(item.substr(0, dash)), b = str::trim(item.substr(dash + 1));
    ByteRange r;
    if (a.empty()) {
      // "-N": the last N bytes.
      auto n = to_u64(b);
      if (!n) return malformed();
      if (*n == 0 || size == 0) continue;
      // Of 1000 bytes, "-200" gives start 800 and length 200; "-5000" is cut to the whole file.
      r.length = std::min(*n, size);
      r.start = size - r.length;
    } else {
      auto s = to_u64(a);
      if (!s) return malformed();
      uint64_t end = size ? size - 1 : 0;
      if (!b.empty()) {
        auto e = to_u64(b);
        if (!e || *e < *s) return malformed();
        end = std::min(*e, end);
      }
      if (*s >= size) continue;  // starts past the end: dropped
      r.start = *s;
      // Of 1000 bytes, "500-2000" has its end cut to 999, so the length is 500. The check above
      // keeps start at or below end, and drops every range of an empty file.
      r.length = end - r.start + 1;
    }
    any_overlap = true;
    out.push_back(r);
    if (out.size() > kMaxRanges) {
      out.clear();
      return RangeVerdict::Whole;
    }
  }
  if (!any_overlap) return RangeVerdict::Unsatisfiable;
  uint64_t total = 0;
  for (const auto& r : out) total += r.length;
  // Overlapping ranges would send more than the file holds: "0-799,300-999" of 1000 bytes adds up
  // to 1500, so the whole file is sent once instead.
  if (total > size) {
    out.clear();
    return RangeVerdict::Whole;
  }
  return RangeVerdict::Ranges;
}

void file_answer_failed(Response& res, int err) {
  for (auto name : {"Content-Type", "Content-Range", "Content-Length", "Last-Modified", "Accept-Ranges", "ETag",
                    "Content-Disposition", "Cache-Control"})
    res.headers.remove(name);
  res.file_path.clear();
  res.file_parts.clear();
  res.file_offset = 0;
  res.file_length.reset();
  res.body.clear();
  res.status = err == ENOENT || err == ENOTDIR ? 404 : 500;
}

void serve_disk_file(Ctx& ctx, const std::string& path) {
  int fd = path.find('\0') != std::string::npos ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!serve_open_file(ctx, fd, path)) ctx.text(404, "text/plain; charset=utf-8", "404 page not found\n");
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<const OpenFile> open_file_of(const Ctx& ctx) {
  auto it = ctx.values.find(kOpenFileKey);
  if (it == ctx.values.end()) return nullptr;
  const auto* f = std::any_cast<std::shared_ptr<const OpenFile>>(&it->second);
  // A later helper such as text() clears or changes file_path, and the comparison then keeps the
  // old descriptor from being used for the new answer.
  return f && *f && (*f)->path == ctx.res.file_path ? *f : nullptr;
}

std::shared_ptr<const OpenFile> answer_file(Ctx& ctx) {
  if (auto held = open_file_of(ctx)) return held;
  const std::string& path = ctx.res.file_path;
  struct stat st {};
  int fd = -1, err = ENOENT;
  if (path.find('\0') == std::string::npos) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // A folder or device becomes EISDIR, which file_answer_failed answers with 500, not 404.
    err = fd < 0 || ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EISDIR;
  }
  auto file = std::make_shared<OpenFile>(path, fd);  // closes it on every way out
  if (err == 0) {
    file->size = static_cast<uint64_t>(st.st_size);
    return file;
  }
  if (err != ENOENT && err != ENOTDIR) log::warn("file response failed", {{"error", boost::json::string(std::strerror(err))}});
  file_answer_failed(ctx.res, err);
  return nullptr;
}

bool serve_open_file(Ctx& ctx, int fd, const std::string& path) {
  // Takes ownership before any check, so each early return closes fd.
  auto file = std::make_shared<OpenFile>(path, fd);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  file->size = static_cast<uint64_t>(st.st_size);
  auto& h = ctx.res.headers;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // Whole seconds, as in HTTP dates; with the fraction kept, a file could look newer than its own
  // Last-Modified.
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  if (!h.has("Content-Type")) {
    std::string type = content_type_by_ext(path);
    if (type.empty()) {
      char head[512];
      ssize_t n = ::pread(fd, head, sizeof head, 0);
      type = sniff_content_type(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
    }
    h.set("Content-Type", type);
  }
  // Set before the conditions are checked, so 304 and 412 answers carry it too.
  h.set("Last-Modified", http_date(mtime));
  h.set("Accept-Ranges", "bytes");

  if (auto ius = ctx.req.headers.get("If-Unmodified-Since")) {
    if (auto t = parse_http_date(*ius); t && mtime > *t) {
      ctx.status_only(412);
      return true;
    }
  }
  const std::string& m = ctx.req.method;
  if (auto ims = ctx.req.headers.get("If-Modified-Since"); ims && (m == "GET" || m == "HEAD")) {
    if (auto t = parse_http_date(*ims); t && mtime <= *t) {
      answer_not_modified(ctx);
      return true;
    }
  }

  ctx.res.status = 200;
  ctx.res.body.clear();
  ctx.res.file_path = path;
  // any_cast matches the exact type, so the pointer must be stored as one to const, or
  // open_file_of finds nothing.
  ctx.values[kOpenFileKey] = std::shared_ptr<const OpenFile>(std::move(file));
  ctx.res.file_offset = 0;
  ctx.res.file_length.reset();
  auto range = ctx.req.headers.get("Range");
  if (!range || !if_range_holds(ctx, mtime)) return true;
  std::vector<ByteRange> rs;
  switch (parse_ranges(*range, size, rs)) {
    case RangeVerdict::Whole:
      return true;
    case RangeVerdict::Unsatisfiable:
      h.set("Content-Range", "bytes */" + std::to_string(size));
      ctx.text(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
      return true;
    case RangeVerdict::Ranges:
      break;
  }
  ctx.res.status = 206;
  if (rs.size() == 1) {
    h.set("Content-Range", content_range(rs[0], size));
    ctx.res.file_offset = rs[0].start;
    ctx.res.file_length = rs[0].length;
    return true;
  }
  std::string boundary = enc::hex(crypto::random_bytes(15));
  // Copied now because each part repeats the file's own type, while the header is replaced by the
  // multipart one below.
  std::string type(h.get_or("Content-Type"));
  for (size_t i = 0; i < rs.size(); ++i) {
    std::string prefix = i == 0 ? "" : "\r\n";
    prefix += "--" + boundary + "\r\nContent-Range: " + content_range(rs[i], size) + "\r\nContent-Type: " + type +
              "\r\n\r\n";
    ctx.res.file_parts.push_back({std::move(prefix), rs[i].start, rs[i].length});
  }
  // Sent after the last slice; the two trailing dashes close the multipart body.
  ctx.res.body = "\r\n--" + boundary + "--\r\n";
  h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  return true;
}

}  // namespace qirova::http
