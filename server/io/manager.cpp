/*
 * Keeps the installed apps on disk in step with an in-memory catalogue, and runs the registry of
 * live rooms, one per channel. A new app version is built in a work folder beside apps/, the old
 * one is renamed into a backup, the new one is renamed into place, and loadApps then rebuilds the
 * catalogue. A failed step rolls back, and Create finishes at the next start what an interruption
 * left behind. Room calls look up a room under rooms_mu_ and post events to it after releasing the
 * lock. Rooms report back through destroyRoom and two shared counters.
 */
#include "io/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/crypto.h"
#include "common/file_modes.h"
#include "common/log.h"
#include "http/embedfs.h"

namespace qirova::io {
namespace fs = std::filesystem;

namespace {

std::optional<http::FileSet> embedded_apps() {
  auto set = http::FileSet::all().sub("io_apps");
  if (!set) return std::nullopt;
  return *set;
}

// Folds 8 random bytes into a 64-bit number and keeps it below 10^19, so the suffix has at most 19
// digits: 10^19 + 5 becomes "5". It holds digits only, never a dot or a slash.
std::string random_suffix() {
  std::string b = crypto::random_bytes(8);
  uint64_t n = 0;
  for (unsigned char c : b) n = (n << 8) | c;
  return std::to_string(n % 10000000000000000000ULL);
}

// A fresh folder <base>/<prefix><n>, never an existing one.
Result<std::string> fresh_dir(const std::string& base, const std::string& prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string p = base + "/" + prefix + random_suffix();
    // mkdir both tests the name and claims it, so two callers can't get the same folder. Only a
    // name already taken is worth another try; any other error would come back each time.
    if (::mkdir(p.c_str(), 0755) == 0) return p;
    if (errno != EEXIST) return fail("io", "create " + p + ": " + std::strerror(errno));
  }
  return fail("io", "no free name for " + prefix);
}

Status write_file(const std::string& path, std::string_view bytes) {
  // O_EXCL and O_NOFOLLOW make the call fail if anything, even a link, already has this name, so
  // extraction never writes over or through an existing entry.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("io", "create " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    // A signal may interrupt the write before any byte is written; off is unchanged, so the same
    // range is tried again. A short write advances off and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail("io", "write " + path + ": " + std::strerror(e));
    }
    off += size_t(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return fail("io", "close " + path + ": " + std::strerror(errno));
  return {};
}

// Copies the embedded subtree `dir` into the existing folder `target`.
Status extract_tree(const http::FileSet& set, const std::string& dir, const std::string& target) {
  for (auto& name : set.list(dir)) {
    std::string src = dir + "/" + name, dst = target + "/" + name;
    if (set.is_dir(src)) {
      // The target is a fresh folder, so an existing subfolder is an error here and not something
      // to merge into.
      if (::mkdir(dst.c_str(), 0755) != 0) return fail("io", "create " + dst + ": " + std::strerror(errno));
      if (auto st = extract_tree(set, src, dst); !st) return st;
    } else if (auto bytes = set.read(src)) {
      if (auto st = write_file(dst, *bytes); !st) return st;
    }
  }
  return {};
}

// For clean-up whose failure must not change the caller's result; it is logged and nothing is
// thrown.
void remove_all_logged(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) log::warn("[IO] failed to remove " + path + ": " + ec.message());
}

}  // namespace

std::vector<std::string> GetBuiltinAppIDs() {
  std::vector<std::string> ids;
  auto set = embedded_apps();
  if (!set) return ids;
  for (auto& name : set->list(""))
    if (set->is_dir(name)) ids.push_back(name);
  return ids;
}

Result<std::unique_ptr<Manager>> Manager::Create(const std::string& data_dir) {
  std::unique_ptr<Manager> m(new Manager(data_dir + "/qiroIO"));
  // The empty entry comes first and creates the base folder itself. Folders that already exist are
  // no error.
  for (const char* sub : {"", "/apps", "/storage", "/logs"}) {
    std::error_code ec;
    fs::create_directories(m->base_ + sub, ec);
    if (ec) return fail("io", "create " + m->base_ + sub + ": " + ec.message());
  }
  // Recovery first: an interrupted replacement of a built-in app gets its own files
  // back rather than a fresh embedded copy.
  m->removeStaleInstallDirs();
  m->extractBuiltinApps();
  // No other thread knows this manager yet; the lock is taken because loadApps expects its caller
  // to hold it.
  std::lock_guard lk(m->install_mu_);
  m->loadApps();
  return m;
}

