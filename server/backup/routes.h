#pragma once
// REST adapters of the backup and orphan services, all behind manage_system:
// /admin/backup(s), /admin/backup/download, /admin/orphan-files,
// /admin/orphan-io-storage, /admin/orphan-page-dirs.
#include "backup/backup.h"
#include "backup/orphans.h"
#include "http/router.h"

namespace qirova::backup {

struct RouteDeps {
  db::Db* db = nullptr;
  Paths paths;
  OrphanTimings timings{};
};

http::HandlerFn CreateBackupHandler(const RouteDeps& d);
http::HandlerFn ListBackupsHandler(const RouteDeps& d);
http::HandlerFn DownloadBackupHandler(const RouteDeps& d);
http::HandlerFn DeleteBackupHandler(const RouteDeps& d);
http::HandlerFn FindOrphanFilesHandler(const RouteDeps& d);
http::HandlerFn DeleteOrphanFilesHandler(const RouteDeps& d);
http::HandlerFn DeleteOrphanIOStorageHandler(const RouteDeps& d);
http::HandlerFn DeleteOrphanPageDirsHandler(const RouteDeps& d);

void register_backup_routes(http::Group& signed_in, const RouteDeps& d);

}  // namespace qirova::backup
