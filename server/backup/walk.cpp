// The archive's entries: a depth-first walk of the data directory, names of each folder
// in ascending byte order, links never followed, secrets and live files left out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "backup/backup.h"
#include "common/file_modes.h"

namespace qirova::backup {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxDepth = 64;

// Top-level names never archived: earlier archives, the live log, the database's default
// name (only the consistent copy may go in under it), temporary files, the sealing key,
// TLS material, our own RESTORE.txt, the running server's lock file.
const std::set<std::string, std::less<>> kTopLevelSkips = {"backup",   "qiro.log", "qiro.db", "tmp",         "secret.key",
                                                           "qiro.crt", "qiro.key", "certs",   "RESTORE.txt", "qiro.lock"};

bool skipped_at_any_depth(std::string_view base) {
  return base.ends_with("-wal") || base.ends_with("-shm") ||
         (base.starts_with("qiro-backup-") && base.ends_with(".db"));
}

// The path of `file` relative to the data directory when it lies inside it; "" otherwise.
std::string relative_inside(const std::string& data_dir, const std::string& file) {
  if (file.empty()) return {};
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  if (ec) return {};
  fs::path f = fs::weakly_canonical(fs::absolute(file, ec), ec);
  if (ec) return {};
  fs::path rel = f.lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return {};
  return rel.generic_string();
}

bool openable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

archive::WriteEntry file_entry(std::string name, std::string source, bool skip_if_gone) {
  archive::WriteEntry e;
  e.name = std::move(name);
  e.source = std::move(source);
  e.skip_if_gone = skip_if_gone;
  return e;
}

// The live database and its journals as files: never opened by the walk under any name (a
// descriptor's close drops the process's POSIX locks on the file, SQLite's among them). The
// running server's lock beside it is not archived either.
struct FileId {
  dev_t dev;
  ino_t ino;
};
std::vector<FileId> live_database_files(const std::string& db_path) {
  std::vector<FileId> out;
  for (std::string_view suffix : {std::string_view(), std::string_view("-wal"), std::string_view("-shm"),
                                  std::string_view("-journal"), files::kDatabaseLockSuffix}) {
    struct stat st{};
    if (!db_path.empty() && ::lstat((db_path + std::string(suffix)).c_str(), &st) == 0) out.push_back({st.st_dev, st.st_ino});
  }
  return out;
}

struct Walker {
  const std::set<std::string, std::less<>>& excluded;  // relative paths
  const std::vector<FileId>& live;
  const std::string& db_entry;                         // where the copy goes
  const std::string& db_copy;
  std::vector<archive::WriteEntry>& out;

  void walk(const std::string& dir, const std::string& rel_dir, int depth) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;  // an unreadable folder is passed over
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename().string());
    }
    const fs::path entry(db_entry);
    if (entry.parent_path().generic_string() == rel_dir) names.push_back(entry.filename().string());  // the copy's place
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& name : names) {
      std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      if (rel == db_entry) {
        if (!db_copy.empty()) out.push_back(file_entry(rel, db_copy, false));
        continue;
      }
      if (depth == 0 && kTopLevelSkips.contains(name)) continue;
      if (excluded.contains(rel)) continue;
      std::string path = dir + "/" + name;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (depth + 1 < kMaxDepth) walk(path, rel, depth + 1);
        continue;
      }
      if (!S_ISREG(st.st_mode) || skipped_at_any_depth(name)) continue;
      if (std::any_of(live.begin(), live.end(), [&](const FileId& f) { return f.dev == st.st_dev && f.ino == st.st_ino; }))
        continue;
      if (!openable(path)) continue;
      // Removed before its turn comes (a message deleted meanwhile): left out.
      out.push_back(file_entry(rel, path, true));
    }
  }
};

}  // namespace

namespace {
// The database's path inside the data directory where the walk reaches it; "" otherwise.
std::string database_inside(const Paths& p) {
  std::string rel = relative_inside(p.data_dir, p.db_path);
  std::string first = rel.substr(0, rel.find('/'));
  if (rel != "qiro.db" && kTopLevelSkips.contains(first)) return {};
  return rel;
}
}  // namespace

std::string DatabaseEntryName(const Paths& p) {
  std::string rel = database_inside(p);
  return rel.empty() ? "qiro.db" : rel;
}

std::vector<archive::WriteEntry> CollectEntries(const Paths& p, const std::string& db_copy) {
  std::set<std::string, std::less<>> excluded;
  for (const auto* f : {&p.dotenv_path, &p.tls_key_path})
    if (auto rel = relative_inside(p.data_dir, *f); !rel.empty()) excluded.insert(rel);
  // The live database and its journals never go in, whatever their name: only the copy.
  const std::string db_entry = DatabaseEntryName(p);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) excluded.insert(db_entry + suffix);
  std::vector<archive::WriteEntry> out;
  const std::vector<FileId> live = live_database_files(p.db_path);
  Walker{excluded, live, db_entry, db_copy, out}.walk(p.data_dir, "", 0);
  archive::WriteEntry restore;
  restore.name = "RESTORE.txt";
  restore.text = RestoreText(p);
  out.push_back(std::move(restore));
  return out;
}

std::string RestoreText(const Paths& p) {
  const std::string db_entry = DatabaseEntryName(p);
  const bool outside = database_inside(p).empty();
  std::string where =
      outside ? "The server's database lay outside its data directory (DB_PATH=" + p.db_path +
                    "): this archive holds\nit as qiro.db. Put that file where DB_PATH points (or start without DB_PATH, so the\n"
                    "server opens data/qiro.db) before the server starts.\n"
              : db_entry + " is where this server's DB_PATH points inside the data directory; start the\n"
                           "restored server with the same DB_PATH" +
                    std::string(db_entry == "qiro.db" ? " (or none)" : "") + ".\n";
  return "Qirova backup\n"
         "=============\n\n"
         "Left out of this archive on purpose (they hold secrets):\n"
         "  - the .env file (token-signing secret and other settings),\n"
         "  - secret.key (the key that seals stored secrets),\n"
         "  - TLS material (qiro.crt, qiro.key, certs/, the TLS_KEY file),\n"
         "  - tmp/ (emptied at every start), the live qiro.log, earlier backups.\n"
         "The database is a consistent copy taken while the server ran, and the only one here.\n" +
         where +
         "\nTo restore:\n"
         "  1. Stop the server.\n"
         "  2. Unpack this archive into an empty data directory.\n"
         "  3. Put back your own copies of data/.env and data/secret.key (kept apart from backups).\n"
         "  4. Start the server: everything is as before.\n\n"
         "Without them the server still starts and works: a new .env is made (everyone signs in\n"
         "again; set the port and TLS variables again), sealed secrets (mail password, AI keys,\n"
         "TURN secret, the directory key) must be entered or made again, and the integrity record\n"
         "reads \"tampered\" until the db_integrity_checksum row is deleted from server_settings\n"
         "before a start.\n";
}

}  // namespace qirova::backup
