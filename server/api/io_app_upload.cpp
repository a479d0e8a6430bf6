/*
 * Takes one uploaded ZIP from request to installed app. The body is streamed to a temporary file,
 * the archive's directory and manifest are checked, the chosen entries are unpacked into a staging
 * folder, and the app manager swaps that folder into place. The steps pass on either a value or a
 * Fault, and the handler turns the first Fault into the reply. Checks that need no unpacked bytes
 * run before the staging folder exists. The app's row lock is taken just before the swap and
 * travels back to the handler, which writes the audit entry and broadcasts the change while still
 * holding it.
 */
#include "api/io_app_upload.h"

#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <fmt/format.h>

#include "api/form_intake.h"
#include "archive/files.h"
#include "archive/zip.h"
#include "audit/audit.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/row_lock.h"
#include "hooks/hooks.h"
#include "io/manifest.h"
#include "http/upload_slots.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

constexpr uint64_t kMaxArchive = 10485760;
// Room for the multipart boundaries and part headers around the file. The body cap is 10485760 +
// 65536 = 10551296 bytes, so a file of exactly 10 MiB still fits.
constexpr uint64_t kFormOverhead = 65536;
constexpr size_t kMaxManifest = 1048576;
constexpr size_t kMaxSelected = 200;
constexpr uint64_t kMaxUnpacked = 52428800;
constexpr uint64_t kMaxEntries = 10000;
// Entries declared smaller than this are exempt from the ratio rule, so a short, very repetitive
// file is not refused.
constexpr uint64_t kRatioFloor = 1048576;
constexpr uint64_t kMaxRatio = 200;

constexpr std::string_view kServerFault =
    "the app could not be installed because of a server error. The existing app should be unchanged (see the "
    "server log if it is not). Check the server's disk space and permissions, then upload again.";

// A refusal of the archive (Client), a bad id, a manifest the author can mend, or a fault of ours.
struct Fault {
  // The kind picks the status and wording in ioUploadFail. Text reaches the uploader for Client
  // and Manifest, is logged for Server, and is ignored for InvalidID.
  enum Kind { Client, InvalidID, Manifest, Server } kind;
  std::string text;
};
template <class T>
using Step = std::expected<T, Fault>;
std::unexpected<Fault> client(std::string text) { return std::unexpected(Fault{Fault::Client, std::move(text)}); }
std::unexpected<Fault> server(std::string text) { return std::unexpected(Fault{Fault::Server, std::move(text)}); }

void error_body(http::Ctx& ctx, int status, std::string_view text) { ctx.json(status, json::object{{"error", text}}); }

// A Server fault's text can hold folder paths and system errors, so it goes to the log and the
// uploader gets the fixed sentence instead.
void ioUploadFail(http::Ctx& ctx, const Fault& f) {
  switch (f.kind) {
    case Fault::Client: return error_body(ctx, 400, f.text);
    case Fault::InvalidID: return error_body(ctx, 400, io::kErrInvalidAppID);
    case Fault::Manifest:
      return error_body(ctx, 400, "the uploaded app cannot be loaded: " + f.text + ". Fix manifest.json and upload again.");
    case Fault::Server:
      log::error("[IO] app upload failed: " + f.text);
      return error_body(ctx, 500, kServerFault);
  }
}

// Any kind other than the two named becomes a Server fault, so its text is logged rather than
// sent.
Fault from_install(const io::InstallError& e) {
  switch (e.kind) {
    case io::InstallError::InvalidID: return {Fault::InvalidID, e.text};
    case io::InstallError::Manifest: return {Fault::Manifest, e.text};
    default: return {Fault::Server, e.text};
  }
}

