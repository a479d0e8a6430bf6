#pragma once
// The data directory is the owner's alone. The process runs with umask 077 from its first
// step, so every file and folder it or a library creates (the database and its journals, the
// log and its backups, uploads, backups, pages, keys) comes out 0600 / 0700 whatever mode the
// creating call names. A child process gets back the umask the server was started with.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qirova::files {

// Sets the process umask to 077 and remembers the one it replaced. Call first, before any
// thread starts.
void use_private_modes();
// The umask the process was started with: what a child process runs with.
mode_t inherited_umask();
// `mode` less what the process's private umask takes away: for an explicit chmod, which
// the umask does not narrow. Unchanged before use_private_modes.
mode_t private_mode(mode_t mode);

struct Tightened {
  mode_t was = 0;       // the data directory's mode as found
  int64_t folders = 0;  // folders and files whose group and other bits were taken away
  int64_t files = 0;
  int64_t failed = 0;   // entries that could not be changed (left as they were)
};

// The file in the data directory whose lock the running server holds (one server per directory).
inline constexpr std::string_view kDataDirLockName = "qiro.lock";
// Appended to the database's path: the lock file beside the database, held where the database
// file itself cannot be flocked (NFS, SMB) and kept by earlier releases (left out of backups).
inline constexpr std::string_view kDatabaseLockSuffix = ".lock";

// A data directory that other users may read, write or enter loses its group and other bits,
// and so does every folder and file under it (links are never followed; owner bits are kept,
// so a stricter mode stays). `also` are files that hold the same data (the database and its
// journals, inside the directory or not); they are tightened whenever looser, and the walk
// passes them over. Nothing when all is private already (the answer's counts are zero).
// Only folders are opened: files are changed by name (fchmodat), since closing a descriptor of
// a file drops every POSIX lock the process holds on it (SQLite's among them).
Tightened tighten_private_tree(const std::string& dir, const std::vector<std::string>& also);

}  // namespace qirova::files
