// The server's start-up, in one ordered routine: each numbered block below is one
// step, and later steps rely on earlier ones (the database is open before anything
// reads it, the hooks are set before the router exists, the router is complete
// before a listener opens). A step whose subsystem is not built yet is a named call
// with an empty body.
#include "startup.h"

#include "pages/site.h"
#include "pages/views.h"
#include "db/settings_cache.h"
#include "db/upload_removal.h"
#include "settings/secrets.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <cstdlib>

#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "common/repeat_log.h"
#include "admin/server_logs.h"
#include "api/http_frame.h"
#include "net/server.h"
#include "api/upload_handler.h"
#include "admin/turn_control.h"
#include "api/version.h"
#include "turn/addresses.h"
#include "turn/server.h"
#include "cache/message_cache.h"
#include "audit/audit.h"
#include "auth/mail.h"
#include "ai/config.h"
#include "ai/agent.h"
#include "ai/llm.h"
#include "ai/usage.h"
#include "ai/server_tools.h"
#include "api/server_settings.h"
#include "ai/service.h"
#include "chat/dm_ops.h"
#include "hooks/hooks.h"
#include "ai/transport.h"
#include "config/seal.h"
#include "email/queue.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/error_codes.h"
#include "common/file_modes.h"
#include "build_commit.h"
#include "config/build_info.h"
#include "config/dotenv.h"
#include "config/filelog.h"
#include "config/secret.h"
#include "http/mime.h"
#include "hub/keys.h"
#include "media/backfill.h"
#include "worker/db_worker.h"
#include "worker/inserter.h"
#include "worker/retention_job.h"
#include "worker/attachment_backfill.h"
#include "ws/hook_targets.h"
#include "forum/ratelimit.h"
#include "forum/stats.h"
#include "ws/hub.h"
#include "ws/call_ops.h"
#include "ws/voice_ops.h"
#include "ws/voice_rooms.h"
#include "ws/version.h"
#include "db/init.h"
#include "db/seed.h"
#include "db/schema.h"
#include "db/schema_accounts.h"
#include "db/message_delete.h"
#include "db/token_cleanup.h"
#include "legal/legal.h"
#include "perm/perm.h"
#include "ratelimit/ratelimit.h"
#include "outbound/https_client.h"
#include "utils/link_preview.h"
#include "chat/notifications.h"
#include "update/endpoints.h"
#include "telemetry/sender.h"
#include "telemetry/stats_buffer.h"
#include "update/apply.h"
#include "update/platform.h"
#include "update/restart.h"

namespace qirova {

using Deadline = std::chrono::steady_clock::time_point;

void fatal(std::string_view msg, const Error& e) {
  log::error(msg, {{"error", boost::json::string(e.message)}});
  std::_Exit(1);
}

namespace {

constexpr std::string_view kRefuseSecret =
    "[security] refusing to start: invalid JWT_SECRET (generate one with `openssl rand -base64 32`, or set "
    "ALLOW_DEV_SECRET=true for local dev only)";

// SIGINT and SIGTERM are blocked from the first instruction on, in every thread
// (threads inherit the mask), and taken only by the wait after start-up. A signal
// during start-up is therefore handled once start-up is done, and a second signal
// during shutdown stays pending and changes nothing.
sigset_t stop_signals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

void block_stop_signals() {
  sigset_t s = stop_signals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
  }
  return "signal";
}

int wait_for_stop_signal() {
  sigset_t s = stop_signals();
  int sig = 0;
  while (sigwait(&s, &sig) != 0) {
  }
  return sig;
}

bool log_format_text() { return config::env_value("LOG_FORMAT") == "text"; }

// A configuration value the start cannot go on with, said as such: "refusing to start: PORT
// \"8O80\" is not a port number: ...".
void refuse(const Error& e) { fatal(fmt::format("refusing to start: {}", e.message), e); }

std::shared_ptr<const config::Config> load_config() {
  auto c = config::load();
  if (!c) refuse(c.error());
  return std::make_shared<const config::Config>(std::move(*c));
}

void set_version_info(App&) {
  api::SetVersionInfo(build::kVersion, build::kProtocol, build::kEdition);
  api::SetBuildInfo(build_commit(), build::linked_build_id());
  ws::SetVersionInfo(build::kVersion, build::kProtocol, build::kEdition);
}
void check_legal_versions(App& app) {
  if (auto st = legal::ValidateVersions(); !st) fatal("[legal] invalid version constants \u2014 refusing to start", st.error());
  legal::SetServerVersion(build::kVersion);
  legal::SetDovezuzirBaseURL(app.cfg->dovezuzir_base_url);
}
void log_legal_gate(App& app) {
  auto text = [](std::string_view v) { return boost::json::value(boost::json::string(v)); };
  log::info("[legal] gate armed", {{"eula", text(legal::kEulaCurrentVersion)},
                                   {"privacy", text(legal::kPrivacyCurrentVersion)},
                                   {"eula_required", text(legal::kEulaRequiredVersion)},
                                   {"privacy_required", text(legal::kPrivacyRequiredVersion)},
                                   {"dovezuzir", text(app.cfg->dovezuzir_base_url)}});
}
// Test-only allowances for outside services, read once; a malformed one stops start-up.
// Link previews never dial the server's own ports, even under a test allowance.
void own_listen_ports(App& app, uint16_t bound) {
  std::vector<uint16_t> ports;
  for (int p : {app.cfg->port, app.cfg->tls_port})
    if (p > 0 && p < 65536) ports.push_back(uint16_t(p));
  if (bound) ports.push_back(bound);
  outbound::SetOwnListenPorts(std::move(ports));
}
// `apply` false: only checked (step 3, nothing set or logged); true: set, each warned about in
// the log file (step 11).
void load_outbound_allowances(App& app, bool apply) {
  if (auto st = outbound::configure_loopback_ca_from_env(apply); !st) refuse(st.error());
  if (auto st = update::configure_from_env(apply); !st) refuse(st.error());
  if (auto st = utils::ConfigurePreviewFromEnv(apply); !st) refuse(st.error());
  if (apply) own_listen_ports(app, 0);
  if (auto st = ai::ConfigureProviderBasesFromEnv(apply); !st) refuse(st.error());
}
// Everything in the configuration that would stop the start and needs no database, checked
// before the start writes anything (not even the data directory): the TLS choice and its
// files, the trusted proxies, the test allowances, and an OWNER_USERNAME that names nobody
// because there is no database (or an empty one). The file's content is read only under this
// process's locks (check_owner); a legacy file still to be moved is left to that check.
void check_configuration(App& app) {
  const config::Config& c = *app.cfg;
  if (auto st = config::CheckTLS(c); !st) fatal(api::kErrTLSSetup, st.error());
  if (auto st = http::Router::check_trusted_proxies(c.trusted_proxies); !st) fatal(api::kErrTrustedProxies, st.error());
  load_outbound_allowances(app, false);
  if (c.owner_username.empty() || config::legacy_database_pending(c.data_dir)) return;
  if (auto st = db::check_database_present(c.db_path, c.data_dir); !st) fatal("failed to initialize database", st.error());
  // No database yet (none, or an empty file) holds no account; a file that cannot be looked at
  // (a folder on the way this account may not enter) is reported as it is.
  std::error_code ec;
  const auto size = std::filesystem::file_size(c.db_path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    fatal("failed to initialize database", Error{"database_unreadable", fmt::format("{}: {}", c.db_path, ec.message())});
  if (ec || size == 0) fatal("failed to initialize database", fail(db::owner_names_nobody(c.owner_username)).error());
}
// OWNER_USERNAME against the file as it is, once this process holds its locks and before the
// start writes anything to it.
void check_owner(App& app) {
  const config::Config& c = *app.cfg;
  if (c.owner_username.empty()) return;
  if (auto st = db::check_owner_named(c.db_path, c.owner_username); !st) fatal("failed to initialize database", st.error());
}
void tighten_data_dir(App& app) {
  const std::string& db = app.cfg->db_path;
  auto t = files::tighten_private_tree(app.cfg->data_dir, {db, db + "-wal", db + "-shm"});
  if (t.folders + t.files + t.failed == 0) return;
  log::warn("[security] the data directory was open to other users; group and other access removed",
            {{"path", boost::json::string(app.cfg->data_dir)}, {"was", boost::json::string(fmt::format("{:04o}", t.was))},
             {"folders", t.folders}, {"files", t.files}, {"unchanged", t.failed}});
}
// Whether process `pid` has a descriptor open on the file `st` describes, looked at through
// its /proc/<pid>/fd links (each followed to the file as this process sees it).
bool has_open(const std::string& pid, const struct stat& st) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + pid + "/fd", ec), end;
  for (int n = 0; !ec && it != end && n < 1 << 16; it.increment(ec), ++n) {
    struct stat open_file {};
    if (::stat(it->path().c_str(), &open_file) == 0 && open_file.st_dev == st.st_dev && open_file.st_ino == st.st_ino)
      return true;
  }
  return false;
}

