#pragma once
// Backups of the data directory as one ZIP archive in <data>/backup: the database as a
// consistent copy taken on a connection of its own (a WAL reader, so writes go on), every
// other file as it lies on disk. Secrets are never archived: the .env the server loaded,
// secret.key, the TLS material and tmp/ stay out; RESTORE.txt (last entry) says what
// was left out and how to restore. One backup runs at a time.
#include <boost/json/array.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "admin/service.h"
#include "archive/zip_writer.h"

namespace qirova::backup {

struct Paths {
  std::string data_dir;
  std::string db_path;      // the live database (only its consistent copy goes in)
  std::string dotenv_path;  // the .env the server loaded (left out when inside data_dir)
  std::string tls_key_path; // TLS_KEY (left out when inside data_dir)
};

struct BackupInfo {
  std::string name;  // archive file name, never a folder
  uint64_t size = 0;
  std::string timestamp;
};

// Creates an archive; 409 CONFLICT while another runs, 500 with the failing step.
admin::Outcome<BackupInfo> CreateBackup(db::Db& db, const Paths& p, const admin::Actor& actor);
// {name, size, created_at} of every "*.zip" regular file in the backup folder, ascending.
boost::json::array ListBackups(const Paths& p);
// The archive the `file` parameter names (reduced to its last element): 400/404 refusals.
admin::Outcome<std::string> ResolveBackupFile(const Paths& p, std::string_view file);
// Removes the named archive, audited "delete_backup" with the parameter as sent.
admin::Outcome<void> DeleteBackup(db::Db& db, const Paths& p, const admin::Actor& actor, std::string_view file);

// The archive's entries for the data directory, in walk order (names sorted bytewise per
// folder), the database copy under DatabaseEntryName and RESTORE.txt last. Exposed for tests.
std::vector<archive::WriteEntry> CollectEntries(const Paths& p, const std::string& db_copy);
// The copy's entry: the database's own path inside the data directory (what a restore
// with the same DB_PATH opens), "qiro.db" when DB_PATH lies outside it.
std::string DatabaseEntryName(const Paths& p);
// RESTORE.txt's text, with where the database goes.
std::string RestoreText(const Paths& p);

}  // namespace qirova::backup