// Turns an id into its folder path, or nullopt for an invalid id. It doesn't look at the disk, so
// a path is no proof that the app is installed.
std::optional<std::string> Manager::AppDir(std::string_view id) const {
  if (!ValidAppID(id)) return std::nullopt;
  std::string candidate = AppsDir() + "/" + std::string(id);
  if (!PathWithin(AppsDir(), candidate)) return std::nullopt;
  return candidate;
}

// Copies the pointers under the shared lock, in id order. A caller's manifests stay valid and
// unchanged after a reload, because loadApps swaps in a new map and does not edit the old entries.
std::vector<std::shared_ptr<const AppManifest>> Manager::GetApps() const {
  std::shared_lock lk(mu_);
  std::vector<std::shared_ptr<const AppManifest>> out;
  out.reserve(apps_.size());
  for (auto& [id, m] : apps_) out.push_back(m);
  return out;
}

std::shared_ptr<const AppManifest> Manager::GetApp(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = apps_.find(std::string(id));
  return it == apps_.end() ? nullptr : it->second;
}

void Manager::loadApps() {
  std::error_code ec;
  fs::directory_iterator it(AppsDir(), ec);
  // An apps folder that can't be opened leaves the previous catalogue in place.
  if (ec) {
    log::error("[IO] failed to read apps directory: " + ec.message());
    return;
  }
  auto builtin = GetBuiltinAppIDs();
  std::map<std::string, std::shared_ptr<const AppManifest>> fresh;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // An app must be a real folder; a link to one is skipped, as are plain files.
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    std::string name = it->path().filename().string();
    std::string folder = it->path().string();
    // The folder name is passed as the expected id, so a loaded app's id equals its folder name
    // and two folders can't claim the same key.
    auto m = ReadAppManifest(folder, name);
    if (!m) {
      log::warn("[IO] skipping app in " + Quote(name) + ": " + m.error().reason);
      continue;
    }
    m->enabled = true;
    m->builtin = std::find(builtin.begin(), builtin.end(), m->id) != builtin.end();
    m->content_hash = ComputeContentHash(folder);
    log::info("[IO] loaded app: " + m->id + " v" + m->version + " (" + m->mode + ") hash=" + m->content_hash);
    // Copied first because the next line moves the manifest, id included, into the shared object.
    std::string key = m->id;
    fresh[key] = std::make_shared<const AppManifest>(std::move(*m));
  }
  // Readers are shut out only for this swap and see either the whole old map or the whole new one.
  std::unique_lock lk(mu_);
  apps_ = std::move(fresh);
}

void Manager::ReloadApps() {
  // Waits for a running install, reset or delete, so the reload doesn't read the folder while an
  // app is moved aside.
  std::lock_guard lk(install_mu_);
  loadApps();
  log::info("[IO] apps reloaded");
}

void Manager::extractBuiltinApps() {
  auto set = embedded_apps();
  if (!set) {
    log::error("[IO] failed to read embedded apps: no io_apps folder");
    return;
  }
  for (auto& id : GetBuiltinAppIDs()) {
    struct stat st{};
    // The presence of manifest.json decides. An app that has one keeps its files, whatever their
    // version; a folder without one is replaced by the embedded copy.
    if (::stat((AppsDir() + "/" + id + "/manifest.json").c_str(), &st) == 0) {
      log::info("[IO] built-in app already exists, skipping: " + id);
      continue;
    }
    log::info("[IO] extracting built-in app: " + id);
    if (auto r = replaceFromEmbedded(id); !r) log::error("[IO] failed to extract app " + id + ": " + r.error().message);
  }
}