// The process holding an exclusive flock on the file `st` describes, from the kernel's table
// of locks ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"); "unknown" when it
// is not found there. The table numbers some devices otherwise than stat does (btrfs, overlays),
// and the same inode number is on every device: an entry whose device differs counts only when
// its process has the file itself open.
std::string flock_holder(const struct stat& st) {
  std::ifstream in("/proc/locks");
  const std::string id = fmt::format(":{}", uint64_t(st.st_ino));
  const std::string dev = fmt::format("{:02x}:{:02x}", major(st.st_dev), minor(st.st_dev));
  std::string line;
  std::vector<std::string> candidates;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string n, kind, mode, type, pid, file;
    if (!(words >> n >> kind) || kind != "FLOCK") continue;  // "->" marks a waiter
    if (!(words >> mode >> type >> pid >> file) || type != "WRITE" || !file.ends_with(id)) continue;
    if (file == dev + id) return pid;
    if (candidates.size() < 64) candidates.push_back(pid);
  }
  for (const std::string& pid : candidates)
    if (has_open(pid, st)) return pid;
  return "unknown";
}

// The running server's process id from its lock file, read a few times: a server that has
// just taken the lock may not have written it yet.
std::string lock_holder(int fd) {
  for (int i = 0; i < 20; ++i) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
      std::string id(buf, size_t(n));
      while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
      if (!id.empty()) return id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "unknown";
}

[[noreturn]] void refuse_second_server(const std::string& holder, const std::string& in_use, const std::string& detail) {
  fatal(fmt::format("refusing to start: another server (process {}) is running on {}", holder, in_use),
        Error{"data_dir_in_use", detail});
}

// A lock file of step 3: what it guards and how a refusal or a failure names it.
struct LockFile {
  std::string path;
  std::string in_use;   // "the data directory D", "the database F"
  std::string what;     // how the refusal describes the file
  std::string other;    // how to part the two servers
  const char* failure;  // the fatal message when the file cannot be opened or locked
  const char* code;
  std::string database{};  // the database whose lock this is: one the account may not write is refused as such
};

[[noreturn]] void refuse_unwritable_database(const std::string& path, std::string_view cause);

// An exclusive lock on a lock file for the life of the process: its descriptor is never
// closed, and the kernel releases the lock on any exit. The file is not a database file, and a
// lock on it (flock) is apart from SQLite's POSIX locks. Taken by the name: a file removed or
// replaced between the open and the lock is opened again, so the lock held is on the file the
// name reaches. Nothing is written: the process id goes in once the start's checks have passed
// (record_lock_holder).
int hold_lock(const LockFile& l) {
  auto failed = [&](int err) -> int { fatal(l.failure, Error{l.code, l.path + ": " + std::strerror(err)}); };
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(l.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && !l.database.empty() && (errno == EACCES || errno == EPERM || errno == EROFS))
      refuse_unwritable_database(l.database, std::strerror(errno));
    if (fd < 0) return failed(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return failed(errno);
      // The kernel's table names the holder even before it has written its id (the file may
      // still hold the server before it); the file is for where that table is not readable.
      struct stat st {};
      std::string holder = ::fstat(fd, &st) == 0 ? flock_holder(st) : "unknown";
      if (holder == "unknown") holder = lock_holder(fd);
      refuse_second_server(holder, l.in_use,
                           fmt::format("{} ({}) is locked by process {}; stop that server first, or give this one {}",
                                       l.path, l.what, holder, l.other));
    }
    struct stat held {}, named {};
    const bool same = ::fstat(fd, &held) == 0 && ::lstat(l.path.c_str(), &named) == 0 &&
                      held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (same) return fd;
    ::close(fd);  // a lock file under no name any more (never a database file)
    if (attempt == 8) return failed(ESTALE);
  }
}

// The process id into the lock files, for a second server's refusal to name.
void record_lock_holder(App& app) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  for (const int fd : {app.data_dir_lock, app.database_name_lock}) {
    if (fd < 0) continue;
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
      log::warn("[startup] could not write the process id into a lock file",
                {{"path", boost::json::string(config::absolute_path(app.cfg->data_dir))},
                 {"error", boost::json::string(std::strerror(errno))}});
  }
}


// One server per database by its identity as well (device and inode), so a second server is
// refused whatever name reaches the file (a hard link, a bind mount). A flock on a descriptor
// of it, opened here and never closed, held until the process ends like the lock files
// (close-on-exec: no program the server starts keeps it). A flock belongs to its open file
// description and is apart from SQLite's POSIX locks; only a close() would touch those (it
// drops them all), and this descriptor is never closed.

