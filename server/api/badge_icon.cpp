// POST /badges/:id/icon: the one way a badge's icon points into the uploads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <filesystem>

#include "api/admin_routes.h"
#include "badges/service.h"
#include "uploads/rules.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/file_modes.h"
#include "db/record.h"
#include "http/multipart.h"

namespace qirova::api {
namespace json = boost::json;

http::HandlerFn UploadBadgeIconHandler(const badges::Deps& d);

namespace {

// 2097152 bytes; a file of exactly this size still passes, as the check is for more than the
// limit.
constexpr uint64_t kIconMax = 2 * 1024 * 1024;
// The whole form may carry a little more than the file: boundaries, part headers, other fields.
constexpr uint64_t kFormOverhead = 64 * 1024;
// One message covers a missing boundary, no file part, a broken body and a file that is too large.
constexpr std::string_view kNoFile = "No file provided or file too large (max 2MB)";

// Expects a lowercase extension with its dot, so callers lower it first: ".PNG" would not match.
bool allowedIconExt(std::string_view ext) {
  for (std::string_view e : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"})
    if (ext == e) return true;
  return false;
}

// The request body, failing once more than `cap` bytes arrived.
http::ReadFn cappedBody(http::Ctx& ctx, uint64_t cap, uint64_t& consumed) {
  // Holds ctx and consumed by reference, so both must outlive the reader built on it.
  return [&ctx, cap, &consumed](char* buf, size_t n) -> Result<size_t> {
    if (!ctx.req.body_stream) {
      // A body already in memory is handed out in pieces: with 10 bytes and 8 consumed, the next
      // read gives 2 and the one after gives 0, the end.
      size_t got = std::min<size_t>(n, ctx.req.body.size() - std::min<size_t>(consumed, ctx.req.body.size()));
      std::memcpy(buf, ctx.req.body.data() + consumed, got);
      consumed += got;
      return got;
    }
    // Asks for at most one byte beyond the cap, which tells a full body from an oversized one.
    // With cap 100 and 95 consumed it asks for up to 6: reaching 100 is fine, reaching 101 fails.
    size_t ask = size_t(std::min<uint64_t>(n, cap + 1 - std::min(consumed, cap)));
    auto r = ctx.req.body_stream->read(buf, ask);
    if (!r) return fail(r.error());
    consumed += *r;
    if (consumed > cap) return fail("request body too large");
    return *r;
  };
}

// A file created here, removed unless kept.
struct NewFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  // Runs on every way out of the handler, so an early return needs no cleanup of its own. An empty
  // path means that no file was created.
  ~NewFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

enum class Received { Ok, NoFile, BadExt, SaveFailed, WriteFailed };

// Reads the form; the part "file" goes straight into a new exclusive file.
Received receiveIcon(http::Ctx& ctx, const std::string& dir, NewFile& out, std::string& stored) {
  auto boundary = http::multipart_boundary(ctx.req.headers.get_or("Content-Type"));
  if (!boundary) return Received::NoFile;
  uint64_t consumed = 0;
  http::MultipartReader form(cappedBody(ctx, kIconMax + kFormOverhead, consumed), *boundary);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto part = form.next_part();
    if (!part || !*part) return Received::NoFile;
    // Other form fields are skipped; the first part named "file" with a filename decides the
    // outcome.
    if ((*part)->name != "file" || !(*part)->filename) continue;
    const std::string client = *(*part)->filename;
    const std::string ext = str::lower(uploads::clientExtension(client));
    if (!allowedIconExt(ext)) return Received::BadExt;
    std::string base = uploads::sanitizeBaseName(client);
    // "Logo.PNG" becomes badge_, 8 hex digits, _Logo and .png. If no base name is left after
    // cleaning, its underscore is dropped too.
    stored = "badge_" + enc::hex(crypto::random_bytes(4)) + (base.empty() ? "" : "_" + base) + ext;
    out.path = dir + "/" + stored;
    // O_EXCL makes a name that already exists an error instead of overwriting another badge's
    // icon, and O_NOFOLLOW refuses a symlink in its place.
    out.fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out.fd < 0) {
      out.path.clear();  // not ours: never remove what we did not create
      return Received::SaveFailed;
    }
    uint64_t size = 0;
    for (;;) {
      auto n = form.read(buf.data(), buf.size());
      if (!n) return Received::NoFile;
      if (*n == 0) break;
      size += *n;
      // Checked before writing, so the file on disk never grows past the limit.
      if (size > kIconMax) return Received::NoFile;
      for (size_t off = 0; off < *n;) {
        // write may take only part of the buffer, so the loop continues from the offset reached;
        // an interrupted call is simply repeated.
        ssize_t w = ::write(out.fd, buf.data() + off, *n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return Received::WriteFailed;
        off += size_t(w);
      }
    }
    // The descriptor is taken out of `out` first so that the destructor cannot close it a second
    // time. close is checked because it can report a write error that came late.
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) return Received::WriteFailed;
    return Received::Ok;
  }
}

}  // namespace

http::HandlerFn UploadBadgeIconHandler(const badges::Deps& d) {
  return [d](http::Ctx& ctx) {
    const auto actor = AdminActor(ctx);
    // Looked up before the body is read, so a refused request leaves no file behind.
    auto before = badges::FindBadge(d, actor, ctx.param("id"));
    if (!before) return AnswerRefusal(ctx, before.error());
    std::error_code ec;
    std::filesystem::create_directories(d.upload_dir, ec);
    if (ec) return ctx.error(500, "INTERNAL_ERROR", "Storage unavailable");
    ::chmod(d.upload_dir.c_str(), files::private_mode(0755));
    NewFile file;
    std::string stored;
    switch (receiveIcon(ctx, d.upload_dir, file, stored)) {
      case Received::Ok: break;
      case Received::NoFile: return ctx.error(400, "BAD_REQUEST", kNoFile);
      case Received::BadExt:
        return ctx.error(400, "BAD_REQUEST", "Only image files allowed (png, jpg, jpeg, gif, webp, svg)");
      case Received::SaveFailed: return ctx.error(500, "INTERNAL_ERROR", "Failed to save file");
      case Received::WriteFailed: return ctx.error(500, "INTERNAL_ERROR", "Failed to write file");
    }
    // The file is complete and closed before the badge points to it. If this step is refused,
    // `keep` stays false and the new file is removed.
    auto after = badges::SetBadgeIcon(d, actor, *before, "/uploads/" + stored);
    if (!after) return AnswerRefusal(ctx, after.error());
    file.keep = true;
    ctx.json(200, json::object{{"badge", db::to_json(*after)}});
  };
}

}  // namespace qirova::api
