#include "api/uploads_handler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "common/encoding.h"
#include "http/file_serve.h"
#include "common/text_guard.h"

namespace qirova::api {
namespace {

constexpr std::string_view kInlineExts[] = {".png", ".jpg",  ".jpeg", ".gif", ".webp", ".mp3", ".ogg",
                                            ".wav", ".webm", ".woff", ".woff2", ".ttf", ".otf"};

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Length in bytes of the UTF-8 sequence at s[i], or 0 when it is not a valid one.
size_t utf8_seq(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

std::string asciiFallback(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t n = utf8_seq(name, i);
    if (n == 1) {
      char c = name[i];
      out.push_back(c < 32 || c > 126 || c == '"' || c == '\\' ? '_' : c);
      ++i;
    } else {
      out.push_back('_');  // one per character; a broken byte counts as one
      i += n ? n : 1;
    }
  }
  return out.empty() ? "download" : out;
}

std::string rfc5987Escape(std::string_view name) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~';
    if (keep) out.push_back(static_cast<char>(c));
    else if (c == ' ') out += "%20";
    else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string downloadNameOf(std::string_view s) {
  size_t us = s.find('_');
  if (us == std::string_view::npos) return "";
  std::string_view purpose = s.substr(0, us);
  if (purpose != "msg" && purpose != "dm" && purpose != "note") return "";
  std::string_view rest = s.substr(us + 1);
  for (size_t width : {size_t(8), size_t(32)}) {
    if (rest.size() > width + 1 && rest[width] == '_' && is_lower_hex(rest.substr(0, width)))
      return std::string(rest.substr(width + 1));
  }
  return "";
}

namespace {

// The uploads folder, opened once: every name is resolved against its descriptor, never
// through the whole path again. Opened on first use, and again when a name is not found
// and the folder on disk is another one than the one held (made or replaced since).
class UploadsFolder {
 public:
  explicit UploadsFolder(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }

  // The file rel names inside the folder, opened for reading; -1 with errno set.
  int open(std::string_view rel) {
    auto dir = dir_.load(std::memory_order_acquire);
    if (!dir) dir = reopen(nullptr);
    if (!dir) return -1;
    int fd = http::open_beneath(dir->fd, rel);
    if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
    const int err = errno;
    auto now = reopen(dir);
    if (!now || now == dir) {
      errno = err;
      return -1;
    }
    return http::open_beneath(now->fd, rel);
  }

 private:
  // The folder as it is on disk now; the held one when it is the same folder.
  std::shared_ptr<const http::OpenFile> reopen(const std::shared_ptr<const http::OpenFile>& held) {
    const int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    auto fresh = std::make_shared<const http::OpenFile>(root_, fd);
    struct stat now {}, was {};
    if (fresh->fd < 0 || ::fstat(fresh->fd, &now) != 0) return held;
    if (held && ::fstat(held->fd, &was) == 0 && was.st_dev == now.st_dev && was.st_ino == now.st_ino) return held;
    dir_.store(fresh, std::memory_order_release);
    return fresh;
  }

  const std::string root_;
  std::atomic<std::shared_ptr<const http::OpenFile>> dir_;
};

}  // namespace

http::HandlerFn ServeUploadHandler(const std::string& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  std::string root = ec ? dir : abs.lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return [folder = std::make_shared<UploadsFolder>(std::move(root))](http::Ctx& ctx) {
    if (str::path_has_control(ctx.req.path)) return ctx.status_only(404);
    // A ".." segment is refused before anything touches the file system.
    if (http::has_dot_dot_segment(ctx.req.path)) return ctx.text(400, "text/plain; charset=utf-8", "invalid URL path\n");
    std::string_view rel = ctx.param("filepath");
    while (rel.starts_with('/')) rel.remove_prefix(1);
    const int fd = rel.empty() ? -1 : folder->open(rel);
    if (fd < 0) return ctx.status_only(404);

    auto& h = ctx.res.headers;
    h.set("X-Content-Type-Options", "nosniff");
    // Opened directly, a stored file runs nothing; embedded images, audio and fonts are unaffected.
    h.set("Content-Security-Policy", "default-src 'none'; sandbox");
    std::string_view base = rel.substr(rel.rfind('/') + 1);
    std::string ext;
    if (auto dot = base.rfind('.'); dot != std::string_view::npos) ext = str::lower(base.substr(dot));
    bool inline_type = false;
    for (auto e : kInlineExts) inline_type = inline_type || ext == e;
    if (inline_type) {
      h.set("Content-Disposition", "inline");
    } else {
      std::string name = downloadNameOf(base);
      if (name.empty()) name = base;
      h.set("Content-Disposition",
            "attachment; filename=\"" + asciiFallback(name) + "\"; filename*=UTF-8''" + rfc5987Escape(name));
    }
    h.set("Cache-Control", "public, max-age=31536000, s-maxage=600");
    std::string path = folder->root();
    path += '/';
    path += rel;
    if (!http::serve_open_file(ctx, fd, path)) {  // a folder
      for (auto name : {"X-Content-Type-Options", "Content-Security-Policy", "Content-Disposition", "Cache-Control"})
        h.remove(name);
      ctx.status_only(404);
    }
  };
}

void register_upload_serving(http::Group& root, const std::string& dir) {
  auto h = ServeUploadHandler(dir);
  // On the I/O thread: opening one local file and reading its status (docs/ARCHITECTURE.md).
  root.get_inline("/uploads/*filepath", h);
  root.head("/uploads/*filepath", h);
}

}  // namespace qirova::api