int hold_database_file(const std::string& db) {
  int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  // A file the server's account cannot even read: named with its owner, like one it cannot write.
  if (fd < 0 && (errno == EACCES || errno == EPERM)) refuse_unwritable_database(db, std::strerror(errno));
  if (fd < 0) fatal("failed to initialize database", Error{"database_lock", db + ": " + std::strerror(errno)});
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    fatal("failed to initialize database", Error{"database_lock", db + ": " + std::strerror(errno)});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A filesystem that has no flock of its own (NFS, SMB emulate it with a POSIX lock, which
    // an O_RDONLY descriptor cannot take and SQLite's own unlocks would drop): the lock on the
    // database's name, already held, is the only one.
    if (errno == EBADF || errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) {
      const std::string lock = db + std::string(files::kDatabaseLockSuffix);
      log::warn(fmt::format("[db] the database file cannot be locked by its identity here; only its name is locked "
                            "({}), so a second server is refused only when it reaches the database by this name",
                            lock),
                {{"path", boost::json::string(db)}, {"lock", boost::json::string(lock)},
                 {"error", boost::json::string(std::strerror(errno))}});
      return fd;
    }
    if (errno != EWOULDBLOCK) fatal("failed to initialize database", Error{"database_lock", db + ": " + std::strerror(errno)});
    const std::string holder = flock_holder(st);
    refuse_second_server(
        holder, "the database " + db,
        fmt::format("{} is the database file of process {} (device {}:{}, inode {}), by this name or reached there by "
                    "another name (a hard link or a bind mount); stop that server first, or give this one another "
                    "DB_PATH",
                    db, holder, major(st.st_dev), minor(st.st_dev), uint64_t(st.st_ino)));
  }
  return fd;
}

// The database's own name, wherever DB_PATH reaches it from (a symbolic link, another spelling).
std::string database_name(const App& app) {
  std::error_code ec;
  std::string db = std::filesystem::weakly_canonical(config::absolute_path(app.cfg->db_path), ec).string();
  if (ec || db.empty()) db = config::absolute_path(app.cfg->db_path);
  return db;
}

// A start without a database file makes it here, through SQLite, so that it can be locked by its
// identity before anything reads or writes it; the connection is kept for the opening (step 14).
// A used data directory never gets a new one.
std::unique_ptr<db::Db> make_database_file(App& app) {
  const std::string& path = app.cfg->db_path;
  std::error_code ec;
  if (std::filesystem::exists(path, ec) || ec) return nullptr;
  if (auto st = db::check_database_present(path, app.cfg->data_dir); !st) fatal("failed to initialize database", st.error());
  auto made = db::Db::open(path, db::Db::Access::Create);
  if (!made) fatal("failed to initialize database", made.error().wrap("create " + path));
  return std::move(*made);
}

// One server per data directory and one per database, claimed before the start reads or writes
// either: <data dir>/qiro.lock; the database by its name, <db>.lock beside it (a file replaced
// under a running server, as a careless restore does, leaves that server's name lock in place);
// and the database file itself by its identity (hold_database_file). Every descriptor is kept
// for the life of the process.
void claim_data(App& app) {
  if (auto st = config::ensure_data_dir(*app.cfg); !st) fatal("failed to initialize data directory", st.error());
  const std::string dir = config::absolute_path(app.cfg->data_dir);
  app.data_dir_lock = hold_lock({.path = config::join_path(dir, std::string(files::kDataDirLockName)),
                                 .in_use = "the data directory " + dir,
                                 .what = "the data directory's lock",
                                 .other = "another DATA_DIR",
                                 .failure = "failed to initialize data directory",
                                 .code = "data_dir_lock"});
  // An old installation's database file takes its current name, now that no other server is on it.
  if (auto st = config::move_legacy_database(app.cfg->data_dir); !st)
    fatal("failed to move legacy database", st.error());
  const std::string db = database_name(app);
  app.database_name_lock = hold_lock({.path = db + std::string(files::kDatabaseLockSuffix),
                                      .in_use = "the database " + db,
                                      .what = "the lock on the database's name",
                                      .other = "another DB_PATH",
                                      .failure = "failed to initialize database",
                                      .code = "database_lock",
                                      .database = app.cfg->db_path});
  app.new_database = make_database_file(app);
  app.database_file = hold_database_file(database_name(app));
}
// A database file with more than one name: every name but this one is refused while this
// server runs, but a copy, restore or removal made through another name is easily mistaken.
void warn_linked_database(App& app) {
  struct stat st {};
  if (app.database_file < 0 || ::fstat(app.database_file, &st) != 0 || st.st_nlink <= 1) return;
  const std::string db = database_name(app);
  log::warn(fmt::format("[db] the database file {} has {} names (hard links): a second server on another of them is "
                        "refused while this one runs; keep one name unless the others are meant (find them with "
                        "`find / -xdev -samefile {}`)",
                        db, st.st_nlink, db),
            {{"path", boost::json::string(db)}, {"links", int64_t(st.st_nlink)}});
}
void set_upload_dir(App& app) {
  // Uploads arrive under <data>/tmp before they are stored; what a crash left there goes.
  if (auto st = api::PrepareUploadTempDir(app.cfg->data_path("tmp")); !st)
    fatal("failed to prepare the upload temporary directory", st.error());
  // Upload removals a backup holds are journaled beside the archives (never archived).
  db::set_upload_removal_journal(app.upload_dir, app.cfg->data_path("backup/held-upload-removals"));
}
void set_pages_dir(App& app) { app.pages_dir = pages::ResolvePagesDir(app.pages_dir); }
// A relative DATA_DIR (and data/.env) follow the working directory: a service started
// elsewhere silently becomes a second, empty server whose first sign-up is its owner.
void warn_new_server(App& app) {
  std::string dir = config::absolute_path(app.cfg->data_dir);
  log::warn(fmt::format("[startup] starting a new, empty server in {}: the first account to sign up becomes the owner "
                        "unless OWNER_USERNAME is set. If an existing server was meant, stop this one and start it "
                        "from that server's working directory (or set DATA_DIR to its absolute path).",
                        dir),
            {{"data_dir", boost::json::string(dir)},
             {"database", boost::json::string(config::absolute_path(app.cfg->db_path))}});
}
// "uid 0 (root)": an account as a log record names it (the number alone when it has no name).
std::string account_text(uid_t uid) {
  struct passwd pw {}, *found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return fmt::format("uid {} ({})", uid, pw.pw_name);
  return fmt::format("uid {}", uid);
}

std::string folder_of(const std::string& path) {
  return std::filesystem::path(config::absolute_path(path)).parent_path().string();
}
bool folder_writable(const std::string& path) { return ::access(folder_of(path).c_str(), W_OK) == 0; }

// The database's files this process cannot write: the file itself, or a -wal, -shm or lock file beside
// it that another account left (a killed `sudo sqlite3`), which SQLite answers with the same
// SQLITE_READONLY or SQLITE_CANTOPEN while the file itself is writable.
std::vector<std::string> unwritable_database_files(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& f : {path, path + "-wal", path + "-shm", path + std::string(files::kDatabaseLockSuffix)}) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0 && ::faccessat(AT_FDCWD, f.c_str(), W_OK, AT_EACCESS) != 0) out.push_back(f);
  }
  return out;
}