// Trailing slashes are dropped first: "a/b/" gives "b". An empty name or one made of slashes gives
// "/", which cannot match manifest.json.
std::string base_name(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return "/";
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The entry points into the vector given to findUploadManifest, so that vector must outlive the
// choice.
struct ManifestChoice {
  const archive::Entry* entry = nullptr;
  std::string prefix;
};

Step<ManifestChoice> findUploadManifest(const std::vector<archive::Entry>& entries) {
  std::vector<const archive::Entry*> top, deep;
  for (auto& e : entries) {
    if (e.is_dir) continue;
    std::string base = base_name(e.name);
    // Compared without case, so "manifest.json" beside "MANIFEST.JSON" counts as two and is
    // refused.
    if (str::lower(base) != "manifest.json") continue;
    std::string_view folder = std::string_view(e.name).substr(0, e.name.size() - base.size());
    size_t slashes = std::count(folder.begin(), folder.end(), '/');
    if (slashes == 0) top.push_back(&e);
    else if (slashes == 1) deep.push_back(&e);
  }
  // The top level is settled first, so one manifest there wins however many lie a folder deeper.
  // With none on top, x/manifest.json and y/manifest.json together are refused.
  for (auto* set : {&top, &deep}) {
    if (set->size() >= 2)
      return client("ZIP contains more than one manifest.json (" + io::Quote((*set)[0]->name) + " and " +
                    io::Quote((*set)[1]->name) + "): keep a single manifest.json at the top level");
    if (set->size() == 1) {
      const auto* e = set->front();
      // The prefix keeps its slash: "my-app/manifest.json" has 20 characters, less 13 for the base
      // name, which leaves "my-app/". A top-level manifest gives an empty prefix.
      return ManifestChoice{e, e->name.substr(0, e->name.size() - base_name(e->name).size())};
    }
  }
  return client("ZIP must contain manifest.json at the top level or one folder deep");
}

Step<io::AppManifest> readUploadManifest(archive::ZipFile& zip, const archive::Entry& e) {
  std::string bytes;
  auto r = zip.ReadAll(e, kMaxManifest, bytes);
  if (r.fail == archive::CopyFail::OverBudget) return client("manifest.json is larger than 1 MB");
  if (r.fail != archive::CopyFail::None) return client("cannot read manifest.json from the ZIP: " + r.text);
  auto m = io::ParseManifest(bytes);
  if (!m) return client("invalid manifest.json: " + m.error());
  return std::move(*m);
}

// Covers control characters, line and paragraph separators, and invisible or direction-changing
// format characters. The zero width joiner U+200D is let through; joined emoji depend on it.
bool forbidden(uint32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x200B || c == 0x200C || c == 0x200E || c == 0x200F || c == 0xFEFF) return true;
  return (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069);
}

// The next code point of `s` at `i` (an invalid byte is one unit, value 0xFFFD).
uint32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte such as 0x80 matches no pattern and gets 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    // Steps over the lead byte alone, so the byte that broke the sequence is read again as a
    // start: E2 41 42 yields 0xFFFD, then 'A', then 'B'.
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past Unicode's end. C0 80 decodes to 0, below
  // the two-byte minimum 0x80, so it counts as two invalid bytes instead of one character.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

Step<void> validateUploadManifest(const io::AppManifest& m) {
  if (m.id.empty() || m.entry.empty()) return client("manifest must have id and entry fields");
  if (!validManifestText(m.name, 100))
    return client("manifest name is invalid: use at most 100 characters with no control characters");
  if (!validManifestText(m.version, 50))
    return client("manifest version is invalid: use at most 50 characters with no control characters");
  return {};
}

// Borrows its entry from the archive's list, so it must not outlive the open ZipFile.
struct Selected {
  const archive::Entry* entry;
  std::string rel;  // the name without the prefix, as the archive has it
};