// Extracts into a work folder first, so a failed copy never touches the installed app. On success
// only the disk has changed; the caller must run loadApps afterwards.
Status Manager::replaceFromEmbedded(const std::string& id) {
  auto set = embedded_apps();
  if (!set) return fail("io", "no embedded apps");
  auto staged = fresh_dir(base_, ".upload-");
  if (!staged) return fail("io", staged.error().message);
  if (auto st = extract_tree(*set, id, *staged); !st) {
    remove_all_logged(*staged);
    return st;
  }
  // From here until the rename below apps/<id> doesn't exist. An interruption in between is mended
  // by recoverBackup at the next start.
  auto backup = moveAside(id);
  if (!backup) {
    remove_all_logged(*staged);
    return fail(backup.error());
  }
  std::string target = AppsDir() + "/" + id;
  if (::rename(staged->c_str(), target.c_str()) != 0) {
    std::string e = std::strerror(errno);
    rollback(id, *backup);
    remove_all_logged(*staged);
    return fail("io", "move new app into place: " + e);
  }
  // An empty backup path means that there was no earlier app, so there is nothing to delete.
  if (!backup->empty()) remove_all_logged(*backup);
  return {};
}

Result<std::string> Manager::moveAside(const std::string& id) {
  std::string target = AppsDir() + "/" + id;
  struct stat st{};
  // lstat looks at the entry itself, so a dangling link also counts as present and is moved aside.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return fail("io", std::string("inspect existing app: ") + std::strerror(errno));
  }
  // The id goes into the name so that recoverBackup can find it again, as in
  // ".replaced-snake.456". If the process ends before the rename below, the folder is empty and
  // the app still in place; recovery then just drops the folder.
  auto b = fresh_dir(base_, ".replaced-" + id + ".");
  if (!b) return fail("io", "create backup directory: " + b.error().message);
  if (::rename(target.c_str(), (*b + "/app").c_str()) != 0) {
    std::string e = std::strerror(errno);
    remove_all_logged(*b);
    return fail("io", "move existing app aside: " + e);
  }
  return *b;
}

void Manager::rollback(const std::string& id, const std::string& backup) {
  if (backup.empty()) return;
  std::string target = AppsDir() + "/" + id;
  std::error_code ec;
  // The target has to go first, because rename can't replace a folder that isn't empty.
  fs::remove_all(target, ec);
  if (ec) log::error("[IO] failed to clear " + target + " before restoring: " + ec.message());
  if (::rename((backup + "/app").c_str(), target.c_str()) != 0) {
    log::error("[IO] CRITICAL: failed to restore app " + id + " from " + backup + "/app: " + std::strerror(errno) +
               " (the backup is restored on the next start)");
    // The backup is kept on purpose: it is now the only copy, and recoverBackup looks for it at
    // the next start.
    return;
  }
  remove_all_logged(backup);
  // Brings the catalogue back in line with the restored files. Callers that share the manager with
  // other threads must therefore hold install_mu_.
  loadApps();
}

Result<std::string> Manager::NewStagingDir() const {
  auto dir = fresh_dir(base_, ".upload-");
  if (!dir) return dir;
  // The mode given to mkdir is cut down by the umask; chmod sets it regardless of that.
  if (::chmod(dir->c_str(), files::private_mode(0755)) != 0) {
    std::string e = std::strerror(errno);
    remove_all_logged(*dir);
    return fail("io", "chmod " + *dir + ": " + e);
  }
  return dir;
}

std::expected<AppManifest, InstallError> Manager::ReadStagedManifest(std::string_view id,
                                                                     const std::string& folder) const {
  if (!ValidAppID(id)) return std::unexpected(InstallError{InstallError::InvalidID, std::string(kErrInvalidAppID)});
  // The expected id comes from the caller, since a staging folder's own name says nothing about
  // the app.
  auto m = ReadAppManifest(folder, id);
  if (!m)
    return std::unexpected(
        InstallError{m.error().author_fault ? InstallError::Manifest : InstallError::Server, m.error().reason});
  return std::move(*m);
}