// "the database file F, which belongs to uid 0 (root) (group 0), mode 0644".
std::string describe_database_file(const std::string& path, const std::string& f) {
  struct stat st {};
  std::string whose = "whose owner cannot be read";
  if (::stat(f.c_str(), &st) == 0)
    whose = fmt::format("which belongs to {} (group {}), mode {:04o}", account_text(st.st_uid), st.st_gid,
                        st.st_mode & 07777);
  std::string what = "the database file";
  if (f == path + "-wal") what = "the database's write-ahead log";
  else if (f == path + "-shm") what = "the database's shared-memory file";
  else if (f != path) what = "the database's lock file";
  return fmt::format("{} {}, {}", what, f, whose);
}

// A database file this process cannot write (a repair left it root's, a copy made it read-only,
// a -wal or -shm file beside it is another account's): refused naming each such file, its owner
// and mode, and the account the server runs as.
[[noreturn]] void refuse_unwritable_database(const std::string& path, std::string_view cause) {
  std::vector<std::string> unwritable = unwritable_database_files(path);
  if (unwritable.empty()) unwritable.push_back(path);
  std::string which, names;
  for (const auto& f : unwritable) {
    which += (which.empty() ? "" : ", or ") + describe_database_file(path, f);
    names += (names.empty() ? "" : " ") + f;
  }
  std::string folder;
  if (!folder_writable(path))
    folder = fmt::format(", and cannot write in its folder {} (where SQLite keeps its -wal and -shm files)",
                         folder_of(path));
  const bool one = unwritable.size() == 1;
  fatal("failed to initialize database",
        Error{"database_readonly",
              fmt::format("refusing to start: this server runs as {} and cannot write {}{} ({}). Give {} back to the "
                          "server's account (chown {}:{} {}) or make {} writable, then start again.",
                          account_text(::geteuid()), which, folder, cause, one ? "the file" : "the files",
                          ::geteuid(), ::getegid(), names, one ? "it" : "them")});
}

// The start's PRAGMA quick_check may take this long; a longer one goes on in the background.
Deadline check_deadline() { return std::chrono::steady_clock::now() + db::StartCheckTimings{}.at_start; }

// Before the database is opened for good: a used data directory never gets a new, empty
// database, a damaged file is refused, and so is one this process cannot write. The connection
// the check ran on is kept for the opening (step 3's for a new file), so the schema is read once;
// `check_later` is set when the check needs longer than the start allows and goes on in the
// background.
std::unique_ptr<db::Db> check_database_file(App& app, bool& check_later) {
  check_later = false;
  const std::string& path = app.cfg->db_path;
  if (!app.new_database)
    if (auto st = db::check_database_present(path, app.cfg->data_dir); !st)
      fatal("failed to initialize database", st.error());
  if (app.new_database) {
    db::set_database_check_status({"passed", ""});  // made at step 3
    warn_new_server(app);
    return std::move(app.new_database);
  }
  auto checked = db::quick_check_and_keep(path, check_deadline());
  const db::QuickCheck& r = checked.check;
  using S = db::QuickCheck::State;
  switch (r.state) {
    case S::Ok: db::set_database_check_status({"passed", ""}); break;
    case S::Unfinished:
      log::info("[db] PRAGMA quick_check needs longer than the start allows; it goes on in the background");
      check_later = true;
      break;
    case S::NotRun:
      db::set_database_check_status({"not_checked", r.report});
      log::warn("[db] PRAGMA quick_check could not run", {{"error", boost::json::string(r.report)}});
      break;
    case S::Damaged:
      fatal("failed to initialize database",
            Error{"database_damaged",
                  fmt::format("refusing to start: the database file {} is damaged; PRAGMA quick_check reports:\n{}\n"
                              "Stop here and restore it from a backup (replace the file and remove its -wal and -shm "
                              "files), or, after copying the data directory aside, rebuild it from the rows the "
                              "sqlite3 tool's .dump can still read, with its closing ROLLBACK made a COMMIT (README, "
                              "\"Start-up checks of the database\"; Debian 12's sqlite3 has no working .recover).",
                              path, r.report)});
  }
  if (!checked.db) {
    // The check could not run on a connection of its own: the opening gets one as the check would.
    auto opened = db::Db::open(path, db::Db::Access::Existing);
    if (!opened) fatal("failed to initialize database", opened.error());
    checked.db = std::move(*opened);
  } else {
    db::end_check_mapping(*checked.db, checked.fresh_mapping);
  }
  if (checked.db->read_only()) refuse_unwritable_database(path, "opened read-only");
  return std::move(checked.db);
}

