/*
 * Creates, lists, finds and deletes zip archives in the backup folder of the data directory.
 * Creation holds a process-wide lock, sweeps leftovers, copies the database, and zips the copy
 * with the other entries into a hidden partial file. That file gets its final name only once it is
 * complete and synced, so an interrupted run leaves no half-written archive under a listed name.
 * Creating and deleting also write an audit entry.
 */
#include "backup/backup.h"

#include <fcntl.h>
#include <stdio.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "config/config.h"
#include "db/sqlite.h"
#include "db/upload_removal.h"
#include "http/file_serve.h"
#include "common/text_guard.h"

namespace qirova::backup {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// One lock for the whole process, created on first use and shared by all callers whatever their
// paths.
std::mutex& running() {
  static std::mutex m;
  return m;
}

std::string backup_dir(const Paths& p) { return config::join_path(p.data_dir, "backup"); }

admin::Refusal internal(std::string message) {
  log::error("[backup] " + message);
  return admin::refuse(500, "INTERNAL_ERROR", message);
}

// Removes a file on every way out unless released.
struct RemoveOnExit {
  // An empty path means released: the owner clears it once the file has moved.
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The database copy: VACUUM INTO on a read-only connection of its own, the target bound.
Status copy_database(const std::string& db_path, const std::string& target, bool& opened) {
  // Tells the caller which step failed, since a database that cannot be opened gets another
  // message than a failed copy.
  opened = false;
  auto c = db::Db::open(db_path, db::Db::Access::Live);
  if (!c) return fail(c.error().message);
  opened = true;
  // Waits up to 30 seconds for a lock held by another connection before the copy gives up.
  sqlite3_busy_timeout((*c)->raw(), 30000);
  if (auto r = (*c)->exec("VACUUM INTO ?", target); !r) return fail(r.error().message);
  return {};
}

// The flags let the same function sync a file or, with O_DIRECTORY, a folder.
Status sync_path(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  int rc = ::fsync(fd);
  // Saved at once because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(std::strerror(err));
  return {};
}

// "qiro-backup-YYYYMMDD-HHMMSS.zip"; the n-th archive of the same second (n >= 2) gets
// "_NN" before ".zip", which sorts after the first and before the next second's.
std::string archive_name(std::time_t t, int n) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "qiro-backup-%Y%m%d-%H%M%S", &tm);
  std::string out = buf;
  // The first archive of a second has no suffix; the second one becomes, for example,
  // "qiro-backup-20260101-120000_02.zip".
  if (n > 1) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%02d", n);
    out += suffix;
  }
  return out + ".zip";
}

// Keeps the suffix at two digits, on which the sort order of the names relies.
constexpr int kNamesPerSecond = 99;

// Moves the finished archive to the first free name of this second; an existing
// archive is never replaced. The chosen name, or the error.
Result<std::string> place_archive(const std::string& dir, const std::string& from) {
  // Read once, so all attempts share one second even if the clock moves on meanwhile.
  const std::time_t now = std::time(nullptr);
  for (int n = 1; n <= kNamesPerSecond; ++n) {
    std::string name = archive_name(now, n);
    std::string to = config::join_path(dir, name);
    // Checking for the name and moving the file are one atomic step. Only a taken name leads to
    // the next number; other errors end the search.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return name;
    if (errno != EEXIST) return fail(std::strerror(errno));
  }
  return fail("no free archive name in this second");
}

// Local time with the fraction of the second and the zone's offset.
std::string local_rfc3339_nano(const struct timespec& ts) {
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  // For 120000000 ns the text ".120000000" is cut to ".12". Since the value is not zero, the
  // trimming stops at a digit and cannot reach the dot.
  if (ts.tv_nsec) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", long(ts.tv_nsec));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[40];
  // The sign is printed separately, so the divisions work on the absolute value: -12600 seconds
  // gives "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

// Leftovers of an interrupted run: database copies and unfinished archives.
void remove_leftovers(const std::string& dir) {
  std::error_code ec;
  ::unlink(config::join_path(dir, "qiro.db").c_str());
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    // Finished archives end in ".zip" and match neither pattern. The sweep must run under the
    // lock, or it would delete the working files of a backup in progress.
    bool copy = n.starts_with("qiro-backup-") && n.ends_with(".db");
    bool partial = n.starts_with(".qiro-backup-") && n.ends_with(".partial");
    if (copy || partial) ::unlink(it->path().c_str());
  }
}