// The entries of the app and every rule that needs only the directory: count,
// declared sizes, expansion ratio, compression method and encryption.
Step<std::vector<Selected>> selectEntries(const std::vector<archive::Entry>& entries, const std::string& prefix) {
  std::vector<Selected> out;
  uint64_t declared = 0;
  for (auto& e : entries) {
    // Skips what lies outside the app's folder and the entry for that folder itself. With prefix
    // "my-app/", "my-app/index.html" becomes "index.html" while "README.txt" and "my-app/" are
    // left out.
    if (!e.name.starts_with(prefix) || e.name.size() == prefix.size()) continue;
    out.push_back({&e, e.name.substr(prefix.size())});
  }
  if (out.size() > kMaxSelected)
    return client("ZIP has more than 200 files and folders: remove files you do not need and upload again");
  // Names are bounded before any folder is made for them.
  for (auto& s : out) {
    if (archive::EntryNameTooDeep(s.rel, s.entry->is_dir))
      return client("ZIP has an entry nested more than 32 folders deep: keep the app's folders shallower and "
                    "upload again");
    if (archive::EntryNameTooLong(s.rel))
      return client("ZIP has an entry name longer than 1024 bytes (or a part of it longer than 255): shorten it "
                    "and upload again");
  }
  // Clamping each size to one byte over the limit keeps the sum from wrapping: 200 entries add up
  // to at most 10485760200. A single oversized entry still pushes the total past the limit.
  for (auto& s : out) declared += std::min<uint64_t>(s.entry->size, kMaxUnpacked + 1);
  if (declared > kMaxUnpacked) return client("ZIP expands to more than 50 MB: reduce the app size and upload again");
  // The 128-bit product cannot overflow for huge declared sizes. A 2 MiB entry (2097152 bytes) is
  // refused at 10485 compressed bytes, since 10485 * 200 = 2097000, and passes at 10486.
  for (auto& s : out)
    if (!s.entry->is_dir && s.entry->size >= kRatioFloor &&
        static_cast<unsigned __int128>(s.entry->size) > static_cast<unsigned __int128>(s.entry->comp_size) * kMaxRatio)
      return client("ZIP entry " + io::Quote(s.rel) +
                    " expands more than 200 times its compressed size: remove it and upload again");
  for (auto& s : out) {
    if (s.entry->is_dir) continue;
    if (!s.entry->supported_method)
      return client("cannot read " + io::Quote(s.rel) + " from the ZIP: unsupported compression method");
    if (s.entry->encrypted)
      return client("cannot read " + io::Quote(s.rel) + " from the ZIP: encrypted entries are not supported");
  }
  return out;
}

Fault conflict(const std::string& rel) {
  return {Fault::Client, "ZIP has a file and a folder with conflicting paths at " + io::Quote(rel) +
                             ": rename one and upload again"};
}

// One file entry into a new file; adds the bytes written to `total`.
Step<void> extractFile(archive::ZipFile& zip, const Selected& s, const std::string& dest, uint64_t& total) {
  // A failure comes back as a negated errno, hence the -fd below.
  int fd = archive::CreateNewFile(dest);
  if (fd < 0) {
    if (archive::IsPathShapeErrno(-fd)) return std::unexpected(conflict(s.rel));
    return server("write " + io::Quote(s.rel) + ": " + std::strerror(-fd));
  }
  // The budget is what the earlier files left of the 50 MiB, so an entry that declares less than
  // it holds is still stopped. After 30 MiB written, the next file may take 20 MiB.
  auto r = zip.CopyTo(*s.entry, fd, kMaxUnpacked - total);
  // Closed before the result is examined, so no return below leaks the descriptor. A delayed write
  // error can surface here, and it is reported if the copy itself succeeded.
  int close_err = ::close(fd) == 0 ? 0 : errno;
  total += r.written;
  switch (r.fail) {
    case archive::CopyFail::None: break;
    case archive::CopyFail::Open: return client("cannot read " + io::Quote(s.rel) + " from the ZIP: " + r.text);
    case archive::CopyFail::Corrupt: return client("the ZIP is corrupt: " + r.text);
    case archive::CopyFail::OverBudget:
      return client("ZIP expands to more than 50 MB: reduce the app size and upload again");
    case archive::CopyFail::Write:
      if (archive::IsPathShapeErrno(r.sys_errno)) return std::unexpected(conflict(s.rel));
      return server("write " + io::Quote(s.rel) + ": " + r.text);
  }
  if (close_err) return server("write " + io::Quote(s.rel) + ": " + std::strerror(close_err));
  return {};
}

