/*
 * Checks the slug, thumbnail and extension of hosted pages and unpacks a site archive into a
 * folder. ExtractPageZip tests the entry count, lets planExtraction judge the entries, and only
 * then creates the target and hands the planned files to writeFile in archive order. The byte
 * total in ExtractResult is the budget the writes share. Errors travel up as ExtractError, whose
 * flag separates a bad archive from a server fault. A failed write ends the run with the earlier
 * files still on disk.
 */
#include "pages/site.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "archive/files.h"
#include "archive/zip.h"
#include "common/encoding.h"
#include "common/file_modes.h"
#include "common/log.h"
#include "io/manifest.h"

namespace qirova::pages {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMinSlug = 3, kMaxSlug = 40;
// Entries declaring less than this (1 MiB) skip the ratio test, so small, highly compressible
// files pass.
constexpr uint64_t kRatioFloor = 1048576;
// The refusal text in entryRefusal spells out 200, so the two must change together.
constexpr uint64_t kMaxRatio = 200;

// Lower case, because ValidateSlug compares after lowering; p and ws are already stopped by the
// length rule.
constexpr std::array<std::string_view, 16> kReservedSlugs = {
    "api",  "admin", "p",    "static", "assets", "uploads", "qiroio",  "qiropages",
    "ws",   "whip",  "auth", "legal",  "io-apps", "health", "capture", "settings"};

constexpr std::array<std::string_view, 28> kAllowedExt = {
    ".html", ".htm", ".css",  ".js",  ".mjs", ".json", ".txt",  ".md",  ".xml", ".svg",
    ".png",  ".jpg", ".jpeg", ".gif", ".webp", ".ico", ".avif", ".woff", ".woff2", ".ttf",
    ".otf",  ".eot", ".mp3",  ".ogg", ".wav", ".mp4", ".webm", ".map"};

std::unexpected<ExtractError> refuse(std::string text) { return std::unexpected(ExtractError{std::move(text), false}); }
std::unexpected<ExtractError> fault(std::string text) { return std::unexpected(ExtractError{std::move(text), true}); }

// Starting with prev_dash true rejects a leading hyphen and an empty string; the final test
// rejects a trailing one. In a--b the second hyphen finds prev_dash still set.
bool slugShape(std::string_view s) {
  // ^[a-z0-9]+(-[a-z0-9]+)*$
  bool prev_dash = true;
  for (char c : s) {
    if (c == '-') {
      if (prev_dash) return false;
      prev_dash = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      prev_dash = false;
    } else {
      return false;
    }
  }
  return !prev_dash;
}

// The site root: the folder of the first entry named index.html at most one folder deep.
std::optional<std::string> findRoot(const std::vector<std::string>& names) {
  constexpr std::string_view kIndex = "index.html";
  for (const auto& n : names) {
    if (!n.ends_with(kIndex)) continue;
    std::string_view prefix = std::string_view(n).substr(0, n.size() - kIndex.size());
    // Without this, myindex.html would count as an index with the prefix my.
    if (!prefix.empty() && prefix.back() != '/') continue;
    // site/index.html leaves site/ with one slash and is taken; a/b/index.html leaves two and is
    // passed over.
    if (std::count(prefix.begin(), prefix.end(), '/') <= 1) return std::string(prefix);
  }
  return std::nullopt;
}

struct Planned {
  // Points into the entry list of the open ZipFile, which must outlive the plan.
  const archive::Entry* entry;
  std::string rel;    // relative to the site root, as named
  std::string clean;    // the cleaned path below the target
  bool repeat = false;  // an earlier entry names the same file (this one replaces it)
};

struct Plan {
  std::vector<Planned> files;
  int64_t skipped_count = 0;
  std::vector<std::string> skipped;
};

// The name rules of one entry below the root: unsafe, hidden, reserved.
std::optional<std::string> nameRefusal(const std::string& name, const std::string& rel) {
  if (rel.starts_with('/') || rel.find("..") != std::string::npos) return "zip contains unsafe path: " + name;
  auto parts = str::split(rel, '/');
  for (auto part : parts)
    if (!part.empty() && part.front() == '.' && part != ".well-known") return "zip contains hidden file: " + name;
  if (!parts.empty() && parts.front() == "_t") return "zip uses the reserved top-level name _t: " + name;
  return std::nullopt;
}

// Per-file rules that need only the directory: method, encryption, expansion ratio.
std::optional<std::string> entryRefusal(const archive::Entry& e, const std::string& rel) {
  if (!e.supported_method) return "open zip entry " + io::Quote(rel) + ": zip: unsupported compression algorithm";
  if (e.encrypted) return "open zip entry " + io::Quote(rel) + ": zip: encrypted entries are not supported";
  // The product is taken in 128 bits because comp_size times 200 could overflow 64. A size of
  // 2097152 from 10000 packed bytes is refused (limit 2000000); from 10486 it passes (limit
  // 2097200).
  if (e.size >= kRatioFloor &&
      static_cast<unsigned __int128>(e.size) > static_cast<unsigned __int128>(e.comp_size) * kMaxRatio)
    return "zip entry " + io::Quote(rel) + " expands more than 200 times its compressed size";
  return std::nullopt;
}

// Every rule that depends on names, types and declared sizes, in archive order.
std::expected<Plan, ExtractError> planExtraction(const std::vector<archive::Entry>& entries,
                                                 const std::string& target) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) {
    std::string n = e.name;
    // Backslashes become slashes first, so the root search and the name rules see one form of
    // separator.
    std::replace(n.begin(), n.end(), '\\', '/');
    names.push_back(std::move(n));
  }
  auto root = findRoot(names);
  if (!root) return refuse("zip must contain index.html at root (or one level deep)");
  Plan plan;
  std::set<std::string> paths;  // cleaned paths planned so far
  uint64_t declared = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const std::string& name = names[i];
    // Tested before the root filter, so a link outside the site folder refuses the archive too.
    if (e.is_link) return refuse("zip contains symlink: " + name);
    // Entries outside the site folder are dropped without being counted as skipped.
    if (!name.starts_with(*root)) continue;
    std::string rel = name.substr(root->size());
    if (rel.empty()) continue;
    if (archive::EntryNameTooDeep(rel, e.is_dir))
      return refuse("zip entry nested more than 32 folders deep: " + name.substr(0, 64) + "...");
    if (archive::EntryNameTooLong(rel))
      return refuse("zip entry name too long (max 1024 bytes, 255 per part): " + name.substr(0, 64) + "...");
    if (auto r = nameRefusal(name, rel)) return refuse(*r);
    // Folder entries must pass the name rules but are not planned; writeFile makes the parents
    // each file needs.
    if (e.is_dir) continue;
    // Skipped files leave the loop before the limits below, so they use up neither the file count
    // nor the byte budget.
    if (!AllowedExtension(rel)) {
      ++plan.skipped_count;
      if (plan.skipped.size() < kMaxSkippedSamples) plan.skipped.push_back(rel);
      continue;
    }
    std::string dest = io::JoinClean(target, rel);
    if (!io::PathWithin(target, dest)) return refuse("zip entry escapes target dir: " + rel);
    std::string clean = dest.substr(target.size() + 1);
    // Every file entry is written in turn and counts, a repeated path too (the later
    // one replaces the earlier file).
    if (plan.files.size() + 1 > kMaxFiles) return refuse("zip exceeds 200 file limit");
    if (auto r = entryRefusal(e, rel)) return refuse(*r);
    // Each addition is capped at one byte over the limit, so a huge declared size cannot wrap the
    // sum and still trips the check below.
    declared += std::min<uint64_t>(e.size, kMaxWrittenBytes + 1);
    if (declared > kMaxWrittenBytes) return refuse("zip exceeds 50 MB limit");
    bool repeat = !paths.insert(clean).second;
    plan.files.push_back({&e, rel, clean, repeat});
  }
  if (plan.files.empty()) return refuse("zip contained no allowed files");
  return plan;
}