admin::Outcome<BackupInfo> create_locked(db::Db& db, const Paths& p, const admin::Actor& actor) {
  std::string dir = backup_dir(p);
  if (auto st = config::make_dirs(dir, 0755); !st)
    return std::unexpected(internal("Failed to create backup directory: " + st.error().message));
  remove_leftovers(dir);

  // From before the copy until the archive is written, upload files stay on disk: a row the
  // copy holds keeps its file in the archive even when it is deleted meanwhile.
  db::UploadRemovalHold hold(db);
  // A random tag gives the copy a name not yet in use, which matters because VACUUM INTO refuses a
  // target that already has content.
  std::string tag = enc::hex(crypto::random_bytes(8));
  // Declared before the copy starts, so a partly written database file is removed on failure too.
  RemoveOnExit copy{config::join_path(dir, "qiro-backup-" + tag + ".db")};
  bool opened = false;
  if (auto st = copy_database(p.db_path, copy.path, opened); !st) {
    if (!opened) return std::unexpected(internal("Failed to access database"));
    return std::unexpected(internal("Backup failed: " + st.error().message));
  }

  RemoveOnExit partial{config::join_path(dir, ".qiro-backup-" + tag + ".partial")};
  int fd = ::open(partial.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(internal(std::string("Failed to create zip: ") + std::strerror(errno)));
  ::close(fd);
  if (auto st = archive::WriteZip(partial.path, CollectEntries(p, copy.path)); !st)
    return std::unexpected(internal("Backup zip failed: " + st.error().message));
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name on incomplete data.
  if (auto st = sync_path(partial.path, O_RDONLY); !st)
    return std::unexpected(internal("Backup zip failed: " + st.error().message));

  auto placed = place_archive(dir, partial.path);
  if (!placed) return std::unexpected(internal("Backup zip failed: " + placed.error().message));
  const std::string& name = *placed;
  std::string final_path = config::join_path(dir, name);
  // The file now lives under its final name, so the guard has nothing left to remove. The folder
  // is synced next to make the rename itself durable.
  partial.path.clear();
  (void)sync_path(dir, O_RDONLY | O_DIRECTORY);

  admin::audit(db, actor, "create_backup", "server", "", final_path);
  struct stat st{};
  ::stat(final_path.c_str(), &st);
  return BackupInfo{.name = name, .size = uint64_t(st.st_size), .timestamp = time::format_local_rfc3339(time::now())};
}

}  // namespace

admin::Outcome<BackupInfo> CreateBackup(db::Db& db, const Paths& p, const admin::Actor& actor) {
  // A second request is refused at once instead of waiting for the running backup.
  std::unique_lock lock(running(), std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(admin::refuse(409, "CONFLICT", "A backup is already running"));
  return create_locked(db, p, actor);
}

json::array ListBackups(const Paths& p) {
  std::string dir = backup_dir(p);
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory order is arbitrary; the timestamp in the names makes sorting by name put the oldest
  // archive first.
  std::sort(names.begin(), names.end());
  json::array out;
  for (const auto& n : names) {
    if (!n.ends_with(".zip")) continue;
    struct stat st{};
    // lstat does not follow links, so a symbolic link is skipped, as is a file that vanished since
    // the listing.
    if (::lstat(config::join_path(dir, n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(json::object{
        {"name", n}, {"size", int64_t(st.st_size)}, {"created_at", local_rfc3339_nano(st.st_mtim)}});
  }
  return out;
}

admin::Outcome<std::string> ResolveBackupFile(const Paths& p, std::string_view file) {
  if (file.empty()) return std::unexpected(admin::refuse(400, "BAD_REQUEST", "File parameter required"));
  // Only the last path component counts: "../../x.zip" becomes "x.zip", and "a/" becomes empty and
  // is answered with 404 below.
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  auto not_found = [] { return std::unexpected(admin::refuse(404, "NOT_FOUND", "Backup file not found")); };
  // A control character (a NUL would cut the name the system sees) names no backup.
  if (file.empty() || file == "." || file == ".." || str::path_has_control(file)) return not_found();
  std::string path = config::join_path(backup_dir(p), file);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  return path;
}

admin::Outcome<void> DeleteBackup(db::Db& db, const Paths& p, const admin::Actor& actor, std::string_view file) {
  auto path = ResolveBackupFile(p, file);
  // The refusal from the lookup is passed on unchanged, so a missing file gives 404 and writes no
  // audit entry.
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0)
    return std::unexpected(internal(std::string("Failed to delete backup: ") + std::strerror(errno)));
  admin::audit(db, actor, "delete_backup", "server", "", file);
  return {};
}

}  // namespace qirova::backup