Step<void> extractIOAppZip(archive::ZipFile& zip, const std::vector<Selected>& selected, const std::string& staging) {
  uint64_t total = 0;
  std::set<std::string> seen;
  for (auto& s : selected) {
    std::string dest = io::JoinClean(staging, s.rel);
    // A climbing name, or one naming the folder itself, is skipped without a word.
    if (!io::PathWithin(staging, dest)) continue;
    // Drops the staging path and the slash after it, which relies on dest lying strictly below
    // staging.
    std::string clean = dest.substr(staging.size() + 1);
    // Lower case makes "a.js" and "A.JS" collide, as they would on a case-insensitive disk.
    // Folders merely implied by a file are not recorded, so js/new.js followed by an entry js/ is
    // no repeat.
    if (!seen.insert(str::lower(clean)).second)
      return client("ZIP contains " + io::Quote(s.rel) + " more than once: keep one copy and upload again");
    size_t slash = clean.rfind('/');
    // A folder entry makes itself. A file makes what precedes its last slash: "js/new.js" needs
    // "js", "index.html" needs nothing.
    std::string parent = s.entry->is_dir ? clean : slash == std::string::npos ? "" : clean.substr(0, slash);
    if (int e = archive::MakeDirsWithin(staging, parent); e != 0) {
      if (archive::IsPathShapeErrno(e)) return std::unexpected(conflict(s.rel));
      return server(std::string(s.entry->is_dir ? "create directory " : "create directory for ") + io::Quote(s.rel) +
                    ": " + std::strerror(e));
    }
    if (s.entry->is_dir) continue;
    if (auto st = extractFile(zip, s, dest, total); !st) return st;
  }
  return {};
}

// Removes the staging folder on every way out unless the install took it.
struct StagingGuard {
  std::string path;
  ~StagingGuard() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) log::warn("[IO] failed to remove staging directory " + path + ": " + ec.message());
  }
};

struct Installed {
  io::AppManifest manifest;
  bool replaced = false;
  // The app's row lock, held from the install through IO_APP_UPDATED: a delete of
  // the app is announced before or after the whole upload, never in between.
  std::unique_lock<common::RankedMutex> row;
};

Step<Installed> install_archive(io::Manager& mgr, const std::string& zip_path) {
  // The count is read before the archive is opened, so an oversized directory is refused without
  // handing it to the library.
  auto total = archive::ReadEntryTotal(zip_path);
  if (!total) return client("invalid ZIP file");
  if (*total > kMaxEntries)
    return client("ZIP has more than 10000 entries: remove files you do not need and upload again");
  auto zip = archive::ZipFile::Open(zip_path);
  if (!zip) return client("invalid ZIP file");
  // The library may have settled on another end record than the first count read.
  if ((*zip)->entries().size() > kMaxEntries)
    return client("ZIP has more than 10000 entries: remove files you do not need and upload again");
  auto choice = findUploadManifest((*zip)->entries());
  if (!choice) return std::unexpected(choice.error());
  auto manifest = readUploadManifest(**zip, *choice->entry);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto v = validateUploadManifest(*manifest); !v) return std::unexpected(v.error());
  // Called just to test the id: no folder for it means the id is not allowed.
  if (!mgr.AppDir(manifest->id)) return std::unexpected(Fault{Fault::InvalidID, ""});
  auto selected = selectEntries((*zip)->entries(), choice->prefix);
  if (!selected) return std::unexpected(selected.error());
  auto staging = mgr.NewStagingDir();
  if (!staging) return server("create staging directory: " + staging.error().message);
  // From here each early return removes the staging folder.
  StagingGuard guard{*staging};
  if (auto st = extractIOAppZip(**zip, *selected, *staging); !st) return std::unexpected(st.error());
  auto staged = mgr.ReadStagedManifest(manifest->id, *staging);
  if (!staged) return std::unexpected(from_install(staged.error()));
  // The reply and the audit entry use this second reading of the manifest, so it has to pass the
  // same text rules.
  if (auto v = validateUploadManifest(*staged); !v) return std::unexpected(v.error());
  // The new files are durable before they replace anything.
  if (int e = archive::SyncFileSystem(*staging); e != 0) return server("sync " + *staging + ": " + std::strerror(e));
  // Taken after unpacking and syncing, so the slow work does not block others waiting on the same
  // app.
  std::unique_lock row(common::RowLock(common::RowKind::App, manifest->id));
  auto replaced = mgr.InstallStagedApp(manifest->id, *staging);
  if (!replaced) return std::unexpected(from_install(replaced.error()));
  // The staging folder now belongs to the installed app, so the guard must let go of it.
  guard.path.clear();
  // Syncing the parent folders makes the swap itself durable. The app is already in place, so a
  // failure here is logged and the upload still succeeds.
  for (const std::string& dir : {mgr.AppsDir(), mgr.BasePath()})
    if (int e = archive::FsyncDir(dir); e != 0) log::warn("[IO] fsync " + dir + ": " + std::strerror(e));
  return Installed{std::move(*staged), *replaced, std::move(row)};
}