// Writes one planned file and charges its bytes to `out`. When making folders or creating the file
// fails, errno values about the path's shape are blamed on the archive and the others on the
// server.
std::expected<void, ExtractError> writeFile(archive::ZipFile& zip, const Planned& p, const std::string& target,
                                            ExtractResult& out) {
  uint64_t written = uint64_t(out.written_bytes);
  if (written >= kMaxWrittenBytes) return refuse("zip exceeds 50 MB limit");
  size_t slash = p.clean.rfind('/');
  std::string parent = slash == std::string::npos ? "" : p.clean.substr(0, slash);
  if (int e = archive::MakeDirsWithin(target, parent); e != 0) {
    std::string text = std::string("mkdir parent: ") + std::strerror(e);
    return archive::IsPathShapeErrno(e) ? refuse(text) : fault(text);
  }
  std::string dest = target + "/" + p.clean;
  // A repeated path replaces the file an earlier entry wrote.
  if (p.repeat && ::unlink(dest.c_str()) != 0 && errno != ENOENT)
    return fault("write " + io::Quote(p.rel) + ": " + std::strerror(errno));
  int fd = archive::CreateNewFile(dest);
  if (fd < 0) {
    std::string text = "write " + io::Quote(p.rel) + ": " + std::strerror(-fd);
    return archive::IsPathShapeErrno(-fd) ? refuse(text) : fault(text);
  }
  // The copy gets only what is left of the budget: after 52000000 bytes, 428800 remain. The plan
  // judged declared sizes; this limit applies to the bytes really unpacked.
  auto r = zip.CopyTo(*p.entry, fd, kMaxWrittenBytes - written);
  // Closed before the copy result is examined, so no failure path leaks the descriptor; a close
  // error is reported only if the copy succeeded.
  int close_err = ::close(fd) == 0 ? 0 : errno;
  out.written_bytes += int64_t(r.written);
  switch (r.fail) {
    case archive::CopyFail::None: break;
    case archive::CopyFail::Open: return refuse("open zip entry " + io::Quote(p.rel) + ": " + r.text);
    case archive::CopyFail::Corrupt: return refuse("read zip entry " + io::Quote(p.rel) + ": " + r.text);
    case archive::CopyFail::OverBudget: return refuse("zip exceeds 50 MB limit");
    case archive::CopyFail::Write: return fault("write " + io::Quote(p.rel) + ": " + r.text);
  }
  if (close_err) return fault("write " + io::Quote(p.rel) + ": " + std::strerror(close_err));
  ++out.written_count;
  return {};
}

}  // namespace