// Success is judged by the reload: the new app counts as installed only once the catalogue holds
// it. Until then the old one waits in its backup.
std::expected<bool, InstallError> Manager::InstallStagedApp(std::string_view id_view, const std::string& staged) {
  auto dir = AppDir(id_view);
  if (!dir) return std::unexpected(InstallError{InstallError::InvalidID, std::string(kErrInvalidAppID)});
  // Checked before the lock and before any move, so a bad manifest leaves the installed app
  // untouched and the staged folder with the caller.
  if (auto m = ReadStagedManifest(id_view, staged); !m) return std::unexpected(m.error());
  std::string id(id_view);
  std::lock_guard lk(install_mu_);
  auto backup = moveAside(id);
  if (!backup) return std::unexpected(InstallError{InstallError::Server, backup.error().message});
  if (::rename(staged.c_str(), dir->c_str()) != 0) {
    std::string e = std::strerror(errno);
    rollback(id, *backup);
    return std::unexpected(InstallError{InstallError::Server, "move new app into place: " + e});
  }
  loadApps();
  // GetApp takes mu_ while install_mu_ is held, which is the permitted order.
  if (GetApp(id)) {
    if (!backup->empty()) {
      // The new app is already live, so a leftover backup is only worth a warning; the next start
      // drops it.
      std::error_code ec;
      fs::remove_all(*backup, ec);
      if (ec) log::warn("[IO] failed to remove replaced app backup " + *backup + "/app: " + ec.message());
    }
    return !backup->empty();
  }
  // Hands the files back under their staging name. This also empties apps/<id>, which matters for
  // a first install: its backup is empty, and rollback then does nothing.
  if (::rename(dir->c_str(), staged.c_str()) != 0) {
    std::error_code ec;
    fs::remove_all(*dir, ec);
  }
  rollback(id, *backup);
  return std::unexpected(InstallError{InstallError::Server, "app " + Quote(id) + " was not loaded after install"});
}

void Manager::removeStaleInstallDirs() {
  std::error_code ec;
  fs::directory_iterator it(base_, ec);
  if (ec) return;
  // Names are collected before anything is changed, because removing entries during a directory
  // walk may or may not show up in it.
  std::vector<fs::path> found;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // Only real folders are handled; a plain file or a link with a work-folder name stays.
    if (it->is_directory(sec) && !it->is_symlink(sec)) found.push_back(it->path());
  }
  for (auto& p : found) {
    std::string name = p.filename().string();
    if (name.starts_with(".upload-")) {
      std::error_code rec;
      fs::remove_all(p, rec);
      if (rec) log::warn("[IO] failed to remove stale directory " + name + ": " + rec.message());
    } else if (name.starts_with(".replaced-")) {
      recoverBackup(p.string());
    }
  }
}

void Manager::recoverBackup(const std::string& backup) {
  std::string name = backup.substr(backup.rfind('/') + 1);
  std::string rest = name.substr(std::string_view(".replaced-").size());
  // ".replaced-snake.456" gives the rest "snake.456" and the id "snake". Valid ids hold no dot, so
  // the first one ends the id.
  std::string id = rest.substr(0, rest.find('.'));
  if (auto dir = AppDir(id)) {
    struct stat st{};
    // Restores only when the app is missing. If apps/<id> exists, the installed copy wins and the
    // backup is removed below, as it is for an invalid id.
    if (::lstat(dir->c_str(), &st) != 0 && errno == ENOENT) {
      if (::rename((backup + "/app").c_str(), dir->c_str()) != 0) {
        log::error("[IO] failed to restore app " + id + " from " + backup + ": " + std::strerror(errno));
        // Returns before the removal, so the backup survives for another try at the next start.
        return;
      }
      log::info("[IO] restored app " + id + " from an interrupted replacement");
    }
  }
  std::error_code ec;
  fs::remove_all(backup, ec);
  if (ec) log::warn("[IO] failed to remove stale directory " + backup + ": " + ec.message());
}

ChangeResult Manager::ResetBuiltinApp(std::string_view id) {
  if (!AppDir(id)) return {ChangeError::InvalidID, std::string(kErrInvalidAppID)};
  auto ids = GetBuiltinAppIDs();
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) return {ChangeError::NotExist, "file does not exist"};
  std::lock_guard lk(install_mu_);
  log::info("[IO] resetting built-in app: " + std::string(id));
  if (auto st = replaceFromEmbedded(std::string(id)); !st) return {ChangeError::Other, st.error().message};
  // Needed because a successful replaceFromEmbedded leaves the catalogue with the old version and
  // hash.
  loadApps();
  return {};
}

