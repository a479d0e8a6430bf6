#pragma once
// Changing one server setting: the checks of each key in order, the save, the
// announcement, the release of a file the key stopped using, the audit row and the
// reloads some keys need. The settings route and the assistant's settings tool are
// thin callers of UpdateServerSetting; reading is ReadServerSettings.
#include <boost/json/object.hpp>
#include <functional>
#include <optional>
#include <string>

#include "admin/service.h"
#include "config/seal.h"
#include "db/sqlite.h"
#include "perm/perm.h"

namespace qirova::admin {

// Collaborators after a save; an unset one is skipped. Each runs on a task of its own
// unless it says otherwise.
struct SettingsDeps {
  db::Db* db = nullptr;
  std::string upload_dir;
  config::SecretBox* box = nullptr;                           // seals the secret keys; required
  std::function<void(std::string_view key)> on_written;       // the directory's hook, called inline
  std::function<void(const std::string& upload_dir)> on_icon_written;  // server_icon only, inline
  std::function<void()> reload_ai;                            // "ai_*" keys
  std::function<void()> reload_turn;                          // "turn_*" keys
  std::function<void()> register_self_addrs;                  // turn_public_ip / turn_hostname
};

struct SettingRow {
  std::string key, value, updated_at;  // updated_at in RFC 3339 ("0001-01-01T00:00:00Z": never stored)
};
boost::json::object SettingRowJSON(const SettingRow& row);

// key and value as sent (a missing value is ""). Answers the stored row (a secret
// masked), the unchanged row, or the masked echo of a secret.
Outcome<SettingRow> UpdateServerSetting(const SettingsDeps& deps, const Actor& actor, std::string key,
                                        std::string value);

// Every setting the holder may read (nullopt: anonymous, only the anonymous keys),
// secrets masked, from the cached snapshot when the connection has one.
Outcome<boost::json::object> ReadServerSettings(db::Db& db, const std::optional<perm::Resolved>& holder);

}  // namespace qirova::admin
