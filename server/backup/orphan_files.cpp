// Listing and deleting orphan uploads under the protection and the age floors.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "backup/orphans.h"
#include "common/encoding.h"
#include "common/log.h"
#include "db/upload_removal.h"
#include "db/uploads.h"

namespace qirova::backup {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Finds uploads that nothing refers to and deletes those an admin names. Both paths first fill an
// UploadProtection from the database and stop if any of its sources cannot be read, because a
// missing source would make files in use look like orphans. A file then has to be unreferenced and
// older than its own minimum age. The listing also takes in the storage and page sections from
// AddOrphanDirSections; the delete repeats the checks itself and does not rely on a listing.
std::chrono::seconds age_of(const struct stat& st) {
  // Nanoseconds are kept so that the age is never rounded up. A file written at 100.9 s and seen
  // at 160.5 s is 59 s old; without the fraction it would count as 60 and pass a 60 s floor too
  // early.
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - mtime);
}

// ^[A-Za-z0-9_][A-Za-z0-9._-]*$
bool plain_upload_name(std::string_view n) {
  if (n.empty()) return false;
  // Plain ASCII ranges give the same answer in any locale, which isalnum does not promise.
  auto alnum = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The stricter rule for the first character refuses ".", ".." and hidden files, which the check
  // of the remaining characters alone would let through.
  if (!alnum(n[0]) && n[0] != '_') return false;
  return std::all_of(n.begin(), n.end(),
                     [&](unsigned char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::vector<std::string> sorted_names(const std::string& dir, std::error_code& ec) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  // Sorted because a directory has no defined order. When ec is set the list may be incomplete,
  // and the caller must not use it.
  std::sort(names.begin(), names.end());
  return names;
}

// Puts the failed source and its reason into the details, so a client can show them apart from the
// message, which each caller words itself.
admin::Refusal source_refusal(const SourceFailure& f, std::string message) {
  admin::Refusal r = admin::refuse(500, "INTERNAL_ERROR", std::move(message));
  r.details = json::object{{"source", f.label}, {"reason", f.reason}};
  return r;
}

}  // namespace

// Gives the text after the last slash: "a/b.png" becomes "b.png", "a/" becomes empty, and a name
// without a slash stays as it is. ".." also comes back unchanged, so callers must still check the
// result.
std::string LastElement(std::string_view s) {
  if (auto slash = s.find_last_of('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  return std::string(s);
}

admin::Outcome<json::object> FindOrphanFiles(db::Db& db, const OrphanPaths& p, const OrphanTimings& t) {
  UploadProtection prot;
  if (auto f = collectUploadProtection(db, p, prot)) {
    log::info(fmt::format("[admin] find_orphan_files aborted: reading {} failed: {}", f->label, f->reason));
    return std::unexpected(source_refusal(*f, "Failed to read " + f->label));
  }
  std::error_code ec;
  std::string dir = p.uploads_dir();
  auto names = sorted_names(dir, ec);
  // An unreadable folder is answered as an empty one, with just these two keys.
  if (ec) return json::object{{"orphan_files", json::array()}, {"total_size", 0}};
  json::array files;
  int64_t total = 0;
  for (const auto& n : names) {
    struct stat st{};
    // A link is judged by its own size and time, not by those of its target.
    if (::lstat((dir + "/" + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (prot.isReferenced(n)) continue;
    // An upload that arrived after the protection was read is unknown to it; the age floor is what
    // holds such a file back.
    if (age_of(st) < prot.minAge(n, t)) continue;
    files.push_back(json::object{{"name", n}, {"size", int64_t(st.st_size)}});
    total += int64_t(st.st_size);
  }
  json::object out{{"orphan_files", std::move(files)}, {"total_size", total}};
  // Adds its keys to the same object. A failure here refuses the whole listing, the uploads
  // already found included.
  if (auto f = AddOrphanDirSections(db, p, t, out)) {
    log::info(fmt::format("[admin] find_orphan_files aborted: reading {} failed: {}", f->label, f->reason));
    return std::unexpected(source_refusal(*f, "Failed to read " + f->label));
  }
  return out;
}

admin::Outcome<json::object> DeleteOrphanFiles(db::Db& db, const OrphanPaths& p, const OrphanTimings& t,
                                               const admin::Actor& actor, const std::vector<std::string>& files) {
  if (files.empty()) return std::unexpected(admin::refuse(400, "BAD_REQUEST", "Files list required"));
  UploadProtection prot;
  // Gathered once, before the first removal, so a failure here leaves all files in place. The
  // attempt is still audited.
  if (auto f = collectUploadProtection(db, p, prot)) {
    log::info(fmt::format("[admin] delete_orphan_files aborted, nothing deleted: reading {} failed: {}", f->label,
                          f->reason));
    admin::audit(db, actor, "delete_orphan_files", "server", "",
                 fmt::format("aborted before deleting anything: reading {} failed", f->label));
    return std::unexpected(source_refusal(*f, "Failed to read " + f->label + "; no files were deleted"));
  }
  // Entries that are missing, are folders or could not be removed fall under none of these
  // counters, so their sum can be lower than the number of names sent.
  int64_t deleted = 0, rejected = 0, too_young = 0, still = 0, freed = 0;
  std::string root = p.uploads_dir();
  for (const auto& entry : files) {
    std::string name = LastElement(entry);
    // Checks the shortened name, while the log line keeps the entry as it was sent.
    if (!plain_upload_name(name)) {
      log::info(fmt::format("[security] delete_orphan_files rejected name={} by={} ip={}", str::quoted(entry),
                            actor.user_id, actor.client_ip));
      ++rejected;
      continue;
    }
    auto path = pathInRoot(root, name);
    if (!path) {
      log::info(fmt::format("[security] delete_orphan_files containment failed name={} by={} ip={}",
                            str::quoted(entry), actor.user_id, actor.client_ip));
      ++rejected;
      continue;
    }
    struct stat st{};
    if (::lstat(path->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Comes before the age check, so a young file that is in use is reported as still referenced
    // and not as too young.
    if (prot.isReferenced(name)) {
      log::info(fmt::format("[admin] delete_orphan_files skipped a file that is still referenced name={}",
                            str::quoted(name)));
      ++still;
      continue;
    }
    if (age_of(st) < prot.minAge(name, t)) {
      log::info(fmt::format("[admin] delete_orphan_files skipped a file younger than its floor name={}",
                            str::quoted(name)));
      ++too_young;
      continue;
    }
    // Held while a backup writes its archive: it goes afterwards, unless a row names it by then.
    std::string error;
    // Failed is the only result that skips the entry. Any other counts as deleted below, a removal
    // held back for a running backup included.
    if (db::remove_upload_file(root, name, &error) == db::Removal::Failed) {
      log::info(fmt::format("[admin] delete_orphan_files remove failed name={} err={}", str::quoted(name), error));
      continue;
    }
    // Done only after the removal was accepted, so a file that stays keeps its record. If the
    // release fails, that is logged and the file still counts as deleted.
    if (auto r = db::release_upload_by_filename(db, name); !r)
      log::info(fmt::format("[admin] delete_orphan_files could not release provenance name={} err={}",
                            str::quoted(name), r.error().message));
    ++deleted;
    freed += int64_t(st.st_size);
  }
  // Written once per request, also when each entry was refused and nothing was deleted.
  admin::audit(db, actor, "delete_orphan_files", "server", "",
               fmt::format("deleted {} files, rejected {}, too young {}, still referenced {}, freed {} bytes", deleted,
                           rejected, too_young, still, freed));
  return json::object{{"deleted", deleted},     {"rejected", rejected},   {"too_young", too_young},
                      {"still_referenced", still}, {"freed_bytes", freed}};
}

}  // namespace qirova::backup