// Step 14: the database. Demotions by the owner rule are audited inside its own transaction,
// through the one audit writer.
void init_database(App& app) {
  warn_linked_database(app);
  bool check_later = false;
  std::unique_ptr<db::Db> checked = check_database_file(app, check_later);
  const config::Config& c = *app.cfg;
  auto d = db::init(std::move(checked), c.owner_username, c.jwt_secret, app.previous_secret, app.secret_rotated,
                    audit::write_audit_log_tx);
  if (!d && (d.error().code == "SQLITE_READONLY" ||
             (d.error().code == "SQLITE_CANTOPEN" &&
              (!folder_writable(c.db_path) || !unwritable_database_files(c.db_path).empty()))))
    refuse_unwritable_database(c.db_path, d.error().message);
  if (!d) fatal("failed to initialize database", d.error());
  app.db = std::move(*d);
  perm::BindDatabase(app.db.get());
  app.settings_cache = std::make_unique<db::SettingsCache>(*app.db);
  db::BindSettingsCache(app.settings_cache.get());
  log::info("database initialized successfully");
  // Upload files a backup held when the server stopped go now, unless a row names them.
  db::finish_held_removals(*app.db);
  if (check_later) {
    app.db_check = std::make_unique<db::BackgroundQuickCheck>(app.cfg->db_path);
    app.way_out.push_back([&app] { app.db_check.reset(); });  // cut short and joined
  }
}
void start_page_view_buffer(App& app) {
  app.page_views = std::make_unique<pages::PageViewBuffer>(*app.db);
}
void import_mail_settings(App& app) {
  app.secrets = std::make_unique<config::SecretBox>(app.cfg->data_path("secret.key"));
  app.mail_queue = std::make_unique<email::MailQueue>();
  // Waiting mails are dropped and a running dialogue is cut short, so this stop is bounded.
  app.way_out.push_back([&app] { app.mail_queue->Stop(); });
  email::SmtpOptions opts;
  opts.ca_file = app.cfg->smtp_ca_file;
  app.mail = std::make_unique<auth::Mail>(*app.db, *app.secrets, app.mail_queue.get(), opts);
  app.mail->import_from_environment();
  settings::SealPlainSecretSettings(*app.db, *app.secrets);
  hub::BindSecretBox(app.secrets.get());
  hub::SealPlainProbeKey(*app.db, *app.secrets);
}
void init_telemetry(App& app) { app.started_at = time::now(); }
void start_telemetry_tasks(App& app) {
  std::string why;
  std::string origin = telemetry::ServiceOrigin(&why);
  if (origin.empty()) log::info("[telemetry] no usage reports will be sent: " + why);
  app.telemetry = std::make_unique<telemetry::Sender>(*app.db, origin, app.started_at);
  telemetry::SetSender(app.telemetry.get());
  // A running exchange is cut short, so this stop is bounded.
  app.way_out.push_back([&app] {
    telemetry::SetSender(nullptr);
    app.telemetry->Stop();
  });
}
void init_stats_buffer(App& app) {
  app.stats = std::make_unique<telemetry::StatsBuffer>(*app.db);
  telemetry::SetStatsBuffer(app.stats.get());
  // Late on the way out: nothing records into the buffer once it is gone.
  app.way_out.push_back([] { telemetry::SetStatsBuffer(nullptr); });
}
void mark_users_offline(App& app) {
  // Nobody is connected yet; a failure only leaves stale presence behind.
  if (app.db->exec("UPDATE users SET status = 'offline' WHERE status <> 'offline'"))
    log::info("reset all user statuses to offline");
}
void register_configured_self_addrs(App& app) { admin::RegisterConfiguredSelfAddrs(*app.db, app.secrets.get()); }
void backfill_url_previews(App& app) { utils::BackfillURLPreviews(*app.db); }
void load_log_config_from_db(App& app) { admin::LoadLogCfgFromDB(*app.db); }
void cleanup_orphan_tmp(App&) {
  // The staged update files live beside this path for the whole run.
  update::resolve_executable_path();
  update::cleanup_orphan_tmp();
}
void start_db_worker(App& app) {
  app.db_worker = std::make_unique<worker::DBWorker>(*app.db);
  app.db_worker->Start();
  // Answers every queued and later request with "writer stopped" and joins the thread.
  app.way_out.push_back([&app] { app.db_worker->Stop(); });
  worker::SetMessageInserter(worker::WorkerInserter(*app.db_worker));
  log::info("DB worker started");
}
void build_message_cache(App& app) {
  auto sizes = cache::ResolveSizeFromEnv();
  log::info("[cache] msg cache configured (env: MSG_CACHE_MAX_CHANNELS / MSG_CACHE_MSGS_PER_CHANNEL)",
            {{"max_channels", sizes.max_channels}, {"msgs_per_channel", sizes.msgs_per_channel}});
  app.msg_cache = std::make_unique<cache::MessageCache>(sizes.max_channels, sizes.msgs_per_channel);
}
void start_retention_job(App& app) {
  app.retention = std::make_unique<worker::RetentionJob>(*app.db_worker, app.msg_cache.get(), app.upload_dir);
  app.retention->Start();
  // Stops and waits: a trim in progress ends after its current batch.
  app.way_out.push_back([&app] { app.retention.reset(); });
}
void start_attachment_backfill(App& app) {
  app.backfill = std::make_unique<worker::AttachmentBackfillJob>(
      *app.db, *app.db_worker, app.upload_dir, [](const std::string& dir, const std::string& name, bool want_preview) {
        auto r = media::BackfillImageDerivatives(dir, name, want_preview);
        return worker::ImageBackfill{r.Width, r.Height, r.Preview, r.Decoded, r.Retry};
      });
  app.backfill->Start();
  // Stopped before the retention job and the writer: a row in progress is finished first.
  app.way_out.push_back([&app] { app.backfill.reset(); });
}
void start_daily_cleanup(App& app) {
  auto task = std::make_shared<db::TokenCleanupTask>(*app.db);
  app.way_out.push_back([task] { task->stop(); });
}
// The shared media port. A port that cannot be opened leaves voice unavailable and the rest
// of the server serving.
void create_voice_manager(App& app) {
  auto port = voice::media_port_from_env();
  if (!port) {
    log::error("Voice media port unavailable", {{"error", boost::json::string(port.error().message)}});
    return;
  }
  auto mp = voice::MediaPort::open({.port = *port, .bind_ip = "0.0.0.0"});
  if (!mp) {
    std::string why = mp.error().message;
    if (mp.error().code == kErrAddressInUse) why = config::port_in_use("VOICE_UDP_PORT", *port, why);
    if (mp.error().code == kErrBindNotPermitted) why = config::port_not_permitted("VOICE_UDP_PORT", *port, why);
    log::error("Voice media port unavailable", {{"port", int64_t(*port)}, {"error", boost::json::string(why)}});
    return;
  }
  if (auto v = db::get_server_setting(*app.db, "turn_public_ip"); v && *v) (*mp)->add_public_ip(**v);
  bool turn = false;
  for (auto& s : (*mp)->ice_servers())
    if (!s.urls.empty() && s.urls[0].starts_with("turn")) {
      turn = true;
      log::info("TURN server configured", {{"turn_url", boost::json::string(s.urls[0])}});
    }
  if (!turn) log::info("No TURN server configured (STUN only). Set TURN_URL for NAT traversal support.");
  log::info("Voice media port listening", {{"port", int64_t((*mp)->mux()->port())},
                                            {"candidates", int64_t((*mp)->candidates().size())}});
  app.media_port = std::move(*mp);
  app.way_out.push_back([&app] { app.media_port.reset(); });
  voice::ManagerOptions vo;
  vo.media = {app.media_port->mux(), app.media_port->candidates(), app.media_port->ice_servers()};
  app.voice = std::make_unique<voice::Manager>(std::move(vo));
  // Rooms end (and their connections close) before the port goes.
  app.way_out.push_back([&app] {
    if (app.hub) app.hub->SetVoiceManager(nullptr);
    app.voice.reset();
  });
}
// The relay's peers are the server's own media addresses; its users must exist unbanned.
void setup_turn(App& app) {
  turn::RelayEnv env;
  env.allowed_peers = [&app] {
    uint16_t media = app.media_port ? app.media_port->mux()->port() : voice::media_port_from_env().value_or(0);
    return voice::host_candidates(media, admin::loadTURNSettings(*app.db, app.secrets.get()).public_ip);
  };
  env.user_ok = [&app](std::string_view user) {
    bool ok = false;
    (void)app.db->query("SELECT banned_at FROM users WHERE id = ? LIMIT 1",
                        [&](const db::Row& r) { ok = r.is_null(0); }, std::string(user));
    return ok;
  };
  app.turn = std::make_unique<turn::TURNServer>(turn::TURNServerSeams{.build = turn::StandardBuild(std::move(env))});
  // A voice connection that ended frees the allocations it came through (a browser that
  // vanished never releases them), and a ban or a removal ends the user's at once. The
  // handle outlives the relay safely.
  auto handle = app.turn->Handle();
  if (app.media_port)
    app.media_port->mux()->set_released_handler(
        [handle](std::vector<rtc::Address> sources) { handle.release_relayed(std::move(sources)); });
  // The media port announces the configured address (turn_public_ip, else turn_hostname's) and
  // follows each change saved while the server runs.
  if (app.media_port) turn::WatchConfiguredAddress(app.media_port->address_watcher());
  hooks::SetRelayAllocationEnder([handle](std::string_view user) { handle.end_user(std::string(user)); });
  app.way_out.push_back([&app] { app.turn.reset(); });
  admin::EnsureTURNSharedSecret(*app.db, app.secrets.get());
  admin::StartConfiguredTURN(*app.db, app.secrets.get(), *app.turn, !app.cfg->turn_url.empty());
}
void build_turn_reloader(App& app) {
  app.turn_reloader = std::make_shared<admin::TURNReloader>(*app.db, app.secrets.get(), app.turn.get(),
                                                          !app.cfg->turn_url.empty());
  admin::SetTURNReloader(app.turn_reloader);
}
void create_app_manager(App& app) {
  auto m = io::Manager::Create(app.cfg->data_dir);
  if (!m) fatal("failed to create app manager", m.error());
  app.io_apps = std::move(*m);
  // Rooms stop after the gateway (way_out runs last-first).
  app.way_out.push_back([&app] { app.io_apps->StopRooms(std::chrono::seconds(5)); });
}
void start_hub(App& app) {
  ws::HubDeps deps;
  deps.db = app.db.get();
  deps.writer = app.db_worker.get();
  deps.cache = app.msg_cache.get();
  deps.upload_dir = app.upload_dir;
  app.hub = std::make_shared<ws::Hub>(std::move(deps));
  if (app.voice) ws::WireVoiceManager(*app.hub, *app.voice);
  app.hub->SetIOManager(app.io_apps.get());
  // After the last session's grace: the voice room, then the user's calls; and the app rooms.
  std::function<void(ws::Session&)> voice_leave = [hub = app.hub.get()](ws::Session& s) {
    ws::HandleVoiceDisconnect(s);
    ws::EndCallsOfUser(*hub, s.UserID());
  };
  std::function<void(std::string_view)> apps_leave;
  if (app.io_apps) apps_leave = [m = app.io_apps.get()](std::string_view uid) { m->LeaveAll(std::string(uid)); };
  app.hub->SetLeaveHooks(std::move(voice_leave), std::move(apps_leave));
  app.hub->Start();
  log::info("WebSocket hub started");
}
// Before the listener answers: the statistics board reads the live counts from the first request.
void set_stats_providers(App& app) {
  telemetry::StatsBuffer::VoiceCountFn voice;
  if (app.voice)
    voice = [m = app.voice.get()] { return std::pair<int64_t, int64_t>(m->TotalPeerCount(), m->TotalScreenShareCount()); };
  app.stats->SetProviders(std::move(voice), [hub = app.hub.get()] { return int64_t(hub->OnlineUserCount()); });
}
void start_stats_buffer(App& app) { app.stats->Start(); }
void install_hooks(App& app) { ws::InstallHooks(*app.hub); }
void start_update_result_task(App& app) {
  // Results become inbox notifications, pushed to the users' open sessions.
  update::set_result_notifier([db = app.db.get()](const std::string& user, const std::string& type,
                                                  const std::string& title, const std::string& body,
                                                  const boost::json::object& meta) {
    return chat::NotifyUser(*db, user, type, title, body, meta);
  });
  // Once, 10 s after the hooks are set, unless shutdown comes first: one wait that the stop
  // request ends, not a poll that wakes the idle process ten times a second.
  app.context_tasks.emplace_back([&app](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, st, update::apply_timings().result_report, [] { return false; });
    if (!st.stop_requested()) update::broadcast_update_result(*app.db, app.cfg->data_dir);
  });
}
void seed_ai_config(App& app) { ai::SeedAIConfigToDB(*app.db, app.secrets.get()); }
void start_context_tasks(App& app) {
  app.context_tasks.push_back(forum::StartForumRateLimitCleaner(app.task_ctx.get_token()));
  app.context_tasks.push_back(forum::StartForumAggregator(*app.db, app.task_ctx.get_token()));
  app.context_tasks.push_back(ratelimit::StartIPRateLimitCleaner(app.task_ctx.get_token()));
  app.msg_cache->StartStatsLogger(app.task_ctx.get_token(), std::chrono::milliseconds(0));  // 0: every 60 s
  app.way_out.push_back([&app] {
    app.task_ctx.request_stop();
    app.context_tasks.clear();  // joins each task
  });
}
void recover_ai_turns(App& app) { ai::RecoverInterruptedTurns(*app.db); }
void start_ai_retention(App& app) {
  app.context_tasks.push_back(ai::StartUsageLogRetention(*app.db, app.task_ctx.get_token()));
}
void start_ai_service(App& app) {
  ai::ServiceInputs in;
  in.db = app.db.get();
  in.box = app.secrets.get();
  in.writer = app.db_worker.get();
  in.hub = ai::HubAIAdapter(*app.hub);
  in.data_dir = app.cfg->data_dir;
  in.broadcast = [](std::string_view op, const boost::json::value& payload) { hooks::Broadcast(op, payload); };
  ai::InstallAgent();
  ai::ServerToolDeps tools{.db = app.db.get(),
                           .channels = {.db = app.db.get(),
                                        .upload_dir = app.cfg->data_path("uploads"),
                                        .notify_settings_change = channels::IOSettingsNotifier(app.io_apps.get())},
                           .settings = api::SettingsOperationDeps({.db = app.db.get(),
                                                                   .upload_dir = app.cfg->data_path("uploads"),
                                                                   .box = app.secrets.get()}),
                           .chat = {.db = app.db.get(),
                                    .writer = app.db_worker.get(),
                                    .cache = app.msg_cache.get(),
                                    .upload_dir = app.cfg->data_path("uploads")}};
  ai::SetServerToolInstaller(
      [tools](ai::ToolRegistry& r, const std::string& dir) { ai::RegisterServerTools(r, tools, dir); });
  app.ai = std::make_shared<ai::ServiceHolder>(in);
  if (auto s = ai::Init(in)) app.ai->Set(s);
  std::weak_ptr<ai::ServiceHolder> h = app.ai;
  app.hub->SetBotUserFn([h] {
    auto holder = h.lock();
    return holder ? holder->RunningBotID() : std::nullopt;
  });
  chat::SetDMAssistantHandOff(
      [h](std::string_view peer) {
        auto holder = h.lock();
        auto s = holder ? holder->Get() : nullptr;
        return s && s->IsBotUser(peer);
      },
      [h](std::string_view sender, std::string_view dm, int64_t id, std::string_view text) {
        auto holder = h.lock();
        if (auto s = holder ? holder->Get() : nullptr)
          s->HandleDM(std::string(sender), std::string(dm), id, std::string(text));
      });
  // Early on the way out (registered late): no reload or hand-off after the servers stopped.
  app.way_out.push_back([&app] {
    chat::SetDMAssistantHandOff({}, {});
    app.ai->Stop();
    ai::StopAgent();  // turns under way finish (each bounded by its model calls)
  });
}
void register_font_types(App&) {
  http::add_content_type(".woff2", "font/woff2");
  http::add_content_type(".woff", "font/woff");
  http::add_content_type(".ttf", "font/ttf");
  http::add_content_type(".otf", "font/otf");
  http::load_system_content_types();  // read here, not by the first request that needs it
}
// The assistant's functions for its administration routes, passed as values.
api::AIAdminDeps ai_admin_deps(App& app) {
  api::AIAdminDeps d;
  d.db = app.db.get();
  d.default_model_for = [](const std::string& p) { return ai::DefaultModelFor(p); };
  d.list_models = [](const std::string& provider, const std::string& key)
      -> std::expected<std::vector<api::AIModelInfo>, std::string> {
    auto list = ai::ListAIModels(provider, key);
    if (!list) return std::unexpected(list.error().text);
    std::vector<api::AIModelInfo> out;
    for (const auto& m : *list) out.push_back({m.ID, m.Name, m.ContextLength});
    return out;
  };
  d.test_connection = [db = app.db.get(), box = app.secrets.get()](const std::string& provider, const std::string& key,
                                                                  const std::string& model) -> std::optional<std::string> {
    auto e = ai::TestAIConnection(provider, key, model, db, box);
    if (!e) return std::nullopt;
    return e->text;
  };
  d.stored_key = [db = app.db.get(), box = app.secrets.get()](const std::string& setting) {
    return ai::ReadStoredKey(*db, box, setting);
  };
  d.tool_meta = [h = std::weak_ptr<ai::ServiceHolder>(app.ai)] {
    std::vector<api::AIToolMeta> out;
    if (auto holder = h.lock())
      for (auto& m : holder->GetToolMeta()) out.push_back({m.Name, m.Description});
    return out;
  };
  return d;
}
void start_servers(App& app) {
  api::RouteDeps deps;
  deps.cfg = app.cfg.get();
  deps.db = app.db.get();
  deps.log_writer = config::access_log_writer();
  deps.access_log_enabled = [] { return config::http_request_log(); };
  deps.hub = app.hub.get();
  deps.mail = app.mail.get();
  deps.secrets = app.secrets.get();
  deps.io_apps = app.io_apps.get();
  deps.pages_dir = app.pages_dir;
  deps.page_views = app.page_views.get();
  deps.turn = app.turn.get();
  deps.voice = app.voice.get();
  deps.ice_servers = app.media_port ? app.media_port->ice_servers() : rtc::ice_servers_from_env();
  if (const char* stun = std::getenv("STUN_SERVER")) deps.stun_server = stun;
  deps.ai = ai_admin_deps(app);
  deps.ai_reload = [h = std::weak_ptr<ai::ServiceHolder>(app.ai)] {
    if (auto holder = h.lock()) holder->RequestReload();
  };
  auto frame = api::HttpFrame::serve(api::HttpFrame::prepare(app.cfg.get()), deps);
  if (!frame) fatal(frame.error().code, frame.error());
  app.http = std::move(*frame);
  std::string addr = app.http->address();
  if (auto colon = addr.rfind(':'); colon != std::string::npos)
    own_listen_ports(app, uint16_t(str::to_int(addr.substr(colon + 1)).value_or(0)));
}

