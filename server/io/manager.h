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
#include "io/manifest.h"

namespace qirova::io {

// How a catalogue change failed.
enum class ChangeError { None, InvalidID, NotExist, Other };
struct ChangeResult {
  ChangeError kind = ChangeError::None;
  std::string text;  // the error's text for Other
  bool ok() const { return kind == ChangeError::None; }
};

// The built-in app ids: the folders of the embedded io_apps set, in name order.
std::vector<std::string> GetBuiltinAppIDs();

class Manager {
 public:
  // Creates qiroIO/{apps,storage,logs}, copies missing built-in apps, loads the catalogue.
  static Result<std::unique_ptr<Manager>> Create(const std::string& data_dir);

  std::vector<std::shared_ptr<const AppManifest>> GetApps() const;
  std::shared_ptr<const AppManifest> GetApp(std::string_view id) const;
  // Players per app over the live rooms; empty until app rooms exist.
  std::map<std::string, int64_t> GetActivePlayersByApp() const { return {}; }

  std::optional<std::string> AppDir(std::string_view id) const;
  std::string AppsDir() const { return base_ + "/apps"; }
  const std::string& BasePath() const { return base_; }

  void ReloadApps();
  ChangeResult ResetBuiltinApp(std::string_view id);
  ChangeResult ResetAllBuiltinApps();
  ChangeResult DeleteApp(std::string_view id);

 private:
  explicit Manager(std::string base) : base_(std::move(base)) {}
  void loadApps();  // caller holds install_mu_
  void extractBuiltinApps();
  // Writes one embedded app into a fresh folder in qiroIO and renames it into place.
  Status replaceFromEmbedded(const std::string& id);

  mutable std::shared_mutex mu_;
  std::mutex install_mu_;
  std::map<std::string, std::shared_ptr<const AppManifest>> apps_;
  std::string base_;
};

}  // namespace qirova::io