// Deleting a built-in app lasts only until the next start, when extractBuiltinApps finds no
// manifest and writes the app again.
ChangeResult Manager::DeleteApp(std::string_view id) {
  auto dir = AppDir(id);
  if (!dir) return {ChangeError::InvalidID, std::string(kErrInvalidAppID)};
  std::lock_guard lk(install_mu_);
  struct stat st{};
  if (::lstat(dir->c_str(), &st) != 0) {
    if (errno == ENOENT) return {ChangeError::NotExist, "file does not exist"};
    return {ChangeError::Other, std::string(std::strerror(errno))};
  }
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec) return {ChangeError::Other, ec.message()};
  log::info("[IO] deleted app: " + std::string(id));
  loadApps();
  return {};
}

}  // namespace qirova::io

namespace qirova::io {

// Returns a shared pointer, so the room stays alive for the caller even if it is unregistered
// meanwhile, and the caller can post without holding rooms_mu_.
std::shared_ptr<Room> Manager::room(const std::string& channel_id) const {
  std::lock_guard lk(rooms_mu_);
  auto it = rooms_.find(channel_id);
  return it == rooms_.end() ? nullptr : it->second;
}

std::shared_ptr<Room> Manager::getOrCreateRoom(const std::string& channel_id, const std::string& app_id,
                                               const std::string& mode, int64_t quota, bool& full) {
  full = false;
  std::lock_guard lk(rooms_mu_);
  if (auto it = rooms_.find(channel_id); it != rooms_.end()) {
    if (!it->second->Stopped()) return it->second;
    // Erased before the count below, so a stopped room doesn't use up a place under MaxRooms.
    rooms_.erase(it);  // stopping: a fresh room takes its place
  }
  // A MaxRooms of 0 means no limit.
  if (limits_.MaxRooms > 0 && int(rooms_.size()) >= limits_.MaxRooms) {
    full = true;
    return nullptr;
  }
  Limits lim = limits_;
  std::string room_mode = mode;
  // This takes mu_ while rooms_mu_ is held, so code that holds mu_ must never ask for rooms_mu_.
  // For an app that isn't in the catalogue, the caller's mode and the general limits apply.
  if (auto app = GetApp(app_id)) {
    if (!app->mode.empty()) room_mode = app->mode;
    // A manifest can only tighten the limit, and 0 means unlimited on both sides. With an app
    // maximum of 8, a limit of 0 becomes 8 while a limit of 4 stays 4.
    if (app->max_players > 0 && (lim.MaxPlayers == 0 || app->max_players < lim.MaxPlayers))
      lim.MaxPlayers = int(app->max_players);
  }
  // The callback and the counters point into this manager, so it has to outlive its running rooms;
  // the destructor stops them and waits for that reason.
  RoomOwner owner{[this](const std::string& ch, const Room* r) { destroyRoom(ch, r); }, &active_rooms_,
                  &active_players_};
  auto r = std::make_shared<Room>(channel_id, app_id, room_mode, lim, quota, log_, storage_, room_timings, std::move(owner));
  rooms_[channel_id] = r;
  // rooms_mu_ is still held, so a destroyRoom from another thread waits until the new entry is
  // complete.
  r->Start();
  return r;
}

void Manager::destroyRoom(const std::string& channel_id, const Room* which) {
  std::lock_guard lk(rooms_mu_);
  auto it = rooms_.find(channel_id);
  // Compares the room itself and not just the channel: a stopped room that reports late must not
  // remove the fresh room that took its place.
  if (it != rooms_.end() && it->second.get() == which) rooms_.erase(it);
}

Status Manager::Join(const std::string& channel_id, const std::string& app_id, const std::string& mode,
                     const std::string& user_id, const std::string& name, const std::string& avatar, SendFunc send,
                     int64_t storage_quota) {
  if (!ValidAppID(app_id)) return fail("io", std::string(kErrInvalidAppID));
  // A room that stops between lookup and post refuses the event: a fresh one takes it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool full = false;
    auto r = getOrCreateRoom(channel_id, app_id, mode, storage_quota, full);
    if (full) return fail("io", "max active IO rooms reached (" + std::to_string(limits_.MaxRooms) + ")");
    // Built anew on each attempt, because Post is handed the event by move; send is copied so that
    // a retry still has it.
    RoomEvent ev{EventType::Join, user_id, name, avatar, send, nullptr, 0};
    if (r->Post(std::move(ev))) return {};
    // A refusal by a room that is still running won't be cured by a new room, so only a stopped
    // one leads to another attempt.
    if (!r->Stopped()) return fail("io", "the room is busy, try again");
  }
  return fail("io", "the room is busy, try again");
}