void stop_servers(App& app, Deadline deadline) {
  if (app.http) app.http->shutdown(deadline);
}
void stop_turn(App& app) {
  if (app.turn_reloader) app.turn_reloader->ShutDown();
}
void stop_stats_buffer(App& app) {
  if (app.stats) app.stats->Stop();  // one last tick and flush
}
void stop_page_view_buffer(App& app) {
  if (app.page_views) app.page_views->Stop();  // the last views, once nothing is served
}

}  // namespace

std::vector<std::string> banner_lines() {
  constexpr size_t kWidth = 64;
  auto framed = [&](std::string text) {
    size_t cols = str::utf8_length(text);
    if (cols < kWidth - 1) text.append(kWidth - 1 - cols, ' ');
    return text + "\u2551";
  };
  std::string rule;
  for (size_t i = 0; i < kWidth - 2; ++i) rule += "\u2550";
  return {
      "\u2554" + rule + "\u2557",
      framed(fmt::format("\u2551  Qirova {} {}", build::kEdition, build::kVersion)),
      framed(fmt::format("\u2551  Protocol: {}", build::kProtocol)),
      "\u255a" + rule + "\u255d",
      "",
      std::string(build::kLegalPageURL),
  };
}

namespace {

// The .env file's entries under the environment; records written before the file logger
// (step 11) take the format it chooses.
void load_dot_env_file() {
  if (auto st = config::load_dot_env(config::kDotEnvPath); !st)
    fatal(fmt::format("refusing to start: {} cannot be read", config::kDotEnvPath), st.error());
  log::set_text_format(log_format_text());
}

// The signing-secret guard; a rotation (only of a secret .env supplies) re-reads the configuration.
config::SecretCheck guard_secret(App& app, bool env_had_secret) {
  app.previous_secret = app.cfg->jwt_secret;
  auto check = config::validate_and_rotate_secret(config::kDotEnvPath, env_had_secret);
  if (!check) fatal(kRefuseSecret, check.error());
  app.secret_rotated = check->rotated;
  if (check->rotated) app.cfg = load_config();
  return std::move(*check);
}

// Steps 1-4: environment, configuration, this process's claim on its data, the signing secret.
config::SecretCheck settle_configuration(App& app) {
  // 1. Whether the signing secret comes from the real environment, before .env can supply it.
  const bool env_had_secret = config::env_present("JWT_SECRET");

  // Records from here on take the format the environment chose (JSON unless LOG_FORMAT=text),
  // so a refusal to read data/.env reaches a JSON log reader too.
  log::set_text_format(log_format_text());

  // 2. The .env file, loaded under the environment (a first start writes it at step 4).
  load_dot_env_file();

  // 3. Configuration, checked whole (check_configuration): what would stop the start stops
  // it here, with nothing written. A weak secret of the environment is refused at once: the
  // guard has nothing to rewrite then. Then the data directory and this process's claim on it
  // and on the database file by its identity, before the file is read or anything is written: a
  // second server ends here, having changed nothing. Then OWNER_USERNAME against the file, and
  // only then the process id into the lock file. (A first start's .env, written next,
  // adds only PORT, TLS_PORT and JWT_SECRET, which the environment wins over and which pass.)
  app.cfg = load_config();
  check_configuration(app);
  std::optional<config::SecretCheck> check;
  if (env_had_secret) check = guard_secret(app, true);
  claim_data(app);
  check_owner(app);
  record_lock_holder(app);

  // 4. The first start's .env (re-read at once), then the guard of a secret .env supplies.
  std::error_code ec;
  if (!std::filesystem::exists(std::string(config::kDotEnvPath), ec) && !ec) {
    config::ensure_dot_env(config::kDotEnvPath);
    load_dot_env_file();
    app.cfg = load_config();
  }
  if (!check) check = guard_secret(app, false);
  return std::move(*check);
}

// Steps 5-8: the secret's origin, versions, the legal records.
void start_configuration(App& app, const config::SecretCheck& check) {
  // 5. Where the secret in use came from.
  config::set_secret_origin(
      config::classify_secret_origin(config::kDotEnvPath, app.cfg->jwt_secret, check.rotated, check.reason));

  // 6. Build identity into the REST layer and the gateway.
  set_version_info(app);

  // 7. Legal document versions, then the legal package's build version and front-site address.
  check_legal_versions(app);

  // 8. Legal gate record.
  log_legal_gate(app);
}

// Steps 10-11: the log file and the structured logger over it.
void start_logging(App& app) {
  // 10. Log file and log writer. The router writes to it as well, through the batching
  // access-log writer over it that the router is handed when it is built (step 45).
  app.log_writer = config::init_file_logger(app.cfg->data_dir);

  // 11. Structured logger on the log writer; the log file closes last on the way out.
  log::set_writer(app.log_writer);
  log::set_text_format(log_format_text());
  log::set_min_level(log::Level::Info);
  config::set_plain_log_structured(true);
  app.way_out.push_back([] {
    if (auto st = config::close_file_logger(); !st)
      log::stderr_writer()->write(fmt::format("[log] file logger close error: {}\n", st.error().message));
  });
  // Just before the logger closes, after everything else stopped: the throttled records write
  // what they still hold, so a spell the stop cut short is on record with all its counts.
  app.way_out.push_back([] { log::RepeatLog::write_all_held(); });

  // A data directory left open to other users by an earlier start is closed, on the record.
  tighten_data_dir(app);

  // Test-only outside-service allowances (checked at step 3), warned about when set.
  load_outbound_allowances(app, true);

  // Every connection is a descriptor: the soft limit goes up to the hard one.
  net::raise_descriptor_limit();
}

// Steps 12-13: the upload and pages directories.
void start_dirs(App& app) {
  // 12. Upload directory.
  app.upload_dir = app.cfg->data_path("uploads");
  set_upload_dir(app);

  // 13. Hosted-pages directory.
  app.pages_dir = app.cfg->data_path("qiroPages");
  if (auto st = config::make_dirs(app.pages_dir, 0755); !st) fatal("failed to create qiroPages directory", st.error());
  set_pages_dir(app);
}

// Steps 15-16: page views, old mail settings.
void start_storage(App& app) {
  // 15. Page-view buffer (its flush loop starts with the other loops, after step 45).
  start_page_view_buffer(app);

  // 16. Mail settings of older installations, from the environment, once.
  import_mail_settings(app);
}

// Steps 17-30: telemetry, statistics, start-of-run clean-ups, the DB writer and the jobs.
void start_jobs(App& app) {
  // 17. Mail switch.
  log::info(app.cfg->email_enabled ? "[email] enabled (configure in server settings)" : "[email] disabled");

  // 18. Telemetry identity and process start time.
  init_telemetry(app);

  // 19. Telemetry collector and sender (their loops start after step 45).
  start_telemetry_tasks(app);

  // 20. Statistics buffer.
  init_stats_buffer(app);

  // 21. Every user offline.
  mark_users_offline(app);

  // 22. The server's own configured addresses, never dialled by link previews.
  register_configured_self_addrs(app);

  // 23. Link previews missing from stored messages.
  backfill_url_previews(app);

  // 24. Log switches from the settings table.
  load_log_config_from_db(app);

  // 25. Half-downloaded update.
  cleanup_orphan_tmp(app);

  // 26. DB writer and the message inserter hook.
  start_db_worker(app);

  // 27. Message cache.
  build_message_cache(app);

  // 28-30: the retention job, the attachment backfill and the daily clean-up start after step 45.
}

// Steps 31-45: voice, TURN, apps, the gateway hub, the assistant, then the listeners.
void start_services(App& app) {
  // 31. Voice manager.
  create_voice_manager(app);

  // 32. TURN secret and built-in relay.
  setup_turn(app);

  // 33. TURN reloader.
  build_turn_reloader(app);

  // 34. App manager.
  create_app_manager(app);

  // 35. Monitor and gateway hub.
  start_hub(app);

  // 36. The statistics buffer's live counts (its loop starts after step 45).
  set_stats_providers(app);

  // 37. Banner.
  for (const auto& line : banner_lines()) log::raw(line);

  // 38. Broadcast drop log and hook targets.
  install_hooks(app);

  // 39. The last update's result is reported 10 s after the loops start (after step 45).

  // 40. Assistant settings from the environment.
  seed_ai_config(app);

  // 41. The task context's tasks start after step 45.

  // 42. Interrupted assistant turns (their usage-log retention starts after step 45).
  recover_ai_turns(app);

  // 43. Assistant service.
  start_ai_service(app);

  // 44. Font content types.
  register_font_types(app);

  // 45. Router, middleware, routes, TLS and listeners.
  start_servers(app);
}

// The background loops, in their steps' order, once the listeners answer: no request needs
// them. Their stops run first on the way out.
void start_background_loops(App& app) {
  app.page_views->Start();                // 15
  app.telemetry->Start();                 // 19
  start_retention_job(app);               // 28
  start_attachment_backfill(app);         // 29
  start_daily_cleanup(app);               // 30
  start_stats_buffer(app);                // 36
  start_update_result_task(app);          // 39
  start_context_tasks(app);               // 41
  start_ai_retention(app);                // 42
}

void shut_down(App& app, int sig) {
  // Shutdown.
  log::info("received signal, shutting down", {{"signal", boost::json::string(signal_name(sig))}});
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  stop_servers(app, deadline);
  stop_turn(app);
  stop_stats_buffer(app);
  stop_page_view_buffer(app);
  log::info("server exited gracefully");
  for (auto it = app.way_out.rbegin(); it != app.way_out.rend(); ++it) (*it)();
  update::remove_own_pid_file(app.cfg->data_dir);
}

}  // namespace

int run() {
  // Records go to standard output too: a reader that went away must not end the server.
  ::signal(SIGPIPE, SIG_IGN);
  // Before anything is created: every file and folder the process makes is the owner's alone.
  files::use_private_modes();
  block_stop_signals();
  db::prepare_sqlite();
  App app;
  const config::SecretCheck secret_check = settle_configuration(app);  // 1-4
  start_configuration(app, secret_check);                               // 5-8
  start_logging(app);                                                   // 10-11
  start_dirs(app);                                                      // 12-13
  init_database(app);                                                   // 14
  start_storage(app);                                                   // 15-16
  start_jobs(app);                                                      // 17-30
  start_services(app);                                                  // 31-45
  start_background_loops(app);

  // 46. Serve until a stop signal.
  shut_down(app, wait_for_stop_signal());
  return 0;
}

}  // namespace qirova