std::expected<std::string, std::string> ValidateSlug(std::string_view raw) {
  // Trimmed and lowered first, so the length, shape and reserved checks all judge the form that is
  // returned.
  std::string s = str::lower(str::trim(raw));
  if (s.size() < kMinSlug || s.size() > kMaxSlug)
    return std::unexpected("slug length must be " + std::to_string(kMinSlug) + "-" + std::to_string(kMaxSlug));
  if (!slugShape(s))
    return std::unexpected(std::string("slug must contain only a-z, 0-9, hyphens (no leading/trailing/consecutive hyphens)"));
  if (std::find(kReservedSlugs.begin(), kReservedSlugs.end(), s) != kReservedSlugs.end())
    return std::unexpected(std::string("slug is reserved"));
  return s;
}

std::expected<std::string, std::string> CheckThumbnail(std::string_view raw) {
  std::string_view t = str::trim(raw);
  if (t.empty() || t.starts_with("/uploads/")) return std::string(t);
  return std::unexpected(std::string("thumbnail_url must be a /uploads/ path returned by /api/upload"));
}

bool AllowedExtension(std::string_view rel) {
  size_t dot = rel.rfind('.');
  // A slash after the last dot means the dot belongs to a folder, as in dir.js/file, which has no
  // extension.
  if (dot == std::string_view::npos || rel.find('/', dot) != std::string_view::npos) return false;
  std::string ext = str::lower(rel.substr(dot));
  return std::find(kAllowedExt.begin(), kAllowedExt.end(), ext) != kAllowedExt.end();
}

std::expected<ExtractResult, ExtractError> ExtractPageZip(const std::string& zip_path, const std::string& target) {
  // The entry total is tested before ZipFile::Open is called, so an archive announcing too many is
  // turned away early; the opened list is counted again below.
  auto total = archive::ReadEntryTotal(zip_path);
  if (!total) return refuse("invalid zip file");
  if (*total > kMaxEntries) return refuse("zip has more than 10000 entries");
  auto zip = archive::ZipFile::Open(zip_path);
  if (!zip) return refuse("invalid zip file");
  if ((*zip)->entries().size() > kMaxEntries) return refuse("zip has more than 10000 entries");
  auto plan = planExtraction((*zip)->entries(), target);
  if (!plan) return std::unexpected(plan.error());
  // The target is created only after the plan has passed, so a refused archive leaves no new
  // folder behind.
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fault("create target dir: " + ec.message());
  ::chmod(target.c_str(), files::private_mode(0755));
  ExtractResult out;
  out.skipped_count = plan->skipped_count;
  out.skipped = std::move(plan->skipped);
  for (auto& p : plan->files) {
    if (auto st = writeFile(**zip, p, target, out); !st) return std::unexpected(st.error());
  }
  return out;
}

std::string ResolvePagesDir(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) {
    log::warn("[pages] cannot make " + path + " absolute (" + ec.message() + "); using the raw path");
    return path;
  }
  // canonical fails when the folder does not exist, so the folder must be there before this call
  // if its links are to be resolved.
  fs::path real = fs::canonical(abs, ec);
  if (ec) {
    log::warn("[pages] cannot resolve " + abs.string() + " (" + ec.message() + "); using the unresolved path");
    return abs.string();
  }
  return real.string();
}

}  // namespace qirova::pages