void Manager::Leave(const std::string& channel_id, const std::string& user_id) {
  if (auto r = room(channel_id)) r->Post(RoomEvent{EventType::Leave, user_id, "", "", nullptr, nullptr, 0});
}

void Manager::LeaveAll(const std::string& user_id) {
  std::vector<std::shared_ptr<Room>> all;
  {
    std::lock_guard lk(rooms_mu_);
    // Takes a snapshot under the lock and posts afterwards, so the registry isn't blocked while
    // each room gets its event.
    for (auto& [ch, r] : rooms_) all.push_back(r);
  }
  for (auto& r : all) r->Post(RoomEvent{EventType::Leave, user_id, "", "", nullptr, nullptr, 0});
}

void Manager::SendMessage(const std::string& channel_id, const std::string& user_id, boost::json::value message,
                          SendFunc reply) {
  if (auto r = room(channel_id))
    r->Post(RoomEvent{EventType::Message, user_id, "", "", std::move(reply), std::move(message), 0});
}

void Manager::SendStorageReqFrom(const std::string& channel_id, const std::string& user_id,
                                 boost::json::value request, int64_t seq, SendFunc send, size_t bytes) {
  auto r = room(channel_id);
  // send is copied because it is needed below if Post refuses. A missing room and a refused event
  // get the same answer, which carries seq so that the client can match it to its request.
  if (r && r->Post(RoomEvent{EventType::Storage, user_id, "", "", send, std::move(request), seq, bytes})) return;
  if (send) send(NotJoinedStorageRes(channel_id, seq), Delivery::Answer);
}

void Manager::NotifySettingsChange(const std::string& channel_id, boost::json::value settings) {
  if (auto r = room(channel_id)) r->Post(RoomEvent{EventType::Settings, "", "", "", nullptr, std::move(settings), 0});
}

std::map<std::string, int64_t> Manager::GetActivePlayersByApp() const {
  std::map<std::string, int64_t> out;
  std::lock_guard lk(rooms_mu_);
  for (auto& [ch, r] : rooms_) {
    int n = r->PlayerCount();
    // A room without players still gives its app an entry of 0. Two rooms of one app with 3 and 0
    // players give 3, in either order.
    if (n > 0 || !out.contains(r->AppID())) out[r->AppID()] += n;
  }
  return out;
}

void Manager::StopRooms(std::chrono::milliseconds bound) {
  std::vector<std::shared_ptr<Room>> all;
  {
    std::lock_guard lk(rooms_mu_);
    for (auto& [ch, r] : rooms_) all.push_back(r);
    // Emptied before the rooms are stopped, so new lookups no longer find them and their later
    // destroyRoom calls change nothing.
    rooms_.clear();
  }
  // Done without rooms_mu_, which destroyRoom needs when a room ends.
  for (auto& r : all) r->Stop();
  auto end = std::chrono::steady_clock::now() + bound;
  // Polls every 10 ms until the shared counter reaches 0 or the time is up. The snapshot keeps the
  // room objects alive meanwhile.
  while (active_rooms_.load() > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The body runs before the members are destroyed, so the log, the storage and the counters still
// exist while the rooms wind down.
Manager::~Manager() { StopRooms(std::chrono::seconds(5)); }

}  // namespace qirova::io
