#pragma once
// The app manager: the catalogue of installed apps (one folder per app under
// <data>/qiroIO/apps) and, later, the registry of live app rooms.
//
// Locks: install_mu_ (every change) before mu_ (the map). A reload reads and hashes
// every app outside mu_ and swaps the new map in under it, so readers never wait
// for hashing.
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "io/app_log.h"
#include "io/manifest.h"
#include "io/room.h"

namespace qirova::io {

// How a catalogue change failed.
enum class ChangeError { None, InvalidID, NotExist, Other };
struct ChangeResult {
  ChangeError kind = ChangeError::None;
  std::string text;  // the error's text for Other
  bool ok() const { return kind == ChangeError::None; }
};

// Why a staged installation failed: an invalid id, a manifest the author can mend,
// or a server fault (text for the log only).
struct InstallError {
  enum Kind { InvalidID, Manifest, Server } kind = Server;
  std::string text;
};

// The built-in app ids: the folders of the embedded io_apps set, in name order.
std::vector<std::string> GetBuiltinAppIDs();

class Manager {
 public:
  // Creates qiroIO/{apps,storage,logs}, copies missing built-in apps, loads the catalogue.
  static Result<std::unique_ptr<Manager>> Create(const std::string& data_dir);

  std::vector<std::shared_ptr<const AppManifest>> GetApps() const;
  std::shared_ptr<const AppManifest> GetApp(std::string_view id) const;
  // Players per app over the live rooms (apps without a room are absent).
  std::map<std::string, int64_t> GetActivePlayersByApp() const;

  // App rooms. Join finds or makes the channel's room and posts the join; its error
  // text is the refusal ("invalid app id", "max active IO rooms reached (50)").
  Status Join(const std::string& channel_id, const std::string& app_id, const std::string& mode,
              const std::string& user_id, const std::string& name, const std::string& avatar, SendFunc send,
              int64_t storage_quota);
  void Leave(const std::string& channel_id, const std::string& user_id);
  // Posts a leave to every live room (a room the user is not in ignores it).
  void LeaveAll(const std::string& user_id);
  // A refusal of the message (rate limit) is answered through `reply`.
  void SendMessage(const std::string& channel_id, const std::string& user_id, boost::json::value message,
                   SendFunc reply = nullptr);
  // Without a room the request is answered "not joined" through `send`.
  // `bytes`: the request's size as the client sent it (counted against the player's limits).
  void SendStorageReqFrom(const std::string& channel_id, const std::string& user_id, boost::json::value request,
                          int64_t seq, SendFunc send, size_t bytes = 0);
  void NotifySettingsChange(const std::string& channel_id, boost::json::value settings);
  int64_t ActiveRoomCount() const { return active_rooms_.load(); }
  int64_t ActivePlayerCount() const { return active_players_.load(); }
  const Limits& GetLimits() const { return limits_; }
  // Replaces the limits (tests and load tools, before the first join).
  void SetLimits(const Limits& l) { limits_ = l; }
  // Stops every room and waits (bounded) for their tasks to end.
  void StopRooms(std::chrono::milliseconds bound);
  ~Manager();
  // Room durations; tests shorten them before the first join.
  RoomTimings room_timings;

  std::optional<std::string> AppDir(std::string_view id) const;
  std::string AppsDir() const { return base_ + "/apps"; }
  const std::string& BasePath() const { return base_; }

  void ReloadApps();
  ChangeResult ResetBuiltinApp(std::string_view id);
  ChangeResult DeleteApp(std::string_view id);

  // Staged installation: a fresh empty `.upload-<n>` folder in the base folder; the
  // caller fills it and owns it until InstallStagedApp succeeds (then it is the app).
  Result<std::string> NewStagingDir() const;
  std::expected<AppManifest, InstallError> ReadStagedManifest(std::string_view id, const std::string& folder) const;
  // Moves the staged app into place (the old one aside into `.replaced-<id>.<n>`
  // until the new one has loaded; any failure puts it back). Answers `replaced`.
  std::expected<bool, InstallError> InstallStagedApp(std::string_view id, const std::string& staged);

 private:
  explicit Manager(std::string base) : base_(std::move(base)), log_(base_ + "/logs"), storage_(base_ + "/storage") {}
  std::shared_ptr<Room> room(const std::string& channel_id) const;
  std::shared_ptr<Room> getOrCreateRoom(const std::string& channel_id, const std::string& app_id,
                                        const std::string& mode, int64_t quota, bool& full);
  void destroyRoom(const std::string& channel_id, const Room* which);
  void loadApps();  // caller holds install_mu_
  void extractBuiltinApps();
  // Start-up: removes abandoned `.upload-` folders, restores or drops `.replaced-` ones.
  void removeStaleInstallDirs();
  void recoverBackup(const std::string& backup);
  // Moves apps/<id> into a fresh backup folder (""  when there was none).
  Result<std::string> moveAside(const std::string& id);
  // Puts the backup's app back in place of whatever apps/<id> holds (no-op for "").
  void rollback(const std::string& id, const std::string& backup);
  // Writes one embedded app into a fresh folder in qiroIO and renames it into place.
  Status replaceFromEmbedded(const std::string& id);

  mutable std::shared_mutex mu_;
  std::mutex install_mu_;
  std::map<std::string, std::shared_ptr<const AppManifest>> apps_;
  std::string base_;

  AppLog log_;
  Storage storage_;
  Limits limits_;
  mutable std::mutex rooms_mu_;
  std::map<std::string, std::shared_ptr<Room>> rooms_;
  std::atomic<int64_t> active_rooms_{0}, active_players_{0};
};

}  // namespace qirova::io