void handle_upload(http::Ctx& ctx, const IOUploadDeps& d) {
  const std::string too_large = "file too large (max 10MB)";
  // Refuses on the declared length before reading the body. Where no length is declared, the caps
  // given to ReceiveForm apply.
  if (auto declared = DeclaredBodyLength(ctx); declared && *declared > kMaxArchive + kFormOverhead)
    return error_body(ctx, 400, too_large);
  TempFile tmp;
  auto form = ReceiveForm(ctx, tmp, d.tmp_dir,
                          FormSpec{.body_cap = kMaxArchive + kFormOverhead, .file_cap = kMaxArchive});
  if (!form) {
    const auto& code = form.error().code;
    if (code == kBodyTooLarge || code == kFileTooLarge) return error_body(ctx, 400, too_large);
    if (code == kTempWrite) {
      log::error("[IO] app upload: writing the temporary file failed: " + form.error().message);
      return error_body(ctx, 500, "failed to read file");
    }
    return error_body(ctx, 400, "no file uploaded");
  }
  if (!form->file) return error_body(ctx, 400, "no file uploaded");
  auto done = install_archive(*d.mgr, tmp.path());
  tmp.discard();
  if (!done) return ioUploadFail(ctx, done.error());
  const std::string& id = done->manifest.id;
  // The row lock inside done is held until this function returns, so the hash, audit entry and
  // broadcast describe this install. An app that cannot be found gives an empty hash and still a
  // 200.
  auto app = d.mgr->GetApp(id);
  std::string hash = app ? app->content_hash : "";
  std::string details = "name: " + done->manifest.name + "; version: " + done->manifest.version;
  if (done->replaced) details += "; replaced";
  (void)audit::write_audit_log(*d.db, ctx.user_id, "upload_io_app", "io_app", id, details, ctx.client_ip);
  hooks::Broadcast("IO_APP_UPDATED", json::object{{"app_id", id}, {"content_hash", hash}, {"action", "upload"}});
  ctx.json(200, json::object{{"message", "app uploaded"}, {"app_id", id}, {"content_hash", hash}});
}

}  // namespace

// Empty text passes. The count is of code points, not bytes, so a two-byte letter such as é uses
// one of the max, and the scan stops at the first excess or forbidden one.
bool validManifestText(std::string_view s, size_t max) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    if (forbidden(next_code_point(s, i))) return false;
    if (++count > max) return false;
  }
  return true;
}

void register_io_app_upload_route(http::Group& g, http::HandlerFn gate, const IOUploadDeps& deps) {
  // The handler owns a copy of deps, but the manager and database it points to must outlive the
  // route. Both registrations must name the same method and path for the streamed mode to apply
  // here.
  g.post("/io-apps/upload", std::move(gate), http::UploadSlot(), [d = deps](http::Ctx& ctx) { handle_upload(ctx, d); });
  g.body("POST", "/io-apps/upload", http::BodySpec{.limit = 0, .mode = http::BodySpec::Mode::Streamed});
}

}  // namespace qirova::api
